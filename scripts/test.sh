#!/usr/bin/env bash
# The test command: installs what is missing, builds the Linux build (plain,
# with ASan and UBSan, with TSan) and the 32-bit Windows build, and runs
# every test layer of each; the Windows tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
passed=0
failed=0
for preset in host host-asan host-tsan win32; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  log=$(mktemp)
  if ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"; then :; fi
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "$preset: ctest printed no summary" >&2
    failed=$((failed + 1))
    continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  n=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((passed + n - f))
  failed=$((failed + f))
done

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
