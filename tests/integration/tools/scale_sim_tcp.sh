#!/usr/bin/env bash
# The simulator serving a TCP port itself (--listen), seen from a plain Linux
# client (bash's /dev/tcp), without the library: it answers on loopback, one
# client at a time, refuses a second one at once instead of leaving it
# waiting unseen, and serves the next client once the first has gone. No COM
# ports; TCP ports are picked by the system (--listen ...:0).
source "$(dirname "$0")/lib.sh"

# read_line FD [END]: one line from the socket up to END (default LF, which is
# dropped; a CR before it is kept); status 1 at the end of the stream, above
# 128 when nothing came in 5 s.
read_line() { IFS= read -r -t 5 -d "${2:-$'\n'}" line <&"$1"; }

# Refused before any socket is made: usage and status 2.
for bad in "[::1" "70000" "::1:4001"; do
  status=0
  "$wine_run" "$bin/scale-sim.exe" --listen "$bad" </dev/null >"$work/usage.out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "--listen $bad gave status $status, not 2"
  grep -q 'bad value for --listen' "$work/usage.out" || fail "no reason given for --listen $bad"
done
status=0
"$wine_run" "$bin/scale-sim.exe" --listen 0 --port COM550 </dev/null >"$work/usage.out" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q 'exclude each other' "$work/usage.out" || fail "--port with --listen was taken"

start_sim_listen "$bin/scale-sim.exe" 127.0.0.1:0 --mode command --baud 115200 --weights 1.25
grep -q "scale-sim on tcp://127.0.0.1:$sim_tcp_port: command mode" "$work/sim.log" || fail "the log does not name the port"

# A second simulator on the same port cannot serve it, and says so.
status=0
"$wine_run" "$bin/scale-sim.exe" --listen "127.0.0.1:$sim_tcp_port" --duration 1 </dev/null \
  >"$work/taken.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "listening on 127.0.0.1:$sim_tcp_port failed" "$work/taken.out" \
  || fail "a taken port gave status $status"

exec 3<>"/dev/tcp/127.0.0.1/$sim_tcp_port" || fail "cannot connect to $sim_tcp_port"
printf 'W\r' >&3
read_line 3 || fail "no answer to W (status $?)"
[ "$line" = $'ST,GS,+0001.25,kg\r' ] || fail "W answered \"$line\""

# A second client is closed at once: the end of its stream, not a time-out.
exec 4<>"/dev/tcp/127.0.0.1/$sim_tcp_port" || fail "the second connect failed"
status=0
read_line 4 || status=$?
[ "$status" -eq 1 ] && [ -z "$line" ] || fail "the second client was not closed (status $status, \"$line\")"
exec 4>&-

# The first is still served; a command split across two writes is one command.
printf 'X' >&3
sleep 0.2
printf '\r' >&3
read_line 3 $'\r' || fail "no answer to X (status $?)"
[ "$line" = '?' ] || fail "X answered \"$line\""
exec 3>&-

# Once it has gone, the next client is served.
for _ in $(seq 100); do
  grep -q ' left' "$work/sim.log" && break
  sleep 0.05
done
exec 5<>"/dev/tcp/127.0.0.1/$sim_tcp_port" || fail "cannot connect again"
printf 'W\r' >&5
read_line 5 || fail "the next client got no answer (status $?)"
[ "$line" = $'ST,GS,+0001.25,kg\r' ] || fail "the next client got \"$line\""
exec 5>&-
stop_sim

[ "$(grep -c '] client .* connected$' "$work/sim.log")" -eq 2 ] || fail "not two clients served"
grep -q 'refused a second client' "$work/sim.log" || fail "the refusal is not logged"
[ "$(grep -c ' left$' "$work/sim.log")" -eq 2 ] || fail "not two clients gone"
grep -q 'scale-sim stopped: 6 bytes received, 3 lines sent' "$work/sim.log" || fail "other bytes or lines counted"

# IPv6 loopback, continuous mode: lines come without asking, at the pace set.
start_sim_listen "$bin/scale-sim.exe" '[::1]:0' --mode continuous --interval 100 --weights 2.5 --settle-ms 0
grep -q "scale-sim on tcp://\[::1\]:$sim_tcp_port: continuous mode" "$work/sim.log" || fail "no [::1] in the log"
exec 3<>"/dev/tcp/::1/$sim_tcp_port" || fail "cannot connect to [::1]:$sim_tcp_port"
for i in 1 2 3; do
  read_line 3 || fail "continuous line $i did not come (status $?)"
  [ "$line" = $'ST,GS,+0002.50,kg\r' ] || fail "continuous line $i is \"$line\""
done
exec 3>&-
stop_sim
echo "PASS"
