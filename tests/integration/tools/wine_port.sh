#!/usr/bin/env bash
# tools/wine-port.sh as a person uses it, in the rig's prefix: the pair is two
# COM ports that the monitor lists and that a request and its answer cross; a
# port already in use is refused; --stop takes both away again, from the list,
# the prefix's links and the registry.
source "$(dirname "$0")/lib.sh"
wine_port="$TEV_SOURCE_DIR/tools/wine-port.sh"
trap 'bash "$wine_port" --stop COM68 COM168 >/dev/null 2>&1 || true; cleanup' EXIT

listed() {
  "$wine_run" "$bin/tevserial-monitor.exe" list </dev/null >"$work/list.out" 2>&1 || fail "list failed"
  unix_text "$work/list.out"
  grep -Eq "^  $1 " "$work/list.out"
}

bash "$wine_port" COM68 com168 >"$work/port.out" 2>&1 || fail "wine-port.sh exited with $?"
grep -q -- '--stop COM68 COM168$' "$work/port.out" || fail "it did not say how to stop the pair"
listed COM68 && listed COM168 || fail "the two ends are not in the port list"

start_sim "$bin/scale-sim.exe" COM168 --mode command --weights 1.25
"$wine_run" "$bin/tevserial-monitor.exe" open COM68 --send 'W\r' --format text --duration 1 \
  --no-input </dev/null >"$work/monitor.out" 2>&1 || fail "the monitor exited with $?"
stop_sim
unix_text "$work/monitor.out"
[ "$(received_text "$work/monitor.out")" = 'ST,GS,+0001.25,kg\r\n' ] || fail "no weight crossed the cable"

status=0
bash "$wine_port" COM68 COM169 >"$work/in-use.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'COM68 is in use' "$work/in-use.out" || fail "a port in use was not refused"
[ -e "$WINEPREFIX/dosdevices/com169" ] && fail "the refused pair left a link"

bash "$wine_port" --stop COM68 COM168 >"$work/stop.out" 2>&1 || fail "--stop exited with $?"
listed 'COM1?68' && fail "a stopped port is still listed"
[ -e "$WINEPREFIX/dosdevices/com68" ] || [ -e "$WINEPREFIX/dosdevices/com168" ] && fail "a link is left"
"$wine_run" reg query 'HKLM\Software\Wine\Ports' /v COM68 </dev/null >/dev/null 2>&1 \
  && fail "the port is still registered for the next server start"
echo "PASS"
