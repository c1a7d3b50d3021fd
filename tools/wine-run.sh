#!/usr/bin/env bash
# Runs a Windows executable under Wine in the rig's prefix (WINEPREFIX).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the rig prefix}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
