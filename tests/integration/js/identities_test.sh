#!/usr/bin/env bash
# The JavaScript binding and the ports' identities through node.exe under
# Wine, on the devices of ../tools/identity_fixture.sh: identities_test.js
# against the simulated scale behind the fixture's FTDI bridge, and its port
# list against the monitor's (a C host of the same image).
# Usage: identities_test.sh MODULE_DIR IMAGE_DIR SIM_EXE MONITOR_EXE
# Needs TEV_ARCH, TEV_JS_RUNTIME and what ../tools/lib.sh needs.
# COM numbers: 520 to 527 (the fixture's), far end 620 (the scale).
source "$(dirname "$0")/../tools/lib.sh"
source "$(dirname "$0")/../tools/identity_fixture.sh"
module_dir=${1:?} image_dir=${2:?} sim=${3:?} monitor=${4:?}
: "${TEV_ARCH:?}" "${TEV_JS_RUNTIME:?}"
modules="$TEV_JS_RUNTIME/$TEV_ARCH/node_modules"
node="$modules/node-win-$TEV_ARCH/bin/node.exe"
[ -f "$node" ] || fail "no node.exe at $node: run tools/install-deps.sh"
here=$(cd "$(dirname "$0")" && pwd)
win() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
setsid wine reg add 'HKCU\Software\Wine\AppDefaults\node.exe' /v Version /d win10 /f \
  </dev/null >/dev/null 2>&1 || fail "cannot set the Windows version for node.exe"

identity_fixture_write 520
# The test plugs COM526 in and out itself: take its value away on any exit.
fixture_values+=('\Device\Silabser526')
make_pair 520 620
start_sim "$sim" COM620 --mode command --weights 6.25
status=0
NODE_PATH=$(win "$modules") "$wine_run" "$node" "$(win "$here/identities_test.js")" "$(win "$module_dir")" \
  "$(win "$image_dir/TEVSERIAL.dll")" 520 </dev/null >"$work/node.out" 2>&1 || status=$?
stop_sim
unix_text "$work/node.out"
cat "$work/node.out"
[ "$status" -eq 0 ] && grep -qx PASS "$work/node.out" || fail "identities_test.js failed (status $status)"

"$wine_run" "$monitor" list </dev/null >"$work/monitor.out" 2>&1 || fail "the monitor's list failed"
unix_text "$work/monitor.out"
sed -n '/^== port list$/,/^== end of port list$/p' "$work/node.out" | sed '1d;$d' >"$work/js-list.out"
diff "$work/monitor.out" "$work/js-list.out" >"$work/list-diff.log" || fail "the port lists differ (< monitor, > binding)"
grep -q 'scale-sim stopped: 2 bytes received' "$work/sim.log" || fail "the scale did not receive exactly one W CR"
echo "PASS"
