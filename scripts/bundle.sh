#!/usr/bin/env bash
# Makes the release bundle for Windows users: builds the win32 and win64
# presets and puts into build/bundle/gpbuslib-VERSION-windows/ (and a .zip
# of it beside) both DLLs, stripped, each with its debug symbols beside it
# (gpbuslib.dll and gpbuslib.dll.debug, gpbuslib64.dll and
# gpbuslib64.dll.debug), the import libraries of each (libgpbuslib.dll.a and
# libgpbuslib64.dll.a for MinGW, gpbuslib.lib and gpbuslib64.lib made from
# the .def files for other toolchains), gpbuslib.def and gpbuslib64.def,
# include/gpbuslib.h, a sample ZAN488.INI, gpbus.exe and gpbus64.exe,
# README.txt and example.c, and the simulated bench's kernel drivers
# (simulated-bench/gpbus-sim.sys and gpbus-sim64.sys with their default
# bench and the recipe to install them) for trying the DLLs without
# hardware.
#
#   scripts/bundle.sh [--no-build] [--out DIR] [--win32 BUILD] [--win64 BUILD]
#
# --no-build takes the builds as they are (the test command builds them
# first): the ones named with --win32 and --win64, else both of build/win32
# and build/win64; a bundle of one width alone is made when only one is
# named. --out puts the bundle into DIR in place of build/bundle.
# Prints the bundle's directory on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_first=1
out_dir=$root/build/bundle
win32= win64=
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_first=0 ;;
    --out) out_dir=$(mkdir -p "$2" && cd "$2" && pwd); shift ;;
    --win32) win32=$2; shift ;;
    --win64) win64=$2; shift ;;
    *) echo "usage: scripts/bundle.sh [--no-build] [--out DIR] [--win32 BUILD] [--win64 BUILD]" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$win32$win64" ]; then
  win32=build/win32
  win64=build/win64
fi
if [ "$build_first" = 1 ]; then
  scripts/install-deps.sh
  for preset in win32 win64; do
    cmake --preset $preset >/dev/null
    cmake --build --preset $preset --target gpbuslib gpbus_tool gpbus_sim_driver -j "$(nproc)" >/dev/null
  done
fi

version=$(sed -nE 's/^project\(gpbuslib VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name="gpbuslib-$version-windows"
out="$out_dir/$name"
rm -rf "$out" "$out.zip"
mkdir -p "$out/include" "$out/simulated-bench"

# add_width BUILD TOOLS DLLTOOL_MACHINE SUFFIX: one width's files, SUFFIX
# "" for 32-bit and 64 for 64-bit names.
add_width() {
  local build=$1 tools=$2 machine=$3 suffix=$4
  local dll=gpbuslib$suffix objcopy=$tools-objcopy
  # The DLL without its symbols, and the symbols in a file of their own that
  # debuggers find through the DLL's debug link.
  $objcopy --only-keep-debug "$build/bin/$dll.dll" "$out/$dll.dll.debug"
  $objcopy --strip-all --add-gnu-debuglink="$out/$dll.dll.debug" "$build/bin/$dll.dll" "$out/$dll.dll"
  $objcopy --strip-all "$build/bin/gpbus$suffix.exe" "$out/gpbus$suffix.exe"
  cp "$build/lib$dll.dll.a" "$build/$dll.def" "$out/"
  llvm-dlltool -m "$machine" -d "$out/$dll.def" -l "$out/$dll.lib"
  # The simulated bench: the driver serves \\.\ZanPortDev from the bench
  # file beside it (a meter at 5, a block device at 7, a silent device at 9).
  $objcopy --strip-all "$build/sim/gpbus-sim$suffix.sys" "$out/simulated-bench/gpbus-sim$suffix.sys"
  text_files+=("$dll.def")
}
text_files=(ZAN488.INI README.txt example.c include/gpbuslib.h simulated-bench/README.txt
            simulated-bench/gpbus-sim.bench)
if [ -n "$win32" ]; then add_width "$win32" i686-w64-mingw32 i386 ""; fi
if [ -n "$win64" ]; then add_width "$win64" x86_64-w64-mingw32 i386:x86-64 64; fi

cp include/gpbuslib.h "$out/include/"
cp tools/bundle/ZAN488.INI tools/bundle/README.txt tools/bundle/example.c "$out/"
cp tools/bundle/simulated-bench/README.txt "$out/simulated-bench/"
cp tools/bundle/simulated-bench/gpbus-sim.bench "$out/simulated-bench/"
# Text files with the line ends Windows users expect.
for f in "${text_files[@]}"; do
  sed -i 's/\r*$/\r/' "$out/$f"
done

(cd "$out_dir" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "$out"
