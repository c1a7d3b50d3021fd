#!/usr/bin/env bash
# tools/wine-port.sh as a person uses it, in the rig's prefix: the pair is two
# COM ports that the monitor lists and that a request and its answer cross; a
# port already in use is refused; --stop takes both away again, from the list,
# the prefix's links and the registry.
# Usage: wine_port.sh [WINE_PORT_SCRIPT IMAGE_DIR A B C [fresh]]: the script
#   and the monitor and simulator to use (default: this tree's), and the COM
#   numbers of the pair (A, B) and of the refused one (C); default 68 168 169.
#   With "fresh", also a pair in a folder that is no prefix yet, which the
#   script makes one first.
source "$(dirname "$0")/lib.sh"
wine_port=${1:-$TEV_SOURCE_DIR/tools/wine-port.sh}
bin=${2:-$bin}
a=${3:-68} b=${4:-168} c=${5:-169}
trap 'bash "$wine_port" --stop COM$a COM$b >/dev/null 2>&1 || true; cleanup' EXIT

listed() {
  "$wine_run" "$bin/tevserial-monitor.exe" list </dev/null >"$work/list.out" 2>&1 || fail "list failed"
  unix_text "$work/list.out"
  grep -Eq "^  $1 " "$work/list.out"
}

bash "$wine_port" COM$a com$b >"$work/port.out" 2>&1 || fail "wine-port.sh exited with $?"
grep -q -- "--stop COM$a COM$b\$" "$work/port.out" || fail "it did not say how to stop the pair"
listed COM$a && listed COM$b || fail "the two ends are not in the port list"

start_sim "$bin/scale-sim.exe" COM$b --mode command --weights 1.25
"$wine_run" "$bin/tevserial-monitor.exe" open COM$a --send 'W\r' --show text --duration 1 \
  --no-input </dev/null >"$work/monitor.out" 2>&1 || fail "the monitor exited with $?"
stop_sim
unix_text "$work/monitor.out"
[ "$(received_text "$work/monitor.out")" = 'ST,GS,+0001.25,kg\r\n' ] || fail "no weight crossed the cable"

status=0
bash "$wine_port" COM$a COM$c >"$work/in-use.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "COM$a is in use" "$work/in-use.out" || fail "a port in use was not refused"
[ -e "$WINEPREFIX/dosdevices/com$c" ] && fail "the refused pair left a link"

bash "$wine_port" --stop COM$a COM$b >"$work/stop.out" 2>&1 || fail "--stop exited with $?"
listed "COM($a|$b)" && fail "a stopped port is still listed"
[ -e "$WINEPREFIX/dosdevices/com$a" ] || [ -e "$WINEPREFIX/dosdevices/com$b" ] && fail "a link is left"
"$wine_run" reg query 'HKLM\Software\Wine\Ports' /v COM$a </dev/null >/dev/null 2>&1 \
  && fail "the port is still registered for the next server start"

if [ "${6:-}" = fresh ]; then
  fresh="$work/fresh-prefix"
  stop_fresh() {
    WINEPREFIX=$fresh setsid wineserver -k </dev/null >/dev/null 2>&1 || true
    WINEPREFIX=$fresh setsid wineserver -w </dev/null >/dev/null 2>&1 || true
  }
  trap 'WINEPREFIX=$fresh bash "$wine_port" --stop COM$a COM$b >/dev/null 2>&1 || true; stop_fresh; cleanup' EXIT
  WINEPREFIX=$fresh bash "$wine_port" COM$a COM$b >"$work/fresh.out" 2>&1 || fail "no pair in a new prefix: status $?"
  grep -q "making the Wine prefix $fresh first" "$work/fresh.out" || fail "it did not say it makes the prefix"
  WINEPREFIX=$fresh "$wine_run" "$bin/tevserial-monitor.exe" list </dev/null >"$work/fresh-list.out" 2>&1 \
    || fail "list failed in the new prefix"
  unix_text "$work/fresh-list.out"
  grep -Eq "^  COM$a " "$work/fresh-list.out" && grep -Eq "^  COM$b " "$work/fresh-list.out" \
    || fail "the new prefix does not list the pair"
  WINEPREFIX=$fresh bash "$wine_port" --stop COM$a COM$b >"$work/fresh-stop.out" 2>&1 || fail "--stop failed in the new prefix"
  stop_fresh
fi
echo "PASS"
