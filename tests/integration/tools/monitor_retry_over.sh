#!/usr/bin/env bash
# A silent scale: the library re-sends the frame retryCount times, one reply
# time-out apart, then the monitor prints "Retry Over" (and counts its repeats).
source "$(dirname "$0")/lib.sh"

make_pair 62 162
start_sim "$bin/scale-sim.exe" COM162 --mode silent
"$wine_run" "$bin/tevserial-monitor.exe" open COM62 --timeout 300 --retries 2 --send 'W\r' \
  --duration 2 --no-input </dev/null >"$work/monitor.out" 2>&1 || fail "the monitor exited with $?"
stop_sim
unix_text "$work/monitor.out"

out="$work/monitor.out"
grep -q 'state 8 "Retry Over"' "$out" || fail "no \"Retry Over\""
grep -q '("Retry Over" [0-9]* more times)' "$out" || fail "the repeats of \"Retry Over\" were not counted"
grep -q ' recv ' "$out" && fail "received data from a silent scale"
time_of() { grep -m1 "$1" "$out" | sed 's/^\[ *\([0-9.]*\)\].*/\1/'; }
sent=$(time_of 'state 5 "SendData"')
over=$(time_of 'state 8 "Retry Over"')
# Two re-sends 300 ms apart come first; the report follows the third time-out.
awk -v s="$sent" -v o="$over" 'BEGIN { exit !(o - s >= 0.6) }' \
  || fail "\"Retry Over\" at $over s, too soon after the send at $sent s"
[ "$(grep -c ' rx 2 bytes: "W\\r"' "$work/sim.log")" -eq 3 ] || fail "the frame did not go out exactly 3 times"
grep -q 'scale-sim stopped: 6 bytes received' "$work/sim.log" || fail "the scale received other bytes"
echo "PASS"
