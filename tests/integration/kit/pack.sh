#!/usr/bin/env bash
# The kit as make dist packs it, from the suite's two build trees, unpacked
# for the kit's tests into OUT/unpacked; checks that the zip holds what a host
# developer is told it holds, and nothing else, and that its images carry no
# DWARF sections but name a debug file beside them that matches them and that
# addr2line reads through the image.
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
tevserial-2.3.4/include/tevserial.h
tevserial-2.3.4/js/README.md
tevserial-2.3.4/js/package.json
tevserial-2.3.4/js/tevserial-2.3.4.tgz
tevserial-2.3.4/js/tevserial.d.ts
tevserial-2.3.4/js/tevserial.js
tevserial-2.3.4/tools/wine-port.sh"
for arch in x86 x64; do
  for f in TEVSERIAL.dll TEVSERIAL.dll.debug lib/TEVSERIAL.lib lib/libtevserial.dll.a lib/tevserial.def \
           scale-sim.exe scale-sim.exe.debug tevserial-monitor.exe tevserial-monitor.exe.debug; do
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
# The images without DWARF, each naming its debug file with the file's CRC
# (what gdb checks before it takes a debug file); the DLL's debug file gives
# an export's source line through the image alone.
for arch in x86 x64; do
  case $arch in x86) gnu=i686-w64-mingw32 ;; x64) gnu=x86_64-w64-mingw32 ;; esac
  dir="$out/unpacked/tevserial-2.3.4/$arch"
  for exe in TEVSERIAL.dll scale-sim.exe tevserial-monitor.exe; do
    if "$gnu-objdump" -h "$dir/$exe" | grep -q ' \.debug_'; then
      echo "FAIL: $arch/$exe carries DWARF sections"; status=1
    fi
    "$gnu-objdump" -h "$dir/$exe.debug" | grep -q ' \.debug_info ' \
      || { echo "FAIL: $arch/$exe.debug holds no .debug_info"; status=1; }
    rm -f "$out/debuglink"
    "$gnu-objcopy" --dump-section .gnu_debuglink="$out/debuglink" "$dir/$exe" "$out/objcopy.out" 2>/dev/null || true
    link=$(od -An -v -tx1 "$out/debuglink" 2>/dev/null | tr -d ' \n')
    named=$(python3 -c 'import sys, zlib
link = bytes.fromhex(sys.argv[1]); name = link.split(b"\0")[0].decode()
crc = int.from_bytes(link[-4:], "little")
print(name if crc == zlib.crc32(open(sys.argv[2], "rb").read()) else "CRC mismatch")' "$link" "$dir/$exe.debug" 2>&1)
    [ "$named" = "$exe.debug" ] || { echo "FAIL: $arch/$exe does not link to $exe.debug: $named"; status=1; }
  done
  address=$("$gnu-nm" "$dir/TEVSERIAL.dll.debug" | awk '$2 == "T" && ($3 == "GetSerialCount" || $3 == "_GetSerialCount") { print $1 }')
  line=$("$gnu-addr2line" -e "$dir/TEVSERIAL.dll" "0x$address")
  [[ "$line" == */src/interface/*.cpp:[0-9]* ]] \
    || { echo "FAIL: addr2line read no source line of GetSerialCount through $arch/TEVSERIAL.dll: $line"; status=1; }
done
rm -f "$out/debuglink" "$out/objcopy.out"
[ $status -eq 0 ] && echo "PASS: $zip"
exit $status
