#!/usr/bin/env bash
# Hosts built by a CMake project (consumer/) through find_package(TEVSERIAL)
# against the unpacked kit, as a host developer builds them: the HOSTS.md
# example with the kit's MinGW toolchain file for this architecture, and
# msvc_host.c with clang for the MSVC target and lld-link, both finding the
# kit through CMAKE_PREFIX_PATH; and the example with a toolchain file that
# confines packages to the MinGW root (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE
# ONLY), which finds the kit only through TEVSERIAL_DIR, as HOSTS.md says.
# The package must pick this architecture's image and each toolchain's import
# library and copy the DLL next to each program; the first two programs then
# ask the kit's scale simulator for a weight.
source "$(dirname "$0")/lib.sh"
: "${TEV_TOOLCHAIN_FILE:?}"
kit_toolchain="$kit/cmake/$(basename "$TEV_TOOLCHAIN_FILE")"
[ -f "$kit_toolchain" ] || fail "the kit has no $(basename "$TEV_TOOLCHAIN_FILE")"

# configure NAME ARGS...: configures and builds consumer/ in $work/NAME.
configure() {
  local name=$1
  shift
  cmake -S "$here/consumer" -B "$work/$name" "$@" \
    >"$work/$name-configure.out" 2>&1 || fail "the $name consumer does not configure"
  cmake --build "$work/$name" >"$work/$name-build.out" 2>&1 || fail "the $name consumer does not build"
  cmp -s "$work/$name/TEVSERIAL.dll" "$arch_dir/TEVSERIAL.dll" \
    || fail "the $name build did not copy the kit's $TEV_ARCH DLL next to its program"
}

host_example "$work/host_example.c"
configure mingw -DCMAKE_PREFIX_PATH="$kit" -DCMAKE_TOOLCHAIN_FILE="$kit_toolchain" \
  -DHOST_SOURCE="$work/host_example.c"
grep -q "TEVSERIAL 2.3.4.0 $TEV_ARCH: $arch_dir/lib/libtevserial.dll.a\$" "$work/mingw-configure.out" \
  || fail "the MinGW consumer was not given $TEV_ARCH/lib/libtevserial.dll.a"

# A MinGW toolchain file as many projects write it: packages only from the root.
confined="$work/toolchain-confined.cmake"
sed 's/^set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE .*)$/set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)/' \
  "$kit_toolchain" >"$confined"
grep -qx 'set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)' "$confined" || fail "no confined toolchain file made"
if cmake -S "$here/consumer" -B "$work/confined-prefix-path" -DCMAKE_TOOLCHAIN_FILE="$confined" \
     -DCMAKE_PREFIX_PATH="$kit" -DHOST_SOURCE="$work/host_example.c" >"$work/confined-prefix-path.out" 2>&1; then
  fail "CMAKE_PREFIX_PATH found the kit under a confined toolchain: HOSTS.md says it does not"
fi
tr -s ' \n' ' ' <"$work/confined-prefix-path.out" \
  | grep -q 'Could not find a package configuration file provided by "TEVSERIAL"' \
  || fail "a confined toolchain with CMAKE_PREFIX_PATH failed otherwise than by not finding the kit"
configure confined -DTEVSERIAL_DIR="$kit/cmake" -DCMAKE_TOOLCHAIN_FILE="$confined" \
  -DHOST_SOURCE="$work/host_example.c"
grep -q "TEVSERIAL 2.3.4.0 $TEV_ARCH: $arch_dir/lib/libtevserial.dll.a\$" "$work/confined-configure.out" \
  || fail "the consumer with a confined toolchain was not given $TEV_ARCH/lib/libtevserial.dll.a"

make_kernel32_lib "$work/kernel32.lib"
# MSVC's own tools are not at hand: CMake checks the compiler by building a
# static library, and the program links only the kernel32.lib made above.
configure msvc -DCMAKE_PREFIX_PATH="$kit" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR="${msvc_target%%-*}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_C_COMPILER_TARGET="$msvc_target" -DCMAKE_LINKER=lld-link \
  -DCMAKE_AR="$(command -v llvm-ar)" -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
  -DCMAKE_C_STANDARD_LIBRARIES="$work/kernel32.lib" \
  -DHOST_SOURCE="$here/msvc_host.c" -DHOST_FREESTANDING=ON
grep -q "TEVSERIAL 2.3.4.0 $TEV_ARCH: $arch_dir/lib/TEVSERIAL.lib\$" "$work/msvc-configure.out" \
  || fail "the MSVC-style consumer was not given $TEV_ARCH/lib/TEVSERIAL.lib"
check_imports "$work/msvc/host.exe"

make_pair 65 165
start_sim "$arch_dir/scale-sim.exe" COM165 --mode command --weights 1.25
run_host "$work/mingw" host.exe COM65
mv "$work/host.out" "$work/mingw-host.out"
run_host "$work/msvc" host.exe COM65
mv "$work/host.out" "$work/msvc-host.out"
stop_sim
grep -q '^reply: ST,GS,+0001.25,kg' "$work/mingw-host.out" || fail "the MinGW host got no weight"
grep -q '^reply: ST,GS,+0001.25,kg' "$work/msvc-host.out" || fail "the MSVC-style host got no weight"
grep -q '^all checks passed' "$work/msvc-host.out" || fail "the MSVC-style host failed checks"
echo "PASS"
