#!/usr/bin/env bash
# make bench: runs the benchmark programs of a build in the Wine pty rig and
# prints one table, each row beside its bare Win32 floor.
# usage: bench/run.sh <build dir>
# TEV_WINEPREFIX: the Wine prefix (default: <build dir>/wineprefix-bench, made
# on first use). A wineserver already running for it is used and left running.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/.." && pwd)"
build="$(cd "${1:?usage: bench/run.sh <build dir>}" && pwd)"
bin="$build/bin"
out="$build/bench"
mkdir -p "$out"

# Never the test suite's prefix by default: a make test running meanwhile
# keeps its wineserver and its COM links.
export WINEPREFIX="${TEV_WINEPREFIX:-$build/wineprefix-bench}" TEV_SOURCE_DIR="$src" TEV_BINARY_DIR="$build"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
run() { "$src/tools/wine-run.sh" "$@"; }

for exe in bench_serial.exe bench_portlist.exe bench_threads.exe bench_network.exe TEVSERIAL.dll; do
  [ -f "$bin/$exe" ] || { echo "bench: $bin/$exe is missing (build first)" >&2; exit 2; }
done

started=$(date +%s)
# Other work on the machine moves the figures: the load is part of the result.
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
own_server=0
if ! "$src/tools/wine-rig.sh" running; then
  own_server=1
  "$src/tools/wine-rig.sh" start >/dev/null
fi
appdefaults='HKCU\Software\Wine\AppDefaults\bench_portlist.exe'
cleanup() {
  run reg delete "$appdefaults" /f </dev/null >/dev/null 2>&1 || true
  if [ $own_server -eq 1 ]; then "$src/tools/wine-rig.sh" stop >/dev/null; fi
}
trap cleanup EXIT

rows="$out/rows.tsv"
log="$out/run.log"
: >"$rows"
: >"$log"
status=0

# name, timeout in seconds, program and arguments
step() {
  local name=$1 limit=$2
  shift 2
  echo "bench: $name ..." >&2
  local text
  # The shell's pid becomes the Wine process's (exec all the way down): the
  # programs read their own CPU time from /proc/$TEV_UNIX_PID.
  text=$(cd "$bin" && timeout "$limit" sh -c 'TEV_UNIX_PID=$$ exec "$0" "$@"' "$src/tools/wine-run.sh" "$@" \
    </dev/null 2>&1 | tr -d '\r')
  local rc=$?
  printf '== %s (exit %s)\n%s\n' "$name" "$rc" "$text" >>"$log"
  grep -v '^ROW' <<<"$text" | sed '/^$/d' >&2
  if ! grep -q '^ROW' <<<"$text"; then
    printf 'ROW\t%s\t%s\tfailed\t-\t-\t-\tsee %s\n' "-" "$name" "$log" >>"$rows"
    status=1
  fi
  grep '^ROW' <<<"$text" >>"$rows" || true
}

step "receive latency" 60 ./bench_serial.exe latency
step "receive throughput" 60 ./bench_serial.exe rx
step "send throughput" 60 ./bench_serial.exe tx
step "idle CPU" 180 ./bench_serial.exe idle
step "re-send lateness" 120 ./bench_serial.exe retry
run reg add "$appdefaults" /v Version /d win2003 /f </dev/null >/dev/null 2>&1
step "port list" 60 ./bench_portlist.exe
run reg delete "$appdefaults" /f </dev/null >/dev/null 2>&1
step "port identities" 60 ./bench_portlist.exe identities
step "disconnect and connect" 60 ./bench_serial.exe close
step "closing 64 ports together" 180 ./bench_serial.exe closeall
step "worker threads that fit" 180 ./bench_threads.exe
# Network ports (tcp://127.0.0.1) beside bare Winsock programs.
step "receive latency, raw TCP" 60 ./bench_network.exe latency
step "receive throughput, raw TCP" 60 ./bench_network.exe rx
step "connecting 64 network ports" 120 ./bench_network.exe connect
step "receive with the trace on" 180 ./bench_serial.exe trace
# The WaitCommEvent loop that Windows runs, beside a bare WaitCommEvent loop,
# with the pty lines answering as UARTs (Wine's emulation of a UART wait).
uart_step() { TEVSERIAL_RECEIVE=events TEV_PTY_UART="$build/pty-uart" step "$@"; }
uart_step "receive latency, events loop" 60 ./bench_serial.exe latency events
uart_step "receive throughput, events loop" 60 ./bench_serial.exe rx events
uart_step "idle CPU, events loop" 180 ./bench_serial.exe idle events

elapsed=$(( $(date +%s) - started ))
load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)
# wineservers of other prefixes: other people's Wine tests running meanwhile.
servers=$(pgrep -c wineserver || true)
header="TEVSERIAL benchmarks, Wine pty rig: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(wine --version 2>/dev/null), ${elapsed} s
load average (1/5/15 min) at start $load_at_start, at end $load_at_end; wineservers running at the end: $servers (this rig's included)"

# The table: sorted by row id, notes listed below it.
sorted=$(sort -t $'\t' -k2,2V "$rows")
{
  echo "$header"
  echo
  printf '%-4s %-54s %12s %12s %8s  %s\n' row measure ours floor ratio target
  printf '%-4s %-54s %12s %12s %8s  %s\n' ---- ------- ---- ----- ----- ------
  while IFS=$'\t' read -r _ id what ours floor ratio verdict note; do
    printf '%-4s %-54s %12s %12s %8s  %s\n' "$id" "$what" "$ours" "$floor" "$ratio" "$verdict"
  done <<<"$sorted"
  echo
  echo "notes:"
  while IFS=$'\t' read -r _ id what ours floor ratio verdict note; do
    [ -n "$note" ] && echo "  $id: $note"
  done <<<"$sorted"
} | tee "$out/results.txt"

# The same as a Markdown table, for bench/RESULTS.md.
{
  echo "| row | measure | ours | floor | ratio | target | method / notes |"
  echo "|---|---|---|---|---|---|---|"
  while IFS=$'\t' read -r _ id what ours floor ratio verdict note; do
    echo "| $id | $what | $ours | $floor | $ratio | $verdict | $note |"
  done <<<"$sorted"
} >"$out/results.md"
echo "(also in $out/results.txt and results.md; program output in $log)"
exit $status
