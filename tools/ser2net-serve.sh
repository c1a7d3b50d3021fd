# Sourced by tools/demo.sh and the tool tests: Debian's ser2net serving a
# Linux serial device on a free loopback port, and the look at the kernel's
# table that tells whether a port listens.

# listening PORT: whether something listens on 127.0.0.1:PORT, from the
# kernel's table rather than by connecting (ser2net opens its line for every
# client).
listening() {
  grep -qi "^ *[0-9]*: 0100007F:$(printf %04X "$1") 00000000:0000 0A" /proc/net/tcp
}

# start_ser2net PROTOCOL DEVICE WORK [LOGGER]: ser2net serving DEVICE on
# 127.0.0.1 only, so nothing outside this machine reaches the line
# (PROTOCOL "raw" or "telnet(rfc2217)"), one client at a time, a new one
# taking the line over. Leaves its port in $ser2net_port and its pid in
# $ser2net_pid; its configuration and output go to WORK. A port taken
# meanwhile by someone else is tried again. A pty reads back 8N1 whatever is
# set on it: LOGGER, the rig's termios logger, when given, appends every line
# setting ser2net asks for to WORK/termios.log. Returns 1 when it did not
# start (its output is in WORK/ser2net.out).
start_ser2net() {
  local protocol=$1 device=$2 work=$3 logger=${4:-} accepter
  for _ in $(seq 20); do
    ser2net_port=$(( 20000 + RANDOM % 40000 ))
    listening "$ser2net_port" && continue
    if [ "$protocol" = raw ]; then accepter="tcp,127.0.0.1,$ser2net_port"
    else accepter="$protocol,tcp,127.0.0.1,$ser2net_port"; fi
    printf '%s\n' '%YAML 1.1' '---' 'connection: &scale' "  accepter: $accepter" \
      "  connector: serialdev,$device,9600n81,local" '  options:' '    kickolduser: true' \
      >"$work/ser2net.yaml"
    LD_PRELOAD="$logger" TEV_TERMIOS_LOG="$work/termios.log" \
      setsid ser2net -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" </dev/null >"$work/ser2net.out" 2>&1 &
    ser2net_pid=$!
    for _ in $(seq 100); do
      listening "$ser2net_port" && return 0
      kill -0 "$ser2net_pid" 2>/dev/null || break
      sleep 0.02
    done
    kill "$ser2net_pid" 2>/dev/null || true
    ser2net_pid=""
  done
  return 1
}
