#!/usr/bin/env bash
# Installs the Debian packages the build and the test rig need, and the Windows
# Node.js runtimes of the JavaScript binding's tests; does nothing when all are present.
set -euo pipefail

packages=(
  cmake make
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  googletest
  wine wine32:i386 wine64
  clang lld llvm
  socat zip
  ser2net
  gcc gcc-multilib libc6-dev
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The JavaScript binding's tests run Node.js's Windows builds under Wine, with
# the FFI package koffi and its prebuilt Windows parts, all from the npm
# registry. npm pack fetches a package's files without running its install
# scripts (koffi's would build for Linux) and without the os/cpu checks that
# refuse Windows packages here. Each architecture gets a node_modules folder of
# its own, made again only when the pinned versions change.
js_runtime="$(cd "$(dirname "$0")" && pwd)/js-runtime"
node_version=22.23.2
koffi_version=3.3.4
js_stamp="node $node_version, koffi $koffi_version"
if [ "$(cat "$js_runtime/versions" 2>/dev/null)" != "$js_stamp" ]; then
  if ! command -v npm >/dev/null; then
    echo "installing: npm"
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
  fi
  echo "installing: node.exe $node_version (x86, x64) and koffi $koffi_version into $js_runtime"
  rm -rf "$js_runtime"
  tarballs="$js_runtime/tarballs"
  mkdir -p "$tarballs"
  # The image's folder name, then Node.js's name for the architecture.
  for arch in x86:ia32 x64:x64; do
    cpu=${arch#*:} arch=${arch%%:*}
    (cd "$tarballs" && npm pack --silent "node-win-$arch@$node_version" "koffi@$koffi_version" \
      "@koromix/koffi-win32-$cpu@$koffi_version" >/dev/null)
    modules="$js_runtime/$arch/node_modules"
    for package in "node-win-$arch:node-win-$arch-$node_version" "koffi:koffi-$koffi_version" \
                   "@koromix/koffi-win32-$cpu:koromix-koffi-win32-$cpu-$koffi_version"; do
      mkdir -p "$modules/${package%%:*}"
      tar -xzf "$tarballs/${package#*:}.tgz" -C "$modules/${package%%:*}" --strip-components=1
    done
  done
  rm -rf "$tarballs"
  echo "$js_stamp" >"$js_runtime/versions"
fi
