#!/bin/sh
# bundle-example.sh BUILD WORK: makes the release bundle of the win32 build
# BUILD (scripts/bundle.sh --no-build) and checks it as a Windows user gets
# it: the DLL stripped, with
# its version resource and a debug link to the symbols beside it; then
# builds example.c against the bundle alone, once with libgpbuslib.dll.a
# and once with gpbuslib.lib, and runs both under Wine (GPBUS_WINEPREFIX)
# beside the bundle's DLL, where each asks the meter at 5 for its identity
# through both conventions; then runs the bundle's Wine recipe as printed
# (bundle-recipe.sh).
set -eu
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "bundle-example.sh: $*" >&2
  exit 1
}
made=$("$here/../../scripts/bundle.sh" --no-build "$build") || fail "scripts/bundle.sh failed"
bundle=$(printf '%s\n' "$made" | tail -1)
echo "bundle: $bundle"
for f in gpbuslib.dll gpbuslib.dll.debug libgpbuslib.dll.a gpbuslib.lib gpbuslib.def include/gpbuslib.h \
         ZAN488.INI README.txt example.c gpbus.exe simulated-bench/gpbus-sim.sys simulated-bench/README.txt \
         simulated-bench/gpbus-sim.bench; do
  [ -s "$bundle/$f" ] || fail "the bundle has no $f"
done
objdump=i686-w64-mingw32-objdump
size=$(wc -c <"$bundle/gpbuslib.dll")
[ "$size" -lt 600000 ] || fail "gpbuslib.dll is $size bytes: not stripped"
sections=$($objdump -h "$bundle/gpbuslib.dll")
echo "$sections" | grep -q '\.gnu_debuglink' || fail "gpbuslib.dll has no debug link"
echo "$sections" | grep -q '\.rsrc' || fail "gpbuslib.dll has no version resource"
echo "$sections" | grep -q '\.debug_info' && fail "gpbuslib.dll still has its debug information"
$objdump -h "$bundle/gpbuslib.dll.debug" | grep -q '\.debug_info' || fail "gpbuslib.dll.debug has no debug information"
echo "gpbuslib.dll: $size bytes stripped; symbols in gpbuslib.dll.debug ($(wc -c <"$bundle/gpbuslib.dll.debug") bytes)"

rm -rf "$work"
mkdir -p "$work"
cp "$bundle/gpbuslib.dll" "$work/"
cc=i686-w64-mingw32-gcc
$cc -Wall -Wextra -Werror -o "$work/example-mingw.exe" "$bundle/example.c" -I"$bundle/include" -L"$bundle" -lgpbuslib
$cc -Wall -Wextra -Werror -o "$work/example-lib.exe" "$bundle/example.c" -I"$bundle/include" "$bundle/gpbuslib.lib"
# On the driver's bench the meter at 5 answers both queries.
for program in example-mingw example-lib; do
  echo "== $program"
  out=$(cd "$work" && "$here/wine-run.sh" "$program.exe") || fail "$program failed: $out"
  printf '%s\n' "$out"
  [ "$(printf '%s\n' "$out" | grep -c '"GPBUS SIM,DMM 100,SIM05,1.0" (27 bytes)')" -eq 2 ] ||
    fail "$program did not print the meter's answer twice"
done
# The bundle's own recipe for trying it under Wine, as printed, in a prefix of its own.
"$here/bundle-recipe.sh" "$bundle" "$work/recipe"
