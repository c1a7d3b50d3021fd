#!/usr/bin/env bash
# tools/wine-port.sh as a person uses it, in the rig's prefix: the pair is two
# COM ports that the monitor lists and that a request and its answer cross; a
# port already in use is refused; --stop takes both away again, from the list,
# the prefix's links and the registry.
source "$(dirname "$0")/lib.sh"
wine_port="$TEV_SOURCE_DIR/tools/wine-port.sh"
trap 'bash "$wine_port" --stop COM66 COM166 >/dev/null 2>&1 || true; cleanup' EXIT

listed() {
  "$wine_run" "$bin/tevserial-monitor.exe" list </dev/null >"$work/list.out" 2>&1 || fail "list failed"
  unix_text "$work/list.out"
  grep -Eq "^  $1 " "$work/list.out"
}

bash "$wine_port" COM66 com166 >"$work/port.out" 2>&1 || fail "wine-port.sh exited with $?"
grep -q -- '--stop COM66 COM166$' "$work/port.out" || fail "it did not say how to stop the pair"
listed COM66 && listed COM166 || fail "the two ends are not in the port list"

start_sim "$bin/scale-sim.exe" COM166 --mode command --weights 1.25
"$wine_run" "$bin/tevserial-monitor.exe" open COM66 --send 'W\r' --format text --duration 1 \
  --no-input </dev/null >"$work/monitor.out" 2>&1 || fail "the monitor exited with $?"
stop_sim
unix_text "$work/monitor.out"
[ "$(received_text "$work/monitor.out")" = 'ST,GS,+0001.25,kg\r\n' ] || fail "no weight crossed the cable"

status=0
bash "$wine_port" COM66 COM167 >"$work/in-use.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'COM66 is in use' "$work/in-use.out" || fail "a port in use was not refused"
[ -e "$WINEPREFIX/dosdevices/com167" ] && fail "the refused pair left a link"

bash "$wine_port" --stop COM66 COM166 >"$work/stop.out" 2>&1 || fail "--stop exited with $?"
listed 'COM1?66' && fail "a stopped port is still listed"
[ -e "$WINEPREFIX/dosdevices/com66" ] || [ -e "$WINEPREFIX/dosdevices/com166" ] && fail "a link is left"
"$wine_run" reg query 'HKLM\Software\Wine\Ports' /v COM66 </dev/null >/dev/null 2>&1 \
  && fail "the port is still registered for the next server start"
echo "PASS"
