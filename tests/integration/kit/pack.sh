#!/usr/bin/env bash
# The kit as make dist packs it, from the suite's two build trees, unpacked
# for the kit's tests into OUT/unpacked; checks that the zip holds what a host
# developer is told it holds, and nothing else.
# Usage: pack.sh <x86 build dir> <x64 build dir> <out dir>
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
x86=${1:?usage: pack.sh <x86 build dir> <x64 build dir> <out dir>}
x64=${2:?}
out=${3:?}

rm -rf "$out"
mkdir -p "$out"
bash "$source_dir/tools/make-dist.sh" "$x86" "$x64" "$out" >"$out/make-dist.out" 2>&1 \
  || { cat "$out/make-dist.out"; echo "FAIL: make-dist failed"; exit 1; }
zip="$out/tevserial-2.3.4.zip"
mkdir "$out/unpacked"
(cd "$out/unpacked" && unzip -q "$zip") || { echo "FAIL: cannot unzip $zip"; exit 1; }

expected="tevserial-2.3.4/CHANGELOG.md
tevserial-2.3.4/HOSTS.md
tevserial-2.3.4/LICENSE.txt
tevserial-2.3.4/README.md
tevserial-2.3.4/cmake/TEVSERIALConfig.cmake
tevserial-2.3.4/cmake/TEVSERIALConfigVersion.cmake
tevserial-2.3.4/cmake/toolchain-mingw-i686.cmake
tevserial-2.3.4/cmake/toolchain-mingw-x86_64.cmake
tevserial-2.3.4/include/tevserial.h"
for arch in x86 x64; do
  for f in TEVSERIAL.dll lib/TEVSERIAL.lib lib/libtevserial.dll.a lib/tevserial.def scale-sim.exe \
           tevserial-monitor.exe; do
    expected+=$'\n'"tevserial-2.3.4/$arch/$f"
  done
done
actual=$(cd "$out/unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
expected=$(LC_ALL=C sort <<<"$expected")
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") | sed 's/^/  /'
  echo "FAIL: the kit does not hold exactly the files listed (< expected, > found)"
  exit 1
fi

# The changelog begins with the version the kit is.
first_entry=$(sed -n 's/^## //p' "$out/unpacked/tevserial-2.3.4/CHANGELOG.md" | head -n 1)
[ "$first_entry" = 2.3.4 ] || { echo "FAIL: the changelog's first entry is \"$first_entry\", not 2.3.4"; exit 1; }

# Each folder holds its own architecture's images.
status=0
for arch in x86 x64; do
  case $arch in x86) format=coff-i386 ;; x64) format=coff-x86-64 ;; esac
  for exe in TEVSERIAL.dll scale-sim.exe tevserial-monitor.exe; do
    llvm-objdump -f "$out/unpacked/tevserial-2.3.4/$arch/$exe" | grep -q "file format $format\$" \
      || { echo "FAIL: $arch/$exe is not a $format image"; status=1; }
  done
done
[ $status -eq 0 ] && echo "PASS: $zip"
exit $status
