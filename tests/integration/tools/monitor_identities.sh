#!/usr/bin/env bash
# The monitor and the ports' identities, through the DLL, on the devices of
# identity_fixture.sh: list shows what each port is (one line, and every
# field with -v), open --device finds the scale's COM port by its USB ids
# and serial number, refuses a device that is not attached and a pattern two
# attached devices match, and follows a device to its new COM number; watch
# prints a device as it is plugged in and pulled out, once each.
# COM numbers: 520 to 528 (the fixture's 520 to 527, 528 the moved device's
# new number), far ends 620 (the scale), 627 and 628.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/identity_fixture.sh"
monitor() { "$wine_run" "$bin/tevserial-monitor.exe" "$@" </dev/null; }
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; identity_fixture_cleanup' EXIT

identity_fixture_write 520

# One line a port; spaces squeezed, as other ports of the prefix set the widths.
monitor list >"$work/list.out" 2>&1 || fail "list exited with $?"
unix_text "$work/list.out"
tr -s ' ' <"$work/list.out" | grep -E '^ COM52[0-9] ' >"$work/ours.out" || true
cat >"$work/expected.out" <<'EOF'
 COM520 present FTDIBUS 0403:6001:TEV520A USB Serial Port (COM520)
 COM521 present USB 067B:2303 Prolific USB-to-Serial Comm Port (COM521)
 COM522 present USB 067B:2303 Prolific USB-to-Serial Comm Port (COM522)
 COM523 present USB 2341:8036 interface 0 Arduino Leonardo (COM523)
 COM524 present BTHENUM - Standard Serial over Bluetooth link (COM524)
 COM525 present ACPI - Communications Port (COM525)
 COM526 absent USB 10C4:EA60:TEVU520 Silicon Labs CP210x USB to UART Bridge (COM526)
 COM527 present USB 10C4:EA61:TEVF520 Silicon Labs CP210x USB to UART Bridge (COM527)
EOF
diff "$work/expected.out" "$work/ours.out" >"$work/list-diff.log" || fail "list shows other identities (< expected)"
grep -Eq '^[0-9]+ serial ports$' "$work/list.out" || fail "list does not count the ports"

# Every field of the composite device's interface, whose instance name is a
# location (no serial number), and the unplugged one's presence.
monitor list -v >"$work/verbose.out" 2>&1 || fail "list -v exited with $?"
unix_text "$work/verbose.out"
sed -n '/^  COM523 (present)$/,/^  COM/p' "$work/verbose.out" | sed '$d' >"$work/com523.out"
cat >"$work/expected.out" <<'EOF'
  COM523 (present)
      friendly name  Arduino Leonardo (COM523)
      manufacturer   Arduino LLC
      bus            USB
      instance id    USB\VID_2341&PID_8036&MI_00\6&3B2F6E1&0&0000
      vendor id      2341
      product id     8036
      serial number  -
      interface      0
      location       0000.0014.0000.004.000.000.000.000.000
EOF
diff "$work/expected.out" "$work/com523.out" >"$work/verbose-diff.log" || fail "list -v shows COM523 otherwise (< expected)"
grep -qx '  COM526 (absent)' "$work/verbose.out" || fail "list -v does not show COM526 absent"

# The scale behind COM520, found by its ids and its serial number without
# the bridge's channel letter.
make_pair 520 620
pids+=("$socat_pid")
start_sim "$bin/scale-sim.exe" COM620 --mode command --weights 4.75
monitor open --device 0403:6001:tev520 --send 'W\r' --show text --no-input --duration 1.5 \
  >"$work/found.out" 2>&1 || fail "open --device exited with $?"
stop_sim
unix_text "$work/found.out"
grep -q 'connecting to the device 0403:6001:tev520 at 9600 bps' "$work/found.out" || fail "no device in the first line"
grep -q '\] connected on COM520; ' "$work/found.out" || fail "the monitor does not say it opened COM520"
[ "$(received_text "$work/found.out")" = 'ST,GS,+0004.75,kg\r\n' ] || fail "no weight from the device's port"

# Not attached, and two attached devices for one pattern: status 1 and why.
for case in "10C4:EA60 no attached device is 10C4:EA60 (error 2)" \
  "67b:2303 more than one attached device is 067B:2303; give its serial number or its instance id"; do
  device=${case%% *} why=${case#* }
  status=0
  monitor open --device "$device" --no-input --duration 1 >"$work/refused.out" 2>&1 || status=$?
  unix_text "$work/refused.out"
  [ "$status" -eq 1 ] || fail "open --device $device gave status $status, not 1"
  grep -qF "Connect failed: $why" "$work/refused.out" || fail "open --device $device does not say: $why"
done
grep -q '(error 15250)$' "$work/refused.out" || fail "the ambiguous device's error is not 15250"

# Plugged into another socket: COM527 goes, the device comes back as COM528.
make_pair 527 627
pair527=$socat_pid
pids+=("$pair527")
"$wine_run" "$bin/tevserial-monitor.exe" open --device 10C4:EA61:TEVF520 --reconnect=100 --no-input --duration 6 \
  </dev/null >"$work/follow.out" 2>&1 &
follow=$!
pids+=("$follow")
for _ in $(seq 200); do grep -q 'connected on' "$work/follow.out" 2>/dev/null && break; sleep 0.025; done
grep -q 'connected on COM527' "$work/follow.out" || fail "the moving device did not open on COM527"
kill "$pair527"
for _ in $(seq 200); do grep -q 'Device Gone' "$work/follow.out" 2>/dev/null && break; sleep 0.025; done
identity_fixture_move 527 528
make_pair 528 628
pids+=("$socat_pid")
wait "$follow" || fail "the following monitor exited with $?"
unix_text "$work/follow.out"
grep -q 'state 20 "Device Gone"' "$work/follow.out" || fail "no Device Gone"
grep -q 'state 21 "Device Back": on COM528, another COM port than before$' "$work/follow.out" \
  || fail "Device Back does not name COM528 as a new port"
[ "$(grep -c 'state 1 "OnConnect"' "$work/follow.out")" -eq 2 ] || fail "not two OnConnect"

# watch: the unplugged device is plugged in and pulled out again.
"$wine_run" "$bin/tevserial-monitor.exe" watch --duration 5 </dev/null >"$work/watch.out" 2>&1 &
watch=$!
pids+=("$watch")
for _ in $(seq 200); do grep -q 'watching for ports' "$work/watch.out" 2>/dev/null && break; sleep 0.025; done
grep -q 'watching for ports' "$work/watch.out" || fail "watch did not start"
value='\Device\Silabser526'
setsid wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "$value" /d COM526 /f </dev/null >/dev/null 2>&1 \
  || fail "cannot attach COM526"
fixture_values+=("$value")
for _ in $(seq 200); do grep -q 'arrived COM526' "$work/watch.out" 2>/dev/null && break; sleep 0.025; done
setsid wine reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "$value" /f </dev/null >/dev/null 2>&1 \
  || fail "cannot detach COM526"
wait "$watch" || fail "watch exited with $?"
unix_text "$work/watch.out"
tr -s ' ' <"$work/watch.out" | sed 's/^\[ *[0-9.]*\] //' | grep -E '^(arrived|removed) COM526 ' >"$work/notices.out" || true
cat >"$work/expected.out" <<'EOF'
arrived COM526 present USB 10C4:EA60:TEVU520 Silicon Labs CP210x USB to UART Bridge (COM526)
removed COM526 absent USB 10C4:EA60:TEVU520 Silicon Labs CP210x USB to UART Bridge (COM526)
EOF
diff "$work/expected.out" "$work/notices.out" >"$work/watch-diff.log" || fail "watch did not print COM526 coming and going once each"
grep -Eq '^\[[ 0-9.]*\] stopped: [0-9]+ arrived, [0-9]+ removed$' "$work/watch.out" || fail "watch did not stop cleanly"
echo "PASS"
