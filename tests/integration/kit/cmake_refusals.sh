#!/usr/bin/env bash
# Consumers the kit's CMake package cannot serve are told why at
# find_package, before anything is compiled or linked: a project that builds
# for Linux, one that builds for ARM64 Windows (8-byte pointers, but not x64),
# and an x64 project given a copy of the kit that holds only x86.
# Needs TEV_KIT_DIR and TEV_SOURCE_DIR.
set -euo pipefail
: "${TEV_KIT_DIR:?}" "${TEV_SOURCE_DIR:?}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tev-kit-refusals.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# refused NAME KIT REASON ARGS...: configuring consumer/ against KIT fails and
# the message carries REASON (a grep -E pattern over the joined output).
refused() {
  local name=$1 kit=$2 reason=$3
  shift 3
  if cmake -S "$here/consumer" -B "$work/$name" -DCMAKE_PREFIX_PATH="$kit" \
       -DHOST_SOURCE="$here/all_exports.c" "$@" >"$work/$name.out" 2>&1; then
    echo "FAIL: $name: the package accepted the consumer"
    failures=$((failures + 1))
  elif ! tr -s ' \n' ' ' <"$work/$name.out" | grep -Eq "$reason"; then
    echo "FAIL: $name: no \"$reason\" in:"
    sed 's/^/  /' "$work/$name.out"
    failures=$((failures + 1))
  else
    echo "ok: $name: $(tr -s ' \n' ' ' <"$work/$name.out" | grep -Eo "$reason")"
  fi
}

refused linux "$TEV_KIT_DIR" "TEVSERIAL.dll is a Windows library, but this project builds for Linux"

refused arm64 "$TEV_KIT_DIR" "TEVSERIAL.dll is built for x86 and x64 only, but this project builds for ARM64" \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=ARM64 -DCMAKE_C_COMPILER=clang \
  -DCMAKE_C_COMPILER_TARGET=aarch64-pc-windows-msvc -DCMAKE_AR="$(command -v llvm-ar)" \
  -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY

mkdir "$work/x86-only"
cp -r "$TEV_KIT_DIR/cmake" "$TEV_KIT_DIR/include" "$TEV_KIT_DIR/x86" "$work/x86-only/"
refused x86-only "$work/x86-only" "This project builds for x64, but this copy of the kit .* has no x64/TEVSERIAL.dll" \
  -DCMAKE_TOOLCHAIN_FILE="$TEV_SOURCE_DIR/cmake/toolchain-mingw-x86_64.cmake"

[ $failures -eq 0 ] && echo "PASS"
exit $((failures != 0))
