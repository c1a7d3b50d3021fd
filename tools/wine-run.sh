#!/usr/bin/env bash
# Runs a Windows executable under Wine in the rig's prefix (WINEPREFIX).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the rig prefix}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
# TEV_PTY_UART names the folder of the preload object that makes pty lines
# answer as UARTs (tools/pty-uart). $LIB is left for the dynamic loader: it
# picks the object of each Wine process's own kind, 32- or 64-bit. The lines'
# modem levels are shared through TEV_PTY_LINES, one folder per prefix.
if [ -n "${TEV_PTY_UART:-}" ]; then
  export LD_PRELOAD="$TEV_PTY_UART/\$LIB/libtevptyuart.so${LD_PRELOAD:+ $LD_PRELOAD}"
  export TEV_PTY_LINES="${TEV_PTY_LINES:-$WINEPREFIX/pty-lines}"
  mkdir -p "$TEV_PTY_LINES"
fi
exec wine "$@"
