#!/usr/bin/env bash
# A MinGW host built from the kit alone: the example of the kit's HOSTS.md and
# a program calling every export, compiled by GCC against the kit's header and
# import libraries (never the build tree), run beside the kit's DLL, the
# example against the kit's scale simulator on a pty line.
source "$(dirname "$0")/lib.sh"
cc=${TEV_CC:?}

host="$work/host"
mkdir "$host"
cp "$arch_dir/TEVSERIAL.dll" "$host/"
host_example "$work/host_example.c"
"$cc" -Wall -Werror -I"$kit/include" "$work/host_example.c" "$arch_dir/lib/libtevserial.dll.a" \
  -o "$host/host_example.exe" >"$work/compile.out" 2>&1 || fail "the HOSTS.md example does not build"
# MinGW's linker reads MSVC's import format too.
for lib in libtevserial.dll.a TEVSERIAL.lib; do
  "$cc" -Wall -Werror -I"$kit/include" "$here/all_exports.c" "$arch_dir/lib/$lib" \
    -o "$host/all_exports_${lib%%.*}.exe" >"$work/compile.out" 2>&1 || fail "cannot link with $lib"
  check_imports "$host/all_exports_${lib%%.*}.exe"
  run_host "$host" "all_exports_${lib%%.*}.exe"
done
imported_names "$host/host_example.exe" | grep -qx Connect || fail "the example does not import from TEVSERIAL.dll"

make_pair 63 163
start_sim "$arch_dir/scale-sim.exe" COM163 --mode command --weights 1.25
run_host "$host" host_example.exe COM63
stop_sim
grep -q '^state 1: OnConnect' "$work/host_example.out" || fail "no OnConnect in the example"
grep -q '^state 5: SendData' "$work/host_example.out" || fail "no SendData in the example"
grep -q '^reply: ST,GS,+0001.25,kg' "$work/host_example.out" || fail "the example printed no weight"
echo "PASS"
