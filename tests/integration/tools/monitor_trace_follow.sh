#!/usr/bin/env bash
# "tevserial-monitor trace --follow" on a trace that rolls over several times
# while it is read: every block the host received is shown once, none lost
# between the files, none twice.
# COM numbers of this script: 581 (far end 681).
source "$(dirname "$0")/lib.sh"

extra_pids=()
trap 'for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done; cleanup' EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

make_pair 581 681
far="$work/pty681"
trace_file="$work/stream.trace"
"$wine_run" "$bin/tevserial-monitor.exe" trace "$(windows_path "$trace_file")" --follow --duration 14 --bytes 4 \
  </dev/null >"$work/follow.out" 2>&1 &
follow_pid=$!
extra_pids+=($follow_pid)

# Files of 1 MB, three kept: a block is about four times its size in the
# trace (hex and text), so 960 KiB received fill about four files.
TEVSERIAL_TRACE=$(windows_path "$trace_file") TEVSERIAL_TRACE_SIZE=1 TEVSERIAL_TRACE_FILES=3 \
  "$wine_run" "$bin/tevserial-monitor.exe" open COM581 --duration 7 --no-input --show text \
  </dev/null >"$work/monitor.out" 2>&1 &
host_pid=$!
extra_pids+=($host_pid)
for _ in $(seq 300); do
  grep -q '^\[[ 0-9.]*\] connected' "$work/monitor.out" 2>/dev/null && break
  sleep 0.02
done
grep -q 'connected' "$work/monitor.out" || fail "the host did not connect"
# 60 writes of 16 KiB, 50 ms apart: the files roll over one after another
# while the reader looks every 200 ms.
block=$(head -c 16384 /dev/zero | tr '\0' 'x')
for _ in $(seq 60); do
  printf '%s' "$block" >"$far"
  sleep 0.05
done
wait "$host_pid" || fail "the host exited with $?"
unix_text "$work/monitor.out"
received=$(sed -n 's/.*closed: .* blocks (\([0-9]*\) bytes) received.*/\1/p' "$work/monitor.out")
[ "$received" = 983040 ] || fail "the host received ${received:-nothing}, not 983040 bytes"

wait "$follow_pid" || fail "trace --follow exited with $?"
unix_text "$work/follow.out"
out="$work/follow.out"
rolled=$(grep -c '^(the trace rolled over: ' "$out" || true)
[ "$rolled" -ge 2 ] || fail "the reader followed $rolled roll-overs, not 2 or more"
[ "$(grep -c '=== trace continues (file [0-9]*)' "$out")" -eq "$rolled" ] \
  || fail "not one \"trace continues\" for each roll-over"
grep -q 'records dropped here' "$out" && fail "the trace dropped records of a 1 MB/s stream"
grep -q 'not a trace record\|cut short' "$out" && fail "the reader split a record"
shown=$(sed -n 's/.*COM581 .* <-- \([0-9]*\) bytes\?[: ].*/\1/p' "$out" | awk '{ s += $1 } END { print s + 0 }')
[ "$shown" = 983040 ] || fail "--follow showed $shown bytes received, not 983040"
echo "PASS"
