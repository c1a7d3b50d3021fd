#!/usr/bin/env bash
# A host built as an MSVC project builds it: clang compiles msvc_host.c for
# the MSVC target and lld-link links it against the kit's TEVSERIAL.lib, with
# /safeseh on x86. Built twice: calling through the import library's thunks
# (the header as it is) and through __declspec(dllimport). Both call every
# export; the first also asks the kit's scale simulator for a weight. Then the
# clang and lld-link lines of the kit's HOSTS.md for this architecture, run as
# they are written, must build the same host.
source "$(dirname "$0")/lib.sh"

host="$work/host"
mkdir "$host"
cp "$arch_dir/TEVSERIAL.dll" "$host/"
make_kernel32_lib "$work/kernel32.lib"
for variant in thunk dllimport; do
  defines=()
  [ "$variant" = dllimport ] && defines=(-D"TEVSERIAL_API=__declspec(dllimport)")
  clang --target="$msvc_target" -ffreestanding -O2 -Wall -Wextra -Werror "${defines[@]}" \
    -I"$kit/include" -c "$here/msvc_host.c" -o "$work/msvc_host_$variant.obj" \
    >"$work/compile.out" 2>&1 || fail "clang cannot compile the host for $msvc_target"
  lld-link /nologo "${link_flags[@]}" /entry:mainCRTStartup /nodefaultlib /subsystem:console \
    "$work/msvc_host_$variant.obj" "$arch_dir/lib/TEVSERIAL.lib" "$work/kernel32.lib" \
    /out:"$host/msvc_host_$variant.exe" >"$work/link.out" 2>&1 \
    || fail "lld-link ${link_flags[*]} refuses the kit's TEVSERIAL.lib"
  check_imports "$host/msvc_host_$variant.exe"
done

# HOSTS.md's lines, from the top of a copy of the kit with the host as host.c
# and a kernel32.def as the text describes it.
doc="$work/doc-lines"
mkdir "$doc"
cp -r "$kit/include" "$arch_dir" "$doc/"
cp "$here/msvc_host.c" "$doc/host.c"
cp "$here/every_export.h" "$doc/"
if [ "$TEV_ARCH" = x86 ]; then cp "$here/kernel32.def" "$doc/"; else sed 's/@[0-9]*$//' "$here/kernel32.def" >"$doc/kernel32.def"; fi
awk -v start="# $TEV_ARCH (" 'index($0, start) == 1 { inside = 1; next }
  inside && (/^# / || /^```/) { exit } inside' "$kit/HOSTS.md" >"$work/doc-lines.sh"
grep -q '^lld-link' "$work/doc-lines.sh" || fail "HOSTS.md has no lld-link line for $TEV_ARCH"
(cd "$doc" && bash -e "$work/doc-lines.sh") >"$work/doc-lines.out" 2>&1 \
  || fail "HOSTS.md's clang and lld-link lines for $TEV_ARCH do not build the host"
check_imports "$doc/host.exe"
cp "$doc/host.exe" "$host/msvc_host_doc.exe"

run_host "$host" msvc_host_doc.exe
grep -q '^all checks passed' "$work/msvc_host_doc.out" || fail "the host built by HOSTS.md's lines failed checks"
run_host "$host" msvc_host_dllimport.exe
grep -q '^all checks passed' "$work/msvc_host_dllimport.out" || fail "the dllimport host failed checks"

make_pair 64 164
start_sim "$arch_dir/scale-sim.exe" COM164 --mode command --weights 1.25
run_host "$host" msvc_host_thunk.exe COM64
stop_sim
grep -q '^reply: ST,GS,+0001.25,kg' "$work/msvc_host_thunk.out" || fail "the host got no weight"
grep -q '^all checks passed' "$work/msvc_host_thunk.out" || fail "the host failed checks"
echo "PASS"
