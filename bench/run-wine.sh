#!/usr/bin/env bash
# Builds the Windows build and prints, under Wine on the simulated bench's
# kernel driver, the time of one ieee488_inp against one bare
# DeviceIoControl of the same request, and their ratio. The driver runs in
# a throw-away prefix (build/win32/wineprefix-bench) whose wineserver ends
# with the script.
#
#   bench/run-wine.sh [CALLS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target wine_inp_bench -j "$(nproc)" >/dev/null
build=$PWD/build/win32
prefix=$build/wineprefix-bench
trap 'tests/win32/wine-driver.sh cleanup "$prefix"' EXIT
tests/win32/wine-driver.sh setup "$prefix" "$build/sim/gpbus-sim.sys" "$build/sim/gpibsim-accepted.dll"
# The library finds no foreign boards here: FD=0 keeps its open short.
printf '[CONFIG]\r\nFD=0\r\n' >"$prefix/drive_c/windows/ZAN488.INI"
(cd "$build/bin" && GPBUS_WINEPREFIX="$prefix" "$OLDPWD/tests/win32/wine-run.sh" wine_inp_bench.exe "$@")
