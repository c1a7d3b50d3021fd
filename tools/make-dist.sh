#!/usr/bin/env bash
# The host developer's kit: the DLL, its header, .def and import libraries for
# MinGW and MSVC, the monitor, the scale simulator and HOSTS.md, in one zip.
# Usage: tools/make-dist.sh <build dir> [output dir (default: dist)]
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 <build dir> [output dir]}" && pwd)
out_dir=${2:-$source_dir/dist}
version=2.3.4
name=tevserial-$version
dlltool=${DLLTOOL:-i686-w64-mingw32-dlltool}
nm=${NM:-i686-w64-mingw32-nm}
def="$source_dir/src/interface/tevserial.def"

for f in "$build/bin/TEVSERIAL.dll" "$build/bin/tevserial-monitor.exe" "$build/bin/scale-sim.exe" \
         "$source_dir/include/tevserial.h" "$def" "$source_dir/HOSTS.md"; do
  [ -f "$f" ] || { echo "make-dist: $f is missing (build first)" >&2; exit 1; }
done

stage=$(mktemp -d "${TMPDIR:-/tmp}/tevserial-dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT
kit="$stage/$name"
mkdir -p "$kit/include" "$kit/lib"

cp "$build/bin/TEVSERIAL.dll" "$build/bin/tevserial-monitor.exe" "$build/bin/scale-sim.exe" "$kit/"
cp "$source_dir/HOSTS.md" "$kit/"
cp "$source_dir/include/tevserial.h" "$kit/include/"
cp "$def" "$kit/lib/tevserial.def"

# An import library needs only the names the DLL exports. The .def line
# "SetSerialList = RunCommand" names the internal function behind an export;
# left in, a linker could bind the import to the internal name, which the DLL
# does not export. So the libraries are made from the export names alone.
import_def="$stage/imports.def"
sed -E 's/^([[:space:]]*[A-Za-z_][A-Za-z0-9_]*)[[:space:]]*=[[:space:]]*[A-Za-z_][A-Za-z0-9_]*/\1/' \
  "$def" >"$import_def"

# MinGW links libtevserial.dll.a (-ltevserial); MSVC links TEVSERIAL.lib. Both
# are archives of COFF import objects; 32-bit C names carry a leading underscore.
(cd "$stage" && "$dlltool" -m i386 -d "$import_def" -D TEVSERIAL.dll -l "$kit/lib/libtevserial.dll.a")
(cd "$stage" && "$dlltool" -m i386 -d "$import_def" -D TEVSERIAL.dll -l "$kit/lib/TEVSERIAL.lib")

# Every export of the .def must be importable by its own name from both.
exports=$(sed -n -E 's/^[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*@[0-9]+.*/\1/p' "$def")
for lib in "$kit/lib/libtevserial.dll.a" "$kit/lib/TEVSERIAL.lib"; do
  symbols=$("$nm" "$lib")
  for e in $exports; do
    grep -q " I __imp__$e\$" <<<"$symbols" || { echo "make-dist: $lib lacks $e" >&2; exit 1; }
  done
done

mkdir -p "$out_dir"
zip_path="$(cd "$out_dir" && pwd)/$name.zip"
rm -f "$zip_path"
(cd "$stage" && zip -q -r -X "$zip_path" "$name")
echo "$zip_path"
(cd "$stage" && find "$name" -type f | sort | sed 's/^/  /')
