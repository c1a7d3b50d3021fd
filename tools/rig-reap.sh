#!/usr/bin/env bash
# Ends the Linux processes that a test program of the rig left behind (socat,
# cat, shells of commands it gave up on). tools/wine-test.sh gives each test
# program an owner mark, TEV_RIG_OWNER, in its environment; Wine hands the
# environment on to every Linux process the program starts, and those
# processes are re-parented at once (Wine forks twice), so the mark is the
# only thread that still leads from a test to them.
#
#   tools/rig-reap.sh owner MARK       ends the Linux processes marked MARK
#   tools/rig-reap.sh watch PID MARK   waits until process PID has ended (or
#                                      is a zombie), then does "owner MARK"
#   tools/rig-reap.sh prefix DIR       ends every marked Linux process of the
#                                      Wine prefix DIR, whoever marked it
#
# Wine processes are never ended here: the prefix's wineserver and services
# are shared by all tests, and a test program ends with its own runner.
set -uo pipefail

# The marked processes as /proc/<pid>/environ paths; grep reads each file
# once, however many processes the machine runs.
marked() {
  local pattern=$1
  grep -lzxF -- "$pattern" /proc/[0-9]*/environ 2>/dev/null || true
}

alive() {
  [ -d "/proc/$1" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]
}

end_all() {
  local pids=() file pid exe
  for file in "$@"; do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "$exe" in
      */wine/*|*wine*-preloader) continue ;;
    esac
    pids+=("$pid")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null
  for _ in $(seq 100); do
    local left=()
    for pid in "${pids[@]}"; do alive "$pid" && left+=("$pid"); done
    [ ${#left[@]} -eq 0 ] && return 0
    pids=("${left[@]}")
    sleep 0.02
  done
  kill -KILL "${pids[@]}" 2>/dev/null
  return 0
}

case "${1:-}" in
  owner)
    [ -n "${2:-}" ] || exit 2
    mapfile -t files < <(marked "TEV_RIG_OWNER=$2")
    end_all "${files[@]}"
    ;;
  watch)
    [ -n "${2:-}" ] && [ -n "${3:-}" ] || exit 2
    while alive "$2"; do sleep 0.5; done
    exec bash "$0" owner "$3"
    ;;
  prefix)
    [ -n "${2:-}" ] || exit 2
    mapfile -t files < <(marked "WINEPREFIX=$2")
    mine=()
    for file in "${files[@]}"; do
      grep -qz '^TEV_RIG_OWNER=' "$file" 2>/dev/null && mine+=("$file")
    done
    end_all "${mine[@]}"
    ;;
  *)
    echo "usage: $0 owner MARK | watch PID MARK | prefix DIR" >&2
    exit 2
    ;;
esac
