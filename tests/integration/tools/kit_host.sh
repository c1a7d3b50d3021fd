#!/usr/bin/env bash
# The host developer's kit as shipped: unpacked into an empty folder, the
# example of its HOSTS.md and a program calling every export are compiled
# against the kit's header and import libraries only (never the build tree),
# and run with the kit's DLL against the kit's scale simulator.
source "$(dirname "$0")/lib.sh"
cc=${CC_MINGW:-i686-w64-mingw32-gcc}

bash "$TEV_SOURCE_DIR/tools/make-dist.sh" "$TEV_BINARY_DIR" "$work/dist" >"$work/dist.out" 2>&1 \
  || fail "make-dist failed"
zip="$work/dist/tevserial-2.3.4.zip"
[ -f "$zip" ] || fail "no $zip"
mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$zip") || fail "cannot unzip the kit"
kit="$work/unpacked/tevserial-2.3.4"
for f in TEVSERIAL.dll include/tevserial.h lib/tevserial.def lib/libtevserial.dll.a lib/TEVSERIAL.lib \
         tevserial-monitor.exe scale-sim.exe HOSTS.md; do
  [ -f "$kit/$f" ] || fail "the kit lacks $f"
done

# The first C block of HOSTS.md is the complete host example.
awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$kit/HOSTS.md" \
  >"$work/host_example.c"
grep -q 'int main' "$work/host_example.c" || fail "HOSTS.md holds no complete example"
"$cc" -Wall -Werror -I"$kit/include" "$work/host_example.c" "$kit/lib/libtevserial.dll.a" \
  -o "$kit/host_example.exe" >"$work/compile.out" 2>&1 || fail "the HOSTS.md example does not build"
for lib in libtevserial.dll.a TEVSERIAL.lib; do
  "$cc" -Wall -Werror -I"$kit/include" "$(dirname "$0")/kit_all_exports.c" "$kit/lib/$lib" \
    -o "$kit/all_exports_${lib%%.*}.exe" >"$work/compile.out" 2>&1 || fail "cannot link with $lib"
done
i686-w64-mingw32-objdump -p "$kit/host_example.exe" >"$work/imports.out"
grep -q 'DLL Name: TEVSERIAL.dll' "$work/imports.out" || fail "the example does not import TEVSERIAL.dll"

for exe in all_exports_libtevserial all_exports_TEVSERIAL; do
  (cd "$kit" && "$wine_run" "./$exe.exe" </dev/null >"$work/$exe.out" 2>&1) || fail "$exe failed"
done

make_pair 63 163
start_sim "$kit/scale-sim.exe" COM163 --mode command --weights 1.25
(cd "$kit" && "$wine_run" ./host_example.exe COM63 </dev/null >"$work/example.out" 2>&1) \
  || fail "the example got no reply"
stop_sim
unix_text "$work/example.out"
grep -q '^state 1: OnConnect' "$work/example.out" || fail "no OnConnect in the example"
grep -q '^state 5: SendData' "$work/example.out" || fail "no SendData in the example"
grep -q '^reply: ST,GS,+0001.25,kg' "$work/example.out" || fail "the example printed no weight"
echo "PASS"
