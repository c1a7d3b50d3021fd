#!/usr/bin/env bash
# The JavaScript binding through node.exe under Wine, for this architecture's
# image: binding_test.js against the simulated scale on one pty pair and a
# silent one on another, and its port list against the monitor's (a C host of
# the same image) with a port of its own added to the device map; from the
# kit, also the JavaScript example of the kit's HOSTS.md.
# Usage: binding_test.sh MODULE_DIR IMAGE_DIR SIM_EXE MONITOR_EXE [kit]
#   IMAGE_DIR holds TEVSERIAL.dll; with "kit" the binding finds it itself (the
#   kit's layout), else it is given the DLL's path.
# Needs TEV_ARCH, TEV_JS_RUNTIME (tools/js-runtime) and what ../tools/lib.sh needs.
# COM numbers: TEV_JS_PORTS="SCALE SCALE_FAR SILENT SILENT_FAR CABLE CABLE_FAR".
source "$(dirname "$0")/../tools/lib.sh"
module_dir=${1:?} image_dir=${2:?} sim=${3:?} monitor=${4:?} mode=${5:-}
: "${TEV_ARCH:?}" "${TEV_JS_RUNTIME:?}" "${TEV_JS_PORTS:?}"
read -r scale scale_far silent silent_far cable cable_far <<<"$TEV_JS_PORTS"
[ -n "$cable_far" ] || fail "TEV_JS_PORTS needs six numbers"
modules="$TEV_JS_RUNTIME/$TEV_ARCH/node_modules"
node="$modules/node-win-$TEV_ARCH/bin/node.exe"
[ -f "$node" ] || fail "no node.exe at $node: run tools/install-deps.sh"
here=$(cd "$(dirname "$0")" && pwd)
win() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }  # Wine's drive Z: is /

# node.exe runs only where Wine reports Windows 10 to it; other programs of
# the prefix keep the version they are shown.
setsid wine reg add 'HKCU\Software\Wine\AppDefaults\node.exe' /v Version /d win10 /f \
  </dev/null >/dev/null 2>&1 || fail "cannot set the Windows version for node.exe"

# A port of this test in the device map, so that the list has a known entry.
map='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
value="\\Device\\TevJs$scale"
setsid wine reg add "$map" /v "$value" /d "COM$scale" /f </dev/null >/dev/null 2>&1 \
  || fail "cannot add COM$scale to the device map"
remove_value() { setsid wine reg delete "$map" /v "$value" /f </dev/null >/dev/null 2>&1 || true; }
scale_socat="" scale_sim="" silent_socat="" silent_sim="" cable_watch=""
cable_socat() { cat "$work/cable/socat.pid" 2>/dev/null || true; }
trap 'remove_value; kill $scale_socat $scale_sim $silent_socat $silent_sim $cable_watch $(cable_socat) 2>/dev/null; cleanup' EXIT

make_pair "$scale" "$scale_far"
scale_socat=$socat_pid
start_sim "$sim" "COM$scale_far" --mode command --weights 1.25
scale_sim=$sim_pid
# The silent scale: its own log and stop file, which the test program uses.
make_pair "$silent" "$silent_far"
silent_socat=$socat_pid
setsid "$wine_run" "$sim" --port "COM$silent_far" --mode silent --log "$work/silent.log" \
  --stop-file "$work/silent.stop" </dev/null >"$work/silent.out" 2>&1 &
silent_sim=$!
for _ in $(seq 400); do grep -q "scale-sim on" "$work/silent.log" 2>/dev/null && break; sleep 0.025; done
grep -q "scale-sim on" "$work/silent.log" 2>/dev/null || fail "the silent scale did not open its port"

# The cable the test pulls out and puts back: its pair ends when the test
# writes gone.request into $work/cable and is made again, on the same links,
# when it writes back.request.
mkdir "$work/cable"
make_pair "$cable" "$cable_far"
echo "$socat_pid" >"$work/cable/socat.pid"
(
  wait_for() { for _ in $(seq 1200); do [ -e "$work/cable/$1" ] && return 0; sleep 0.05; done; return 1; }
  wait_for gone.request || exit 0
  pid=$(cable_socat)
  kill "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
  wait_for back.request || exit 0
  setsid socat "pty,raw,echo=0,link=$work/pty$cable" "pty,raw,echo=0,link=$work/pty$cable_far" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$work/cable/socat.pid"
) &
cable_watch=$!

# The header beside the binding: the kit's own, or this tree's.
header="$here/../../../include/tevserial.h"
[ "$mode" = kit ] && header="$module_dir/../include/tevserial.h"
dll_arg=""
[ "$mode" = kit ] || dll_arg=$(win "$image_dir/TEVSERIAL.dll")
# node.exe cannot start with its standard output on a pipe: a file it is.
status=0
NODE_PATH=$(win "$modules") "$wine_run" "$node" "$(win "$here/binding_test.js")" "$(win "$module_dir")" \
  "$dll_arg" "COM$scale" "COM$silent" "COM$silent_far" "$(win "$work/silent.stop")" \
  "$(win "$work/silent.log")" "COM$cable" "$(win "$work/cable")" "$(win "$header")" \
  </dev/null >"$work/node.out" 2>&1 || status=$?
unix_text "$work/node.out" "$work/silent.log"
cat "$work/node.out"
[ "$status" -eq 0 ] && grep -qx PASS "$work/node.out" || fail "binding_test.js failed (status $status)"

# The silent scale saw the request and its two re-sends, nothing else.
[ "$(grep -c ' rx 2 bytes: "W\\r"' "$work/silent.log")" -eq 3 ] || fail "the silent scale did not get W CR three times"
grep -q 'scale-sim stopped: 6 bytes received' "$work/silent.log" || fail "the silent scale received other bytes"
# From the kit, the JavaScript example of its HOSTS.md too, in the kit's folder.
requests=1
if [ "$mode" = kit ]; then
  mkdir "$work/example"
  awk '/^```js$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$module_dir/../HOSTS.md" \
    >"$work/example/host_example.js"
  grep -q "require('./js')" "$work/example/host_example.js" || fail "HOSTS.md holds no JavaScript example"
  # The kit's layout, without writing into the kit that other tests share.
  for dir in js x86 x64; do ln -s "$module_dir/../$dir" "$work/example/$dir"; done
  NODE_PATH=$(win "$modules") "$wine_run" "$node" "$(win "$work/example/host_example.js")" "COM$scale" \
    </dev/null >"$work/example.out" 2>&1 || fail "the HOSTS.md example failed with status $?"
  unix_text "$work/example.out"
  grep -q '^state 1: OnConnect$' "$work/example.out" && grep -q '^state 5: SendData$' "$work/example.out" \
    || fail "the example printed no OnConnect and SendData"
  grep -qx 'reply: ST,GS,+0001.25,kg' "$work/example.out" || fail "the example printed no weight"
  requests=2
fi
sim_pid=$scale_sim
stop_sim
grep -q "scale-sim stopped: $((requests * 2)) bytes received" "$work/sim.log" \
  || fail "the scale did not receive exactly $requests W CR"

# The port list as the binding read it is the list a C host of the same image prints.
"$wine_run" "$monitor" list </dev/null >"$work/monitor.out" 2>&1 || fail "the monitor's list failed"
unix_text "$work/monitor.out"
sed -n '/^== port list$/,/^== end of port list$/p' "$work/node.out" | sed '1d;$d' >"$work/js-list.out"
diff "$work/monitor.out" "$work/js-list.out" >"$work/list-diff.out" || fail "the port lists differ (< monitor, > binding)"
grep -Eq "^  COM$scale +present +- +- +COM$scale\$" "$work/js-list.out" || fail "COM$scale is not in the binding's port list"
echo "PASS"
