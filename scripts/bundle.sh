#!/usr/bin/env bash
# Makes the release bundle for Windows users: builds the win32 preset and
# puts into build/bundle/gpbuslib-VERSION-win32/ (and a .zip of it beside)
# the stripped gpbuslib.dll with its debug symbols in gpbuslib.dll.debug,
# the import libraries (libgpbuslib.dll.a for MinGW, gpbuslib.lib made from
# the .def for other toolchains), gpbuslib.def, include/gpbuslib.h, a sample
# ZAN488.INI, gpbus.exe, README.txt and example.c, and the simulated bench's
# kernel driver (simulated-bench/gpbus-sim.sys with its default bench and the
# recipe to install it) for trying the DLL without hardware.
#
#   scripts/bundle.sh [--no-build [BUILD]]
#
# --no-build takes the win32 build in BUILD (default build/win32) as it is
# (the test command builds it first).
# Prints the bundle's directory on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/win32
if [ "${1:-}" = "--no-build" ]; then
  build=${2:-$build}
else
  scripts/install-deps.sh
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 --target gpbuslib gpbus_tool gpbus_sim_driver -j "$(nproc)" >/dev/null
fi

version=$(sed -nE 's/^project\(gpbuslib VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name="gpbuslib-$version-win32"
out="$root/build/bundle/$name"
rm -rf "$out" "$out.zip"
mkdir -p "$out/include" "$out/simulated-bench"

objcopy=i686-w64-mingw32-objcopy
# The DLL without its symbols, and the symbols in a file of their own that
# debuggers find through the DLL's debug link.
$objcopy --only-keep-debug "$build/bin/gpbuslib.dll" "$out/gpbuslib.dll.debug"
$objcopy --strip-all --add-gnu-debuglink="$out/gpbuslib.dll.debug" "$build/bin/gpbuslib.dll" "$out/gpbuslib.dll"
$objcopy --strip-all "$build/bin/gpbus.exe" "$out/gpbus.exe"

cp "$build/libgpbuslib.dll.a" "$build/gpbuslib.def" "$out/"
llvm-dlltool -m i386 -d "$out/gpbuslib.def" -l "$out/gpbuslib.lib"
cp include/gpbuslib.h "$out/include/"
cp tools/bundle/ZAN488.INI tools/bundle/README.txt tools/bundle/example.c "$out/"
# The simulated bench: the driver serves \\.\ZanPortDev from the bench file
# beside it (a meter at 5, a block device at 7, a silent device at 9).
$objcopy --strip-all "$build/sim/gpbus-sim.sys" "$out/simulated-bench/gpbus-sim.sys"
cp tools/bundle/simulated-bench/README.txt "$out/simulated-bench/"
cp tools/bundle/simulated-bench/gpbus-sim.bench "$out/simulated-bench/"
# Text files with the line ends Windows users expect.
for f in ZAN488.INI README.txt example.c include/gpbuslib.h gpbuslib.def simulated-bench/README.txt \
         simulated-bench/gpbus-sim.bench; do
  sed -i 's/\r*$/\r/' "$out/$f"
done

(cd "$root/build/bundle" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "$out"
