# Shared by the tool tests: a pty pair linked as two COM ports of the rig's
# prefix, the scale simulator on one end, and clean-up on exit.
# Needs WINEPREFIX, TEV_SOURCE_DIR and TEV_BINARY_DIR (set by CTest).
set -euo pipefail
: "${WINEPREFIX:?}" "${TEV_SOURCE_DIR:?}" "${TEV_BINARY_DIR:?}"
bin="$TEV_BINARY_DIR/bin"
wine_run="$TEV_SOURCE_DIR/tools/wine-run.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tev-tools-test.XXXXXX")
socat_pid=""
sim_pid=""
ser2net_pid=""
links=()

cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$ser2net_pid" ] && kill "$ser2net_pid" 2>/dev/null || true
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null || true
  for l in "${links[@]}"; do rm -f "$l"; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/*.out; do
    [ -f "$f" ] && { echo "--- $(basename "$f")"; cat "$f"; } >&2
  done
  exit 1
}

# make_pair HOST DEVICE: COM<HOST> and COM<DEVICE> become the two ends.
make_pair() {
  setsid socat "pty,raw,echo=0,link=$work/pty$1" "pty,raw,echo=0,link=$work/pty$2" \
    </dev/null >/dev/null 2>&1 &
  socat_pid=$!
  for _ in $(seq 200); do
    [ -e "$work/pty$1" ] && [ -e "$work/pty$2" ] && break
    sleep 0.025
  done
  [ -e "$work/pty$1" ] && [ -e "$work/pty$2" ] || fail "socat made no pty pair"
  ln -sfn "$work/pty$1" "$WINEPREFIX/dosdevices/com$1"
  ln -sfn "$work/pty$2" "$WINEPREFIX/dosdevices/com$2"
  links+=("$WINEPREFIX/dosdevices/com$1" "$WINEPREFIX/dosdevices/com$2")
}

# start_sim SIM_EXE PORT ARGS...: runs the simulator in the background and
# returns once it has opened its port; its log is $work/sim.log.
start_sim() {
  local exe=$1 port=$2
  shift 2
  rm -f "$work/sim.log" "$work/stop"
  setsid "$wine_run" "$exe" --port "$port" --log "$work/sim.log" --stop-file "$work/stop" "$@" \
    </dev/null >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 400); do
    grep -q "scale-sim on" "$work/sim.log" 2>/dev/null && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.025
  done
  fail "the simulator did not open $port"
}

# start_sim_listen SIM_EXE ADDRESS ARGS...: the simulator serving a TCP port
# itself (--listen ADDRESS); returns once it listens, with the port it got
# in $sim_tcp_port.
start_sim_listen() {
  local exe=$1 address=$2
  shift 2
  rm -f "$work/sim.log" "$work/stop"
  setsid "$wine_run" "$exe" --listen "$address" --log "$work/sim.log" --stop-file "$work/stop" "$@" \
    </dev/null >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 400); do
    sim_tcp_port=$(sed -n 's/^.*scale-sim on tcp:\/\/.*:\([0-9]*\): .*$/\1/p' "$work/sim.log" 2>/dev/null || true)
    [ -n "$sim_tcp_port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.025
  done
  fail "the simulator did not listen on $address"
}

# start_tool_ser2net PROTOCOL DEVICE: ser2net serving DEVICE (see
# tools/ser2net-serve.sh), with the rig's termios logger.
source "$TEV_SOURCE_DIR/tools/ser2net-serve.sh"
start_tool_ser2net() {
  start_ser2net "$1" "$2" "$work" "$TEV_BINARY_DIR/termios-log/libtevtermioslog.so" || fail "ser2net did not start"
}

# stop_sim: asks the simulator to stop and waits until its log is complete.
stop_sim() {
  touch "$work/stop"
  for _ in $(seq 200); do
    grep -q "scale-sim stopped" "$work/sim.log" 2>/dev/null && break
    sleep 0.025
  done
  sim_pid=""
  unix_text "$work/sim.log"
}

# unix_text FILE...: Windows programs end their lines with CR LF; drop the CRs.
unix_text() {
  local f
  for f in "$@"; do
    [ -f "$f" ] && sed -i 's/\r$//' "$f"
  done
  return 0
}

# received_text FILE: the quoted texts of the monitor's "recv" lines, joined.
received_text() {
  sed -n 's/^\[[ 0-9.]*\] recv [0-9]* bytes ([^)]*): "\(.*\)"$/\1/p' "$1" | tr -d '\n'
}
