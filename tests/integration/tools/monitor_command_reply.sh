#!/usr/bin/env bash
# The monitor, through the DLL, gets the simulated scale's answers to its
# requests: a weight line for W CR (the frame given on the command line) and
# "?" CR for a line typed on its input; each block carries the tag of the
# frame it answers.
source "$(dirname "$0")/lib.sh"

# A wrong command line is refused with the usage and status 2, before any port is touched.
status=0
"$wine_run" "$bin/tevserial-monitor.exe" open COM61 --timeout </dev/null >"$work/usage.out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "a missing value gave status $status, not 2"
grep -q 'missing value for --timeout' "$work/usage.out" && grep -q '^usage:' "$work/usage.out" \
  || fail "no usage message for a missing value"

make_pair 61 161
start_sim "$bin/scale-sim.exe" COM161 --mode command --baud 9600 --weights 1.25
{ sleep 1; printf 'X\\r\n'; } | "$wine_run" "$bin/tevserial-monitor.exe" open COM61 \
  --send 'W\r' --show text --duration 2.5 >"$work/monitor.out" 2>&1 \
  || fail "the monitor exited with $?"
stop_sim
unix_text "$work/monitor.out"

grep -q 'state 1 "OnConnect"' "$work/monitor.out" || fail "no OnConnect"
[ "$(grep -c 'state 5 "SendData"' "$work/monitor.out")" -eq 2 ] || fail "not two SendData events"
text=$(received_text "$work/monitor.out")
[ "$text" = 'ST,GS,+0001.25,kg\r\n?\r' ] || fail "received \"$text\""
first=$(grep -m1 ' recv ' "$work/monitor.out")
[[ "$first" == *"tag 1)"* ]] || fail "the first reply is not tagged 1: $first"
last=$(grep ' recv ' "$work/monitor.out" | tail -n1)
[[ "$last" == *"tag 2)"* ]] || fail "the answer to the typed line is not tagged 2: $last"
grep -q '^\[[ 0-9.]*\] closed: 2 frames sent' "$work/monitor.out" || fail "no clean close"
# The scale saw exactly the two requests, nothing re-sent.
[ "$(grep -c ' rx ' "$work/sim.log")" -eq 2 ] || fail "the scale did not receive two requests"
grep -q 'scale-sim stopped: 4 bytes received' "$work/sim.log" || fail "the scale received other bytes"
echo "PASS"
