#!/usr/bin/env bash
# Runs a test program through tools/wine-run.sh, as CTest's emulator. Now and
# then, with many programs starting at once, Wine's start.exe fails to start
# one at all ("Application could not be started ... ShellExecuteEx failed");
# the program never ran, so that one failure is tried once more; so is a
# crash of Wine's own process as a program that passed every test ends. Any
# other result, failures of the program included, is the test's.
#
# The Linux processes the program starts (socat, cat, the rig's shells) are
# marked with TEV_RIG_OWNER and ended when it ends, however it ends: here
# after it returned or crashed, and by a watcher outside CTest's process tree
# when CTest kills this script at the test's time-out (tools/rig-reap.sh).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out=$(mktemp "${TMPDIR:-/tmp}/tev-wine-test.XXXXXX")
owner="tev-$$-$(date +%s%N)"
reap() { bash "$here/rig-reap.sh" owner "$owner"; rm -f "$out"; }
trap reap EXIT
# The subshell ends at once, so the watcher is nobody's child that CTest
# would kill with this script.
( setsid bash "$here/rig-reap.sh" watch $$ "$owner" </dev/null >/dev/null 2>&1 & )
for attempt in 1 2; do
  TEV_RIG_OWNER=$owner "$here/wine-run.sh" "$@" | tee "$out"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ] && [ "$attempt" -eq 1 ] && [ "$(wc -l <"$out")" -le 3 ] &&
     grep -q '^ShellExecuteEx failed' "$out"; then
    echo "wine-test: Wine did not start $1; trying once more" >&2
    continue
  fi
  # Under load Wine's own process has been seen to crash (SIGSEGV) as a test
  # program that had passed every test was ending: that is tried once more
  # too, and a crash that comes again is the test's.
  if [ "$rc" -eq 139 ] && [ "$attempt" -eq 1 ] && grep -q '^\[  PASSED  \]' "$out" &&
     ! grep -q '^\[  FAILED  \]' "$out"; then
    echo "wine-test: Wine crashed as $1 ended, after its tests passed; trying once more" >&2
    continue
  fi
  # A GoogleTest program that ended without its closing summary did not run
  # to its end (killed, or ended by Wine), whatever its exit code says.
  if [ "$rc" -eq 0 ] && grep -q '^\[==========\] Running' "$out" &&
     ! grep -q '^\[==========\] .* ran\.' "$out"; then
    echo "wine-test: $1 ended before its tests had run" >&2
    exit 1
  fi
  exit "$rc"
done
