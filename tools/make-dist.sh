#!/usr/bin/env bash
# The host developer's kit in one zip: the header, the CMake package, and for
# each architecture (x86, x64) the DLL, the monitor, the scale simulator and
# the import libraries for MinGW and MSVC, with HOSTS.md, the kit's README,
# licence and changelog, the MinGW toolchain files for hosts, the JavaScript
# binding (js/, also as an npm package with both images) and the script that
# makes virtual COM ports for Wine (tools/wine-port.sh). The images are
# shipped without their DWARF sections, which go into a .debug file beside
# each, named in the image's .gnu_debuglink so gdb and addr2line find it.
# Usage: tools/make-dist.sh <x86 build dir> <x64 build dir> [output dir (default: dist)]
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: $0 <x86 build dir> <x64 build dir> [output dir]"
build_x86=$(cd "${1:?$usage}" && pwd)
build_x64=$(cd "${2:?$usage}" && pwd)
out_dir=${3:-$source_dir/dist}
version=2.3.4
name=tevserial-$version
def="$source_dir/src/interface/tevserial.def"
package="$build_x86/package"

kit_docs=("$source_dir/kit/README.md" "$source_dir/kit/LICENSE.txt" "$source_dir/kit/CHANGELOG.md")
toolchains=("$source_dir/cmake/toolchain-mingw-i686.cmake" "$source_dir/cmake/toolchain-mingw-x86_64.cmake")
js_files=(package.json tevserial.js tevserial.d.ts README.md)
for f in "$source_dir/include/tevserial.h" "$def" "$source_dir/HOSTS.md" "${kit_docs[@]}" "${toolchains[@]}" \
         "$source_dir/tools/wine-port.sh" \
         "${js_files[@]/#/$source_dir/js/}" \
         "$package/TEVSERIALConfig.cmake" "$package/TEVSERIALConfigVersion.cmake"; do
  [ -f "$f" ] || { echo "make-dist: $f is missing (build first)" >&2; exit 1; }
done
for build in "$build_x86" "$build_x64"; do
  for f in TEVSERIAL.dll tevserial-monitor.exe scale-sim.exe; do
    [ -f "$build/bin/$f" ] || { echo "make-dist: $build/bin/$f is missing (build first)" >&2; exit 1; }
  done
done

stage=$(mktemp -d "${TMPDIR:-/tmp}/tevserial-dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT
kit="$stage/$name"
mkdir -p "$kit/include" "$kit/cmake" "$kit/js" "$kit/tools"
cp "$source_dir/HOSTS.md" "${kit_docs[@]}" "$kit/"
cp "$source_dir/tools/wine-port.sh" "$kit/tools/"
cp "${toolchains[@]}" "$kit/cmake/"
cp "${js_files[@]/#/$source_dir/js/}" "$kit/js/"
cp "$source_dir/include/tevserial.h" "$kit/include/"
cp "$package/TEVSERIALConfig.cmake" "$package/TEVSERIALConfigVersion.cmake" "$kit/cmake/"

# An import library needs only the names the DLL exports. The .def line
# "SetSerialList = RunCommand" names the internal function behind an export;
# left in, a linker could bind the import to the internal name, which the DLL
# does not export. So the libraries are made from the export names alone.
import_def="$stage/tevserial.def"
{
  echo "; The exports of TEVSERIAL.dll and their ordinals, for making an import library."
  echo "; SetSerialList (20) and RunCommand (13) are one function."
  sed -E 's/^([[:space:]]*[A-Za-z_][A-Za-z0-9_]*)[[:space:]]*=[[:space:]]*[A-Za-z_][A-Za-z0-9_]*/\1/' "$def"
} >"$import_def"
exports=$(sed -n -E 's/^[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*@[0-9]+.*/\1/p' "$def")

# arch build_dir gnu_prefix dlltool_machine symbol_prefix
pack_arch() {
  local arch=$1 build=$2 gnu=$3 machine=$4 underscore=$5
  local dir="$kit/$arch"
  mkdir -p "$dir/lib"
  # The debug file first, then the image without it, linked to it by name
  # and CRC: the link must be made where the debug file is.
  local image
  for image in TEVSERIAL.dll tevserial-monitor.exe scale-sim.exe; do
    "$gnu-objcopy" --only-keep-debug "$build/bin/$image" "$dir/$image.debug"
    (cd "$dir" && "$gnu-objcopy" --strip-debug --add-gnu-debuglink="$image.debug" "$build/bin/$image" "$image")
  done
  cp "$import_def" "$dir/lib/tevserial.def"
  # MinGW links libtevserial.dll.a, made by GNU dlltool as MinGW's own are.
  # MSVC links TEVSERIAL.lib in the short import format that MSVC's tools
  # write: GNU dlltool's import objects lack the SAFESEH marker, and link.exe
  # /SAFESEH, the default of x86 projects, refuses them.
  (cd "$stage" && "$gnu-dlltool" -m "$machine" -d "$import_def" -D TEVSERIAL.dll \
    -l "$dir/lib/libtevserial.dll.a")
  (cd "$stage" && llvm-dlltool -m "$machine" -d "$import_def" -D TEVSERIAL.dll \
    -l "$dir/lib/TEVSERIAL.lib")
  # Every export must be importable by its own name from both. 32-bit C
  # names carry a leading underscore in an import library, 64-bit ones none.
  local lib symbols e
  for lib in "$dir/lib/libtevserial.dll.a" "$dir/lib/TEVSERIAL.lib"; do
    symbols=$(llvm-nm "$lib" 2>/dev/null)
    for e in $exports; do
      grep -Eq " [A-Z] __imp_$underscore$e\$" <<<"$symbols" || { echo "make-dist: $lib lacks $e" >&2; exit 1; }
    done
  done
}
pack_arch x86 "$build_x86" i686-w64-mingw32 i386 _
pack_arch x64 "$build_x64" x86_64-w64-mingw32 i386:x86-64 ""

# The npm package: the binding and both images in one folder, koffi as its
# dependency (npm pack runs no scripts of this package and checks no os/cpu).
npm_stage="$stage/npm"
mkdir -p "$npm_stage/x86" "$npm_stage/x64"
cp "${js_files[@]/#/$source_dir/js/}" "$npm_stage/"
cp "$kit/x86/TEVSERIAL.dll" "$npm_stage/x86/"
cp "$kit/x64/TEVSERIAL.dll" "$npm_stage/x64/"
(cd "$npm_stage" && npm pack --silent --pack-destination "$kit/js" >"$stage/npm-pack.out" 2>&1) \
  || { cat "$stage/npm-pack.out" >&2; echo "make-dist: npm pack failed" >&2; exit 1; }
[ -f "$kit/js/$name.tgz" ] || { echo "make-dist: npm pack made no $name.tgz" >&2; exit 1; }

mkdir -p "$out_dir"
cp "$kit/js/$name.tgz" "$out_dir/"
zip_path="$(cd "$out_dir" && pwd)/$name.zip"
rm -f "$zip_path"
(cd "$stage" && zip -q -r -X "$zip_path" "$name")
echo "$zip_path"
echo "$(cd "$out_dir" && pwd)/$name.tgz"
(cd "$stage" && find "$name" -type f | sort | sed 's/^/  /')
