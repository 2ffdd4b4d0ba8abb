#!/bin/sh
# bundle-recipe.sh BUNDLE WORK: runs the recipe of the bundle's
# simulated-bench/README.txt as printed (its indented lines from the export
# to wineserver -k), from that folder, with a home of its own under WORK
# (the recipe's prefix is $HOME/.wine-gpbus): a fresh 32-bit prefix, the
# driver installed and started, the query answered.
set -eu
bundle=$1
work=$2
fail() {
  echo "bundle-recipe.sh: $*" >&2
  exit 1
}
rm -rf "$work"
mkdir -p "$work/home"
readme="$bundle/simulated-bench/README.txt"
# The bundle's texts have Windows line ends.
tr -d '\r' <"$readme" | awk '/^  export WINEARCH=/ {on = 1} on && /^$/ {exit} on {sub(/^  /, ""); print}' \
  >"$work/recipe.sh"
grep -q '^wineserver -k' "$work/recipe.sh" || fail "no recipe in $readme"
# Whatever happens, the recipe's wineserver ends with the test.
trap 'HOME="$work/home" WINEPREFIX="$work/home/.wine-gpbus" wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
# Into a file, not a pipe: the wineserver the recipe leaves running until
# its last step must hold no pipe the test waits on.
if ! (cd "$bundle/simulated-bench" && HOME="$work/home" WINEDEBUG=-all sh -e "$work/recipe.sh" </dev/null \
      >"$work/out" 2>&1); then
  fail "the recipe failed: $(cat "$work/out")"
fi
out=$(tr -d '\r' <"$work/out")
printf '%s\n' "$out" | grep -qx '"GPBUS SIM,DMM 100,SIM05,1.0\\n" (28 bytes, ended by end-of-string \\n)' ||
  fail "the recipe's query did not print the meter's answer: $out"
printf '%s\n' "$out" | grep -qx 'status 0x20 (END)' || fail "the recipe's query: $out"
echo "the bundle's Wine recipe works as printed"
