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
# The loader of the program's own kind runs it in this very process. The
# wine command picks the 32-bit loader, which hands a PE32+ program to
# start.exe: the program then runs as a process of its own that nobody waits
# for, and that outlives a runner that kills this one at a time-out.
loader=wine
if [ -f "${1:-}" ] && [ -x /usr/lib/wine/wine64 ]; then
  # The PE header's offset is at 0x3c; its machine field follows "PE\0\0".
  pe=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  if [ -n "$pe" ] && [ "$(od -An -tx2 -j$((pe + 4)) -N2 "$1" 2>/dev/null | tr -d ' ')" = 8664 ]; then
    loader=/usr/lib/wine/wine64
  fi
fi
exec "$loader" "$@"
