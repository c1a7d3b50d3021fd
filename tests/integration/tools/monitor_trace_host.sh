#!/usr/bin/env bash
# A host that nobody rebuilds (the monitor, as a host) runs with the trace
# switched on by the environment: a frame to a silent device, its re-sends,
# "Retry Over", then an answer that comes too late. "tevserial-monitor trace"
# shows all of it, in order, on the right threads, with the bytes the far end
# got; "--follow" shows the same while the trace is written; "--port" filters.
# COM numbers of this script: 580 (far end 680).
source "$(dirname "$0")/lib.sh"

extra_pids=()
trap 'for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done; cleanup' EXIT

# The Windows name of a file in the work folder (Wine's Z: is /).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

make_pair 580 680
far="$work/pty680"
# What the host writes, as the far end gets it.
cat "$far" >"$work/far.bin" &
extra_pids+=($!)

trace_file="$work/host.trace"
# A reader that follows the trace from before it exists to after the host ends.
"$wine_run" "$bin/tevserial-monitor.exe" trace "$(windows_path "$trace_file")" --follow --duration 12 \
  </dev/null >"$work/follow.out" 2>&1 &
follow_pid=$!
extra_pids+=($follow_pid)

TEVSERIAL_TRACE=$(windows_path "$trace_file") "$wine_run" "$bin/tevserial-monitor.exe" open COM580 \
  --timeout 300 --retries 2 --send 'W\r' --duration 4 --no-input </dev/null >"$work/monitor.out" 2>&1 &
host_pid=$!
extra_pids+=($host_pid)
# The answer goes out once the host has given up on the frame.
for _ in $(seq 300); do
  grep -q 'state 8 "Retry Over"' "$work/monitor.out" 2>/dev/null && break
  sleep 0.02
done
grep -q 'state 8 "Retry Over"' "$work/monitor.out" || fail "the host saw no \"Retry Over\""
sleep 0.2
printf 'ST,GS,+0001.23,kg\r\n' >"$far"
wait "$host_pid" || fail "the host exited with $?"
unix_text "$work/monitor.out"
grep -q ' recv 19 bytes' "$work/monitor.out" || fail "the host did not receive the late answer"

"$wine_run" "$bin/tevserial-monitor.exe" trace "$(windows_path "$trace_file")" </dev/null >"$work/trace.out" 2>&1 \
  || fail "monitor trace exited with $?"
unix_text "$work/trace.out"
out="$work/trace.out"

# line_of PATTERN: the number of the first line that matches, or fail.
line_of() {
  local n
  n=$(grep -n -m1 -E -- "$1" "$out" | cut -d: -f1)
  [ -n "$n" ] || fail "no line matching: $1"
  echo "$n"
}
started=$(line_of '^\[ *0\.000000\] .*=== trace started \(file 1\): TEVSERIAL .* recording calls,events,data,frames,line')
opened=$(line_of '^\[[ 0-9.]*\] COM580 +host +[0-9]+  open .*COM580$')
connected=$(line_of 'COM580 +host .*call Connect\(portName="COM580".*replyTimeout=300, retryCount=2.*\) = 1')
frame=$(line_of 'COM580 +host +[0-9]+  --> 2 bytes: 57 0D  "W\\r"$')
resend1=$(line_of 'COM580 +retry +[0-9]+  --> RE-SEND 1, 2 bytes: 57 0D  "W\\r" \([0-9.]+ ms after the send\)$')
resend2=$(line_of 'COM580 +retry +[0-9]+  --> RE-SEND 2, 2 bytes: 57 0D  "W\\r"')
over=$(line_of 'COM580 +retry +[0-9]+  \*\*\* event 8 "Retry Over" \([0-9.]+ ms after the send\)$')
late=$(line_of 'COM580 +receive +[0-9]+  <-- 19 bytes \(LATE: [0-9.]+ ms after "Retry Over"\):$')
closed=$(line_of 'COM580 +host +[0-9]+  close( \(disconnect\))?$')
deleted=$(line_of 'COM580 +host +[0-9]+  call DeleteSerialInfo\(portName="COM580"\) = 1')
order=("$started" "$opened" "$connected" "$frame" "$resend1" "$resend2" "$over" "$late" "$closed" "$deleted")
for ((i = 1; i < ${#order[@]}; ++i)); do
  [ "${order[i - 1]}" -lt "${order[i]}" ] || fail "records out of order: lines ${order[*]}"
done
# The answer: the bytes as the far end wrote them, hex and text.
sed -n "$((late + 1)),$((late + 2))p" "$out" >"$work/answer.rows"
grep -q '^ *0000 53 54 2C 47 53 2C 2B 30 30 30 31 2E 32 33 2C 6B  |ST,GS,+0001.23,k|$' "$work/answer.rows" &&
  grep -q '^ *0010 67 0D 0A  *|g..|$' "$work/answer.rows" || fail "the answer's bytes are not those written"
# Re-sends 300 ms after the frame before, from the port's retry thread.
awk -v a="$(sed -n "${frame}p" "$out" | sed 's/^\[ *\([0-9.]*\)\].*/\1/')" \
    -v b="$(sed -n "${resend1}p" "$out" | sed 's/^\[ *\([0-9.]*\)\].*/\1/')" \
  'BEGIN { exit !(b - a >= 0.29 && b - a < 1.0) }' || fail "the first re-send is not about 300 ms after the frame"
# The bytes the trace says went out are the bytes the far end got.
far_hex=$(od -An -tx1 -v "$work/far.bin" | tr -d ' \n')
[ "$far_hex" = "570d570d570d" ] || fail "the far end got $far_hex, not the frame three times"
traced_hex=$(grep -E 'COM580 +(host|retry) .* --> ' "$out" | sed 's/.*bytes: \(.*\)  ".*/\1/' | tr -d ' \n' \
  | tr 'A-F' 'a-f')
[ "$traced_hex" = "$far_hex" ] || fail "the trace says $traced_hex went out, the far end got $far_hex"
# The repeats of "Retry Over" until the answer are counted, not listed.
grep -q '("Retry Over" [0-9]* more times\? on COM580' "$out" || fail "the repeats of \"Retry Over\" are not counted"
grep -q '^([0-9]* records)$' "$out" || fail "no count of records at the end"
grep -q 'not a trace record\|cut short' "$out" && fail "the library wrote a line the monitor cannot read"

# --port: the trace's own records and the port's; nothing of another port.
"$wine_run" "$bin/tevserial-monitor.exe" trace "$(windows_path "$trace_file")" --port com580 </dev/null \
  >"$work/port.out" 2>&1 || fail "trace --port exited with $?"
"$wine_run" "$bin/tevserial-monitor.exe" trace "$(windows_path "$trace_file")" --port COM581 </dev/null \
  >"$work/other.out" 2>&1 || fail "trace --port exited with $?"
unix_text "$work/port.out" "$work/other.out"
grep -q 'RE-SEND 2' "$work/port.out" || fail "--port com580 dropped the port's records"
grep -q 'COM580' "$work/other.out" && fail "--port COM581 shows records of COM580"
grep -q '=== trace started' "$work/other.out" || fail "--port dropped the trace's own records"

# --follow saw the same records, as they were written.
wait "$follow_pid" || fail "trace --follow exited with $?"
unix_text "$work/follow.out"
grep -v '^(waiting for \|^(' "$work/follow.out" >"$work/follow.lines"
grep -v '^(' "$out" >"$work/trace.lines"
diff "$work/trace.lines" "$work/follow.lines" >"$work/follow.diff" \
  || fail "--follow printed other lines than reading the whole file: $(cat "$work/follow.diff")"
echo "PASS"
