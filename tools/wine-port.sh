#!/usr/bin/env bash
# A virtual null-modem cable for Wine: a socat pty pair whose two ends become
# two COM ports of the prefix WINEPREFIX, registered the way Wine's mount
# manager registers real ports (HKLM\Software\Wine\Ports and the device map),
# so that a port list (GetPortList, tevserial-monitor list) shows them as
# Windows shows a com0com pair.
#
#   tools/wine-port.sh COM5 COM105          makes the pair; it runs in the
#                                           background until stopped
#   tools/wine-port.sh --stop COM5 COM105   ends it and removes both ports
#
# WINEPREFIX (default ~/.wine, as for wine itself) is made first when it is
# not a prefix yet. It needs socat and wine. The pair's pty links and socat's pid are kept in
# $WINEPREFIX/tev-ports/COM5-COM105.
set -euo pipefail
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

usage() {
  echo "usage: $0 [--stop] COMa COMb   (e.g. $0 COM5 COM105)" >&2
  exit 2
}

stop=0
if [ "${1:-}" = "--stop" ]; then
  stop=1
  shift
fi
[ $# -eq 2 ] || usage
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
numbers=()
for name in "$1" "$2"; do
  n=$(sed -nE 's/^[Cc][Oo][Mm]([1-9][0-9]{0,2})$/\1/p' <<<"$name")
  if [ -z "$n" ] || [ "$n" -gt 255 ]; then
    echo "wine-port: $name is not a port name COM1 to COM255" >&2
    exit 2
  fi
  numbers+=("$n")
done
[ "${numbers[0]}" != "${numbers[1]}" ] || { echo "wine-port: the two ends need two numbers" >&2; exit 2; }
a=COM${numbers[0]}
b=COM${numbers[1]}
state="$WINEPREFIX/tev-ports/$a-$b"

# wineboot returns before the new prefix's registry is on disk: the
# wineserver writes it when it ends, which -w waits for.
if [ ! -f "$WINEPREFIX/system.reg" ] && [ $stop -eq 0 ]; then
  echo "wine-port: making the Wine prefix $WINEPREFIX first (about 20 s)" >&2
  mkdir -p "$WINEPREFIX"
  setsid wineboot -i </dev/null >/dev/null 2>&1 || true
  setsid wineserver -w </dev/null >/dev/null 2>&1 || true
fi
[ -f "$WINEPREFIX/system.reg" ] || {
  echo "wine-port: $WINEPREFIX is not a Wine prefix" >&2
  exit 1
}

# Registry changes go through one import, with the streams off the caller's:
# the first Wine process of a server starts services that would inherit them.
import_reg() {
  local file="$WINEPREFIX/drive_c/tev-ports-$$.reg"
  { printf 'Windows Registry Editor Version 5.00\r\n\r\n'; cat; } >"$file"
  setsid wine reg import "C:\\tev-ports-$$.reg" </dev/null >/dev/null 2>&1 || true
  rm -f "$file"
}

# reg_entries VALUE_A VALUE_B DEVICE_A DEVICE_B: the two ports' registry values.
# The mount manager reads HKLM\Software\Wine\Ports when the wineserver starts;
# the device map (volatile) is what port lists read now. Wine names COMn there
# \Device\Serial<n-1>.
reg_entries() {
  printf '[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n"%s"=%s\r\n"%s"=%s\r\n\r\n' "$a" "$1" "$b" "$2"
  printf '[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n'
  printf '"\\\\Device\\\\Serial%s"=%s\r\n"\\\\Device\\\\Serial%s"=%s\r\n\r\n' \
    $((numbers[0] - 1)) "$3" $((numbers[1] - 1)) "$4"
}

link_of() { echo "$WINEPREFIX/dosdevices/$(tr '[:upper:]' '[:lower:]' <<<"$1")"; }

if [ $stop -eq 1 ]; then
  [ -d "$state" ] || { echo "wine-port: no pair $a-$b in $WINEPREFIX" >&2; exit 1; }
  pid=$(cat "$state/socat.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = socat ]; then
    kill "$pid" 2>/dev/null || true
  fi
  for port in "$a" "$b"; do
    link=$(link_of "$port")
    [ "$(readlink "$link" 2>/dev/null)" = "$state/$port" ] && rm -f "$link"
  done
  reg_entries - - - - | import_reg
  rm -rf "$state"
  echo "stopped $a <-> $b"
  exit 0
fi

for port in "$a" "$b"; do
  link=$(link_of "$port")
  if [ -e "$link" ]; then
    echo "wine-port: $port is in use: $link -> $(readlink "$link")" \
      "(tools/wine-port.sh --stop ... ends a pair made here)" >&2
    exit 1
  fi
done
mkdir -p "$state"
setsid socat "pty,raw,echo=0,link=$state/$a" "pty,raw,echo=0,link=$state/$b" \
  </dev/null >/dev/null 2>"$state/socat.log" &
echo $! >"$state/socat.pid"
for _ in $(seq 200); do
  [ -e "$state/$a" ] && [ -e "$state/$b" ] && break
  sleep 0.025
done
if ! [ -e "$state/$a" ] || ! [ -e "$state/$b" ]; then
  echo "wine-port: socat made no pty pair:" >&2
  cat "$state/socat.log" >&2
  kill "$(cat "$state/socat.pid")" 2>/dev/null || true
  rm -rf "$state"
  exit 1
fi
ln -sfn "$state/$a" "$(link_of "$a")"
ln -sfn "$state/$b" "$(link_of "$b")"
reg_entries "\"$state/$a\"" "\"$state/$b\"" "\"$a\"" "\"$b\"" | import_reg

echo "$a <-> $b: a null-modem cable in $WINEPREFIX (what one end writes, the other reads)"
echo "  $a -> $(readlink "$state/$a")"
echo "  $b -> $(readlink "$state/$b")"
echo "stop it with: $0 --stop $a $b"
