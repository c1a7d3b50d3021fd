#!/usr/bin/env bash
# tools/wine-test.sh ends the Linux processes a test program started, however
# the program ends: when it crashes, and when its runner is killed at a
# time-out as CTest kills it (the runner and all its children, at once).
source "$(dirname "$0")/lib.sh"
runner="$TEV_SOURCE_DIR/tools/wine-test.sh"
program="$bin/it_connection_rig.exe"

# The processes whose command line holds mark.
left() { pgrep -f -- "$1" || true; }

# kill_tree PID: SIGKILL to PID and all its descendants, children first.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}

mark="tev-reap-crash-$$"
TEV_REAP_MARK=$mark "$runner" "$program" --gtest_also_run_disabled_tests \
  --gtest_filter=RigLeftovers.DISABLED_CrashesLeavingALinuxProcess >"$work/crash.out" 2>&1 &&
  fail "the crashing program succeeded"
[ -z "$(left "$mark")" ] || fail "a crashed program's Linux process outlived it: $(left "$mark")"

mark="tev-reap-hang-$$"
TEV_REAP_MARK=$mark "$runner" "$program" --gtest_also_run_disabled_tests \
  --gtest_filter=RigLeftovers.DISABLED_HangsLeavingALinuxProcess >"$work/hang.out" 2>&1 &
runner_pid=$!
for _ in $(seq 300); do
  [ -n "$(left "$mark")" ] && break
  sleep 0.1
done
[ -n "$(left "$mark")" ] || fail "the hanging program started no Linux process"
kill_tree "$runner_pid"
wait "$runner_pid" 2>/dev/null || true
for _ in $(seq 100); do
  [ -z "$(left "$mark")" ] && break
  sleep 0.1
done
[ -z "$(left "$mark")" ] || fail "a killed runner's Linux process outlived it: $(left "$mark")"
echo "PASS"
