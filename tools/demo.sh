#!/usr/bin/env bash
# The whole story without hardware: a simulated scale on one end of a pty pair,
# the monitor (a host of TEVSERIAL.dll) on the other, in five acts; in the
# last the monitor reaches the scale over the network, through Debian's
# ser2net serving the pty pair over RFC 2217 on loopback.
# Usage: tools/demo.sh <build dir>
# TEV_WINEPREFIX: the Wine prefix (default: <build dir>/wineprefix-demo, made on
# first use); TEV_DEMO_PORTS: the two COM ports of the cable, the monitor's
# first (default "COM60 COM160"). A wineserver already running for the prefix
# is used and left running; otherwise the demo starts one and ends it.
set -euo pipefail

build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
bin="$build/bin"
for f in TEVSERIAL.dll tevserial-monitor.exe scale-sim.exe; do
  [ -f "$bin/$f" ] || { echo "demo: $bin/$f is missing; build first (make build)" >&2; exit 1; }
done
# Never the test suite's prefix by default: a make test running meanwhile
# keeps its wineserver and its COM links.
export WINEPREFIX="${TEV_WINEPREFIX:-$build/wineprefix-demo}"
read -r host_port device_port extra <<<"${TEV_DEMO_PORTS:-COM60 COM160}" || true
[ -n "$device_port" ] && [ -z "${extra:-}" ] \
  || { echo "demo: TEV_DEMO_PORTS names two ports, e.g. \"COM60 COM160\"" >&2; exit 2; }
host_port=$(tr '[:lower:]' '[:upper:]' <<<"$host_port")
device_port=$(tr '[:lower:]' '[:upper:]' <<<"$device_port")
wine_run="$source_dir/tools/wine-run.sh"
wine_rig="$source_dir/tools/wine-rig.sh"
wine_port="$source_dir/tools/wine-port.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tevserial-demo.XXXXXX")
sim_pid=""
ser2net_pid=""
cable=0
own_server=0

cleanup() {
  trap - EXIT INT TERM
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$ser2net_pid" ] && kill "$ser2net_pid" 2>/dev/null || true
  [ $cable -eq 1 ] && "$wine_port" --stop "$host_port" "$device_port" >/dev/null 2>&1 || true
  [ $own_server -eq 1 ] && "$wine_rig" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '   %s\n' "$*"; }

# A Wine program with its streams off the terminal, in the background.
start_sim() {
  rm -f "$work/stop" "$work/sim.log"
  setsid "$wine_run" "$bin/scale-sim.exe" --port "$device_port" --log "$work/sim.log" \
    --stop-file "$work/stop" "$@" </dev/null >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q "scale-sim on" "$work/sim.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "demo: the simulator did not start:" >&2
  cat "$work/sim.out" "$work/sim.log" >&2 2>/dev/null || true
  exit 1
}

stop_sim() {
  touch "$work/stop"
  for _ in $(seq 60); do
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$sim_pid" 2>/dev/null || true
  sim_pid=""
}

monitor() { "$wine_run" "$bin/tevserial-monitor.exe" "$@" </dev/null; }

# ser2net over RFC 2217 on a free loopback port (tools/ser2net-serve.sh).
source "$source_dir/tools/ser2net-serve.sh"
start_demo_ser2net() {
  # The test rig's logger, when built, records what ser2net asks of its line.
  local logger=""
  [ -f "$build/termios-log/libtevtermioslog.so" ] && logger="$build/termios-log/libtevtermioslog.so"
  start_ser2net "telnet(rfc2217)" "$1" "$work" "$logger" && return 0
  echo "demo: ser2net did not start:" >&2
  cat "$work/ser2net.out" >&2 2>/dev/null || true
  exit 1
}

# The prefix as given, or relative to the current folder when it is inside it.
shown_prefix=$WINEPREFIX
case $WINEPREFIX in "$PWD"/*) shown_prefix=${WINEPREFIX#"$PWD"/} ;; esac
if "$wine_rig" running; then
  say "Using the running Wine server of $shown_prefix"
  note "(it was started elsewhere, so the demo leaves it running)"
else
  say "Starting Wine (prefix $shown_prefix)"
  [ -f "$WINEPREFIX/system.reg" ] || note "a new prefix: Wine sets it up first, about 10 s"
  own_server=1
  "$wine_rig" start >/dev/null
  note "wineserver is up"
fi

say "Making a virtual null-modem cable: $host_port <-> $device_port (tools/wine-port.sh)"
"$wine_port" "$host_port" "$device_port" >"$work/cable.out" 2>&1 || { cat "$work/cable.out" >&2; exit 1; }
cable=1
note "$host_port -> $(sed -n "s|^  $host_port -> ||p" "$work/cable.out")   (the host side: TEVSERIAL.dll opens it)"
note "$device_port -> $(sed -n "s|^  $device_port -> ||p" "$work/cable.out")   (the device side: the simulated scale)"

say "tevserial-monitor list   (GetPortIdentities: the ports Windows knows, and what they are)"
monitor list || true
note "(both ends are registered as Windows registers a port, so they are listed)"

say "Act 1: a scale that sends its weight continuously (115200 baud)"
note "load on the pan: 0.00 kg, then 1.25 kg, then 45 kg (over capacity: OL), then 2.50 kg;"
note "the monitor sends T CR (tare) once the 2.50 kg are stable: net weights (NT) follow"
start_sim --mode continuous --baud 115200 --interval 250 --weights 0,1.25,45,2.5 \
  --hold-ms 1200 --settle-ms 400 --quiet-tx
monitor open "$host_port" --no-input --baud 115200 --send 'T\r' --delay 4100 --duration 5.6 --show text
stop_sim

say "Act 2: a scale that answers commands (9600 baud): W CR asks for one weight"
note "at 9600 baud a line of 19 characters takes about 20 ms, so it arrives in pieces"
start_sim --mode command --baud 9600 --weights 1.25,3.75 --hold-ms 1500 --settle-ms 300
monitor open "$host_port" --no-input --baud 9600 --timeout 500 --retries 2 --send 'W\r' --interval 800 --count 3 \
  --duration 2.6
stop_sim
note "what the scale received and answered:"
sed -n 's/^/     /; /rx\|tx/p' "$work/sim.log"

say "Act 3: a scale that stays silent: the library re-sends, then reports \"Retry Over\""
note "reply time-out 400 ms, 2 retries: the frame goes out 3 times, then \"Retry Over\""
note "is reported about every 10 ms from then on, until a reply or a new send"
start_sim --mode silent
monitor open "$host_port" --no-input --timeout 400 --retries 2 --send 'W\r' --duration 2
stop_sim
note "what the silent scale received (the first send and the two re-sends):"
sed -n 's/^/     /; /rx/p' "$work/sim.log"

say "Act 4: an indicator set to 7 data bits, even parity (7E1), with RTS/CTS and DTR on"
note "the monitor asks the library for the same line (SetLineSettings) before it connects"
start_sim --mode command --line 7E1 --weights 0.75
monitor open "$host_port" --no-input --line 7E1 --flow rtscts --dtr on --send 'W\r' --show text --duration 1.5
stop_sim

say "Act 5: the same indicator behind a serial device server, over the network (RFC 2217)"
if command -v ser2net >/dev/null 2>&1; then
  host_pty=$(sed -n "s|^  $host_port -> ||p" "$work/cable.out")
  start_demo_ser2net "$host_pty"
  note "ser2net (Debian's device server) serves $host_pty, the cable's host end, as"
  note "rfc2217://127.0.0.1:$ser2net_port; the monitor opens that name instead of $host_port,"
  note "and its 7E1 line with RTS/CTS goes to the server as RFC 2217 commands"
  start_sim --mode command --line 7E1 --weights 0.75
  monitor open "rfc2217://127.0.0.1:$ser2net_port" --no-input --line 7E1 --flow rtscts --send 'W\r' --show text \
    --duration 1.5
  stop_sim
  if [ -s "$work/termios.log" ]; then
    note "what ser2net set on its serial line (termios), in turn, repeats left out:"
    uniq "$work/termios.log" | sed 's/^/     /'
  fi
  kill "$ser2net_pid" 2>/dev/null || true
  wait "$ser2net_pid" 2>/dev/null || true
  ser2net_pid=""
else
  note "skipped: ser2net is not installed; make deps installs it"
fi

if [ $own_server -eq 1 ]; then
  say "Done: every port disconnected; cleaning up the pty pair and Wine"
else
  say "Done: every port disconnected; cleaning up the pty pair (the Wine server stays up)"
fi
