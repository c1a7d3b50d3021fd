#!/usr/bin/env bash
# The monitor with network names, through the DLL: the simulator serving raw
# TCP itself (tcp://), the simulator behind Debian's ser2net over RFC 2217
# (rfc2217://, the line set by the monitor), and a connection refused, with
# the socket's error in words.
# COM numbers of this script: 550 (ser2net's end) and 650 (the scale's end).
# TCP ports: picked at run time on 127.0.0.1.
source "$(dirname "$0")/lib.sh"

monitor() { "$wine_run" "$bin/tevserial-monitor.exe" "$@" </dev/null; }

# 1. Raw TCP to the simulator serving the port itself.
start_sim_listen "$bin/scale-sim.exe" 127.0.0.1:0 --mode command --baud 115200 --weights 1.25
name="tcp://127.0.0.1:$sim_tcp_port"
monitor open "$name" --send 'W\r' --show text --duration 1.5 >"$work/raw.out" 2>&1 \
  || fail "the monitor on $name exited with $?"
unix_text "$work/raw.out"
grep -q "connecting to $name" "$work/raw.out" || fail "the monitor does not name $name"
grep -q 'state 1 "OnConnect"' "$work/raw.out" || fail "no OnConnect on $name"
text=$(received_text "$work/raw.out")
[ "$text" = 'ST,GS,+0001.25,kg\r\n' ] || fail "received \"$text\" on $name"
grep -q '^\[[ 0-9.]*\] closed: 1 frames sent' "$work/raw.out" || fail "no clean close of $name"
stop_sim
grep -q 'scale-sim stopped: 2 bytes received' "$work/sim.log" || fail "the scale received other bytes on raw TCP"

# Nobody listens on the port any more: Connect fails with the socket's error.
status=0
monitor open "$name" --duration 1 >"$work/refused.out" 2>&1 || status=$?
unix_text "$work/refused.out"
[ "$status" -eq 1 ] || fail "a refused connection gave status $status"
grep -q "Connect failed: $name could not be opened: .*(error 10061)" "$work/refused.out" \
  || fail "no connection-refused error"

# 2. RFC 2217 through ser2net: the monitor sets 7E1 with RTS/CTS over the
# network, ser2net sets it on its line, the scale (set to 7E1 too) answers
# through the server.
make_pair 550 650
start_tool_ser2net 'telnet(rfc2217)' "$work/pty550"
start_sim "$bin/scale-sim.exe" COM650 --mode command --line 7E1 --weights 0.75
name="rfc2217://127.0.0.1:$ser2net_port"
monitor open "$name" --line 7E1 --flow rtscts --send 'W\r' --show text --duration 2 >"$work/rfc.out" 2>&1 \
  || fail "the monitor on $name exited with $?"
stop_sim
unix_text "$work/rfc.out"
grep -q 'state 1 "OnConnect"' "$work/rfc.out" || fail "no OnConnect on $name"
text=$(received_text "$work/rfc.out")
[ "$text" = 'ST,GS,+0000.75,kg\r\n' ] || fail "received \"$text\" on $name"
grep -q '^\[[ 0-9.]*\] closed: 1 frames sent' "$work/rfc.out" || fail "no clean close of $name"
# The line reached the serial side: 7 data bits, even parity, RTS/CTS.
grep -q '^cs7 parenb -parodd -cstopb crtscts' "$work/termios.log" 2>/dev/null \
  || fail "ser2net did not set 7E1 with RTS/CTS: $(cat "$work/termios.log" 2>/dev/null)"
# The scale got the request and nothing of the Telnet negotiation.
grep -q 'scale-sim stopped: 2 bytes received' "$work/sim.log" || fail "the scale received other bytes over RFC 2217"
echo "PASS"
