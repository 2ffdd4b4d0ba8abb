#!/bin/sh
# bundle-example.sh BUILD WORK [win64]: makes the release bundle's half of
# the Windows build BUILD (scripts/bundle.sh --no-build, into WORK; the
# 64-bit half with win64) and checks it as a Windows user gets it: the DLL
# stripped, with its version resource and a debug link to the symbols
# beside it; then builds example.c against the bundle alone, once with the
# MinGW import library and once with the .lib, and runs both under Wine
# (GPBUS_WINEPREFIX) beside the bundle's DLL, where each asks the meter at 5
# for its identity: through both conventions from the 32-bit DLL, through
# its one convention from the 64-bit DLL; then, for the 32-bit half, runs
# the bundle's Wine recipe as printed (bundle-recipe.sh).
set -eu
build=$1
work=$2
width=${3:-win32}
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "bundle-example.sh: $*" >&2
  exit 1
}
if [ "$width" = win64 ]; then
  suffix=64 tools=x86_64-w64-mingw32 answers=1 format=pei-x86-64
else
  suffix= tools=i686-w64-mingw32 answers=2 format=pei-i386
fi
dll=gpbuslib$suffix
rm -rf "$work"
mkdir -p "$work"
made=$("$here/../../scripts/bundle.sh" --no-build --out "$work/bundle" "--$width" "$build") ||
  fail "scripts/bundle.sh failed"
bundle=$(printf '%s\n' "$made" | tail -1)
echo "bundle: $bundle"
for f in $dll.dll $dll.dll.debug lib$dll.dll.a $dll.lib $dll.def include/gpbuslib.h \
         ZAN488.INI README.txt example.c gpbus$suffix.exe simulated-bench/gpbus-sim$suffix.sys \
         simulated-bench/README.txt simulated-bench/gpbus-sim.bench; do
  [ -s "$bundle/$f" ] || fail "the bundle has no $f"
done
objdump=$tools-objdump
size=$(wc -c <"$bundle/$dll.dll")
[ "$size" -lt 600000 ] || fail "$dll.dll is $size bytes: not stripped"
sections=$($objdump -h "$bundle/$dll.dll")
echo "$sections" | grep -q "file format $format" || fail "$dll.dll is not $format"
echo "$sections" | grep -q '\.gnu_debuglink' || fail "$dll.dll has no debug link"
echo "$sections" | grep -q '\.rsrc' || fail "$dll.dll has no version resource"
echo "$sections" | grep -q '\.debug_info' && fail "$dll.dll still has its debug information"
$objdump -h "$bundle/$dll.dll.debug" | grep -q '\.debug_info' || fail "$dll.dll.debug has no debug information"
echo "$dll.dll: $size bytes stripped; symbols in $dll.dll.debug ($(wc -c <"$bundle/$dll.dll.debug") bytes)"

cp "$bundle/$dll.dll" "$work/"
cc=$tools-gcc
$cc -Wall -Wextra -Werror -o "$work/example-mingw.exe" "$bundle/example.c" -I"$bundle/include" -L"$bundle" -l$dll
$cc -Wall -Wextra -Werror -o "$work/example-lib.exe" "$bundle/example.c" -I"$bundle/include" "$bundle/$dll.lib"
# On the driver's bench the meter at 5 answers each query.
for program in example-mingw example-lib; do
  echo "== $program"
  out=$(cd "$work" && "$here/wine-run.sh" "$program.exe") || fail "$program failed: $out"
  printf '%s\n' "$out"
  [ "$(printf '%s\n' "$out" | grep -c '"GPBUS SIM,DMM 100,SIM05,1.0" (27 bytes)')" -eq "$answers" ] ||
    fail "$program did not print the meter's answer $answers time(s)"
done
# The bundle's own recipe for trying it under Wine, as printed, in a prefix of its own.
if [ "$width" = win32 ]; then "$here/bundle-recipe.sh" "$bundle" "$work/recipe"; fi
