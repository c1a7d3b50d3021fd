#!/usr/bin/env bash
# Runs a test program through tools/wine-run.sh, as CTest's emulator. Now and
# then, with many programs starting at once, Wine's start.exe fails to start
# one at all ("Application could not be started ... ShellExecuteEx failed");
# the program never ran, so that one failure is tried once more. Any other
# result, failures of the program included, is the test's.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out=$(mktemp "${TMPDIR:-/tmp}/tev-wine-test.XXXXXX")
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$here/wine-run.sh" "$@" | tee "$out"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ] && [ "$attempt" -eq 1 ] && [ "$(wc -l <"$out")" -le 3 ] &&
     grep -q '^ShellExecuteEx failed' "$out"; then
    echo "wine-test: Wine did not start $1; trying once more" >&2
    continue
  fi
  exit "$rc"
done
