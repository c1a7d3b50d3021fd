#!/usr/bin/env bash
# The kit's npm package as a Node.js developer uses it: installed with npm
# from its tarball into an empty project (koffi from the copies in
# TEV_JS_RUNTIME, as npm would fetch them), then the complete host of the
# package's README run from that project by node.exe under Wine, with no
# NODE_PATH, against the kit's simulated scale.
# Usage: npm_package.sh KIT_DIR
# Needs TEV_ARCH, TEV_JS_RUNTIME and what ../tools/lib.sh needs.
# COM numbers: TEV_JS_PORTS="SCALE SCALE_FAR".
source "$(dirname "$0")/../tools/lib.sh"
kit=${1:?usage: npm_package.sh KIT_DIR}
: "${TEV_ARCH:?}" "${TEV_JS_RUNTIME:?}" "${TEV_JS_PORTS:?}"
read -r scale scale_far <<<"$TEV_JS_PORTS"
case $TEV_ARCH in x86) cpu=ia32 ;; x64) cpu=x64 ;; *) fail "unknown architecture $TEV_ARCH" ;; esac
modules="$TEV_JS_RUNTIME/$TEV_ARCH/node_modules"
node="$modules/node-win-$TEV_ARCH/bin/node.exe"
[ -f "$node" ] || fail "no node.exe at $node: run tools/install-deps.sh"
tarball="$kit/js/tevserial-2.3.4.tgz"
[ -f "$tarball" ] || fail "the kit holds no npm package at $tarball"
win() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }

# koffi and its Windows part as npm would fetch them. npm here runs on Linux:
# --force lets it install Windows packages, --offline keeps it off the
# registry, --ignore-scripts skips koffi's build for Linux.
mkdir "$work/tarballs" "$work/app"
(cd "$work/tarballs" && npm pack --silent --ignore-scripts "$modules/koffi" "$modules/@koromix/koffi-win32-$cpu" \
  >"$work/pack.out" 2>&1) || fail "cannot pack koffi from $modules"
echo '{ "name": "weigh", "version": "1.0.0", "private": true }' >"$work/app/package.json"
(cd "$work/app" && npm install --offline --ignore-scripts --force --no-audit --no-fund --cache "$work/npm-cache" \
  "$work"/tarballs/*.tgz "$tarball" >"$work/install.out" 2>&1) || fail "npm install of the tarball failed"
package="$work/app/node_modules/tevserial"
grep -q '"koffi": "^3' "$package/package.json" || fail "the package does not depend on koffi"
for image in x86 x64; do
  cmp -s "$package/$image/TEVSERIAL.dll" "$kit/$image/TEVSERIAL.dll" \
    || fail "the package's $image/TEVSERIAL.dll is not the kit's"
done

# The first js block of the installed README is the complete host.
awk '/^```js$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$package/README.md" >"$work/app/weigh.js"
grep -q "require('tevserial')" "$work/app/weigh.js" || fail "the package's README holds no complete host"

setsid wine reg add 'HKCU\Software\Wine\AppDefaults\node.exe' /v Version /d win10 /f \
  </dev/null >/dev/null 2>&1 || fail "cannot set the Windows version for node.exe"
make_pair "$scale" "$scale_far"
start_sim "$kit/$TEV_ARCH/scale-sim.exe" "COM$scale_far" --mode command --weights 3.5
status=0
(cd "$work/app" && env -u NODE_PATH "$wine_run" "$node" weigh.js "COM$scale" </dev/null >"$work/weigh.out" 2>&1) \
  || status=$?
stop_sim
unix_text "$work/weigh.out"
[ "$status" -eq 0 ] || fail "the README's host exited with $status"
grep -qx 'state 1: OnConnect' "$work/weigh.out" && grep -qx 'state 5: SendData' "$work/weigh.out" \
  || fail "the host printed no OnConnect and SendData"
grep -qx 'reply: ST,GS,+0003.50,kg' "$work/weigh.out" || fail "the host printed no weight"
grep -q 'scale-sim stopped: 2 bytes received' "$work/sim.log" || fail "the scale did not receive exactly one W CR"
cat "$work/weigh.out"
echo "PASS"
