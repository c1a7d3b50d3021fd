#!/usr/bin/env bash
# The Windows version each port-list test executable is shown (see
# tests/integration/discovery). One import, so the rig starts as fast as before.
set -euo pipefail
: "${WINEPREFIX:?}"
file="$WINEPREFIX/drive_c/tev-discovery-versions.reg"
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  for version in nt351 nt40 win2k winxp win2003 win98 win10; do
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\it_discovery_%s.exe]\r\n' "$version"
    printf '"Version"="%s"\r\n\r\n' "$version"
  done
} >"$file"
setsid wine reg import 'C:\tev-discovery-versions.reg' </dev/null >/dev/null 2>&1
