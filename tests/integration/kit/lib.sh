# Shared by the kit's tests: the kit the suite unpacked (TEV_KIT_DIR), this
# architecture's folder in it, and the tools that build hosts for it.
# Needs TEV_KIT_DIR, TEV_ARCH and TEV_MINGW (the MinGW target triplet) besides
# what ../tools/lib.sh needs.
source "$(dirname "${BASH_SOURCE[0]}")/../tools/lib.sh"
: "${TEV_KIT_DIR:?}" "${TEV_ARCH:?}" "${TEV_MINGW:?}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kit=$TEV_KIT_DIR
arch_dir=$kit/$TEV_ARCH
[ -f "$arch_dir/TEVSERIAL.dll" ] || fail "no $TEV_ARCH image in the kit at $kit (kit.pack unpacks it)"

# What a Visual Studio build of each architecture amounts to, played by clang
# and lld-link. /safeseh is Visual Studio's default for x86 and means nothing
# on x64.
case $TEV_ARCH in
  x86) msvc_target=i686-pc-windows-msvc dlltool_machine=i386 link_flags=(/machine:x86 /safeseh) ;;
  x64) msvc_target=x86_64-pc-windows-msvc dlltool_machine=i386:x86-64 link_flags=(/machine:x64) ;;
  *) fail "unknown architecture $TEV_ARCH" ;;
esac

# make_kernel32_lib OUT: an import library of the kernel32 functions that
# msvc_host.c declares (MSVC's own kernel32.lib is not at hand).
make_kernel32_lib() {
  local def="$work/kernel32-$TEV_ARCH.def"
  if [ "$TEV_ARCH" = x86 ]; then cp "$here/kernel32.def" "$def"; else sed 's/@[0-9]*$//' "$here/kernel32.def" >"$def"; fi
  llvm-dlltool -m "$dlltool_machine" -k -d "$def" -l "$1" >"$work/kernel32-lib.out" 2>&1 \
    || fail "llvm-dlltool made no kernel32 import library"
}

# host_example SOURCE: the first C block of the kit's HOSTS.md, the complete example.
host_example() {
  awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$kit/HOSTS.md" >"$1"
  grep -q 'int main' "$1" || fail "HOSTS.md holds no complete example"
}

# imported_names EXE: the functions EXE imports from TEVSERIAL.dll, one a line.
imported_names() {
  "$TEV_MINGW-objdump" -p "$1" | awk '
    /^\tDLL Name: / { dll = toupper($3); next }
    dll != "" && /^[[:space:]]*$/ { dll = ""; next }
    dll == "TEVSERIAL.DLL" && /^\t[0-9a-f]+\t/ { print $NF }' | sort
}

# check_imports EXE: EXE is an image of this architecture and imports every
# function of TEVSERIAL.dll's .def by its exported name.
check_imports() {
  local format=pei-i386
  [ "$TEV_ARCH" = x64 ] && format=pei-x86-64
  "$TEV_MINGW-objdump" -f "$1" | grep -q "file format $format" || fail "$(basename "$1") is not $format"
  local want
  want=$(sed -n -E 's/^[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*@[0-9]+.*/\1/p' "$TEV_SOURCE_DIR/src/interface/tevserial.def" | sort)
  [ "$(imported_names "$1")" = "$want" ] \
    || fail "$(basename "$1") does not import every export by name: $(imported_names "$1" | tr '\n' ' ')"
}

# run_host DIR EXE ARGS...: runs a host in DIR (where its DLL is), output in $work/EXE.out.
run_host() {
  local dir=$1 exe=$2
  shift 2
  (cd "$dir" && "$wine_run" "./$exe" "$@" </dev/null >"$work/${exe%.exe}.out" 2>&1) \
    || fail "$exe $* failed with status $?"
  unix_text "$work/${exe%.exe}.out"
}
