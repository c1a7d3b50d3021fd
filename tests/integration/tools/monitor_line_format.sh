#!/usr/bin/env bash
# The monitor with a line of its choice: a 7E1 scale with RTS/CTS and DTR on
# answers it, and a port that will not open, or a line no driver takes, is
# refused with the reason in words. With --reconnect it shows the cable
# going and coming back, and goes on by itself.
source "$(dirname "$0")/lib.sh"

# Nothing is linked as COM67 yet.
status=0
"$wine_run" "$bin/tevserial-monitor.exe" open COM67 --no-input --duration 1 </dev/null \
  >"$work/missing.out" 2>&1 || status=$?
unix_text "$work/missing.out"
[ "$status" -eq 1 ] || fail "a missing port gave status $status, not 1"
grep -Eq 'Connect failed: COM67 could not be opened: .+ \(error [23]\)$' "$work/missing.out" \
  || fail "no reason for the missing port"

make_pair 67 167
status=0
"$wine_run" "$bin/tevserial-monitor.exe" open COM67 --line 5N2 --no-input --duration 1 </dev/null \
  >"$work/refused.out" 2>&1 || status=$?
unix_text "$work/refused.out"
[ "$status" -eq 1 ] || fail "a refused line gave status $status, not 1"
grep -Eq 'the line .*5N2.* was refused: .*\(error 87\)$' "$work/refused.out" || fail "no reason for the refused line"

start_sim "$bin/scale-sim.exe" COM167 --mode command --line 7E1 --weights 2.5
grep -q 'scale-sim on COM167: command mode, 9600 baud, 7E1' "$work/sim.log" || fail "the scale does not run 7E1"
"$wine_run" "$bin/tevserial-monitor.exe" open COM67 --line 7E1 --flow rtscts --dtr on \
  --send 'W\r' --show text --no-input --duration 2 </dev/null >"$work/monitor.out" 2>&1 \
  || fail "the monitor exited with $?"
stop_sim
unix_text "$work/monitor.out"
grep -q 'connecting to COM67 at 9600 bps (baud code 7), 7E1, flow rtscts, DTR on, RTS off' "$work/monitor.out" \
  || fail "the monitor does not say which line it asked for"
text=$(received_text "$work/monitor.out")
[ "$text" = 'ST,GS,+0002.50,kg\r\n' ] || fail "received \"$text\""
# The cable goes (socat ends) and comes back under the running monitor.
"$wine_run" "$bin/tevserial-monitor.exe" open COM67 --reconnect=100 --no-input --duration 4 </dev/null \
  >"$work/reconnect.out" 2>&1 &
monitor_pid=$!
sleep 1.2
kill "$socat_pid"
sleep 1
make_pair 67 167
wait "$monitor_pid" || fail "the monitor exited with $?"
unix_text "$work/reconnect.out"
grep -q 'state 20 "Device Gone"' "$work/reconnect.out" || fail "the monitor did not show the device going"
grep -q 'state 21 "Device Back"' "$work/reconnect.out" || fail "the monitor did not show the device back"
[ "$(grep -c 'state 1 "OnConnect"' "$work/reconnect.out")" -eq 2 ] || fail "not two OnConnect events"
echo "PASS"
