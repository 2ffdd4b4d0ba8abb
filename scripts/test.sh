#!/usr/bin/env bash
# The test command: installs what is missing, builds the Linux build (plain,
# with ASan and UBSan, with TSan) and the 32-bit Windows build, and runs
# every test layer of each; the Windows tests run under Wine; then the PyVISA
# backend's tests (pytest) against the host build. Then it fuzzes
# the transmit language for a bounded time (GPBUS_FUZZ_SECONDS, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The Wine prefixes' wineservers (one hosts the simulated bench's kernel
# driver) end with the run, also when a step fails or the run is stopped.
end_wine() {
  for prefix in build/win32/wineprefix build/win32/wineprefix-e2e; do
    if [ -d "$prefix" ]; then tests/win32/wine-driver.sh cleanup "$prefix" || true; fi
  done
}
trap end_wine EXIT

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

# The PyVISA backend's tests, on the host build, with Debian's own
# interpreter: another python3 first on PATH would not see its packages.
echo "== python"
log=$(mktemp)
if /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider python/tests 2>&1 | tee "$log"; then :; fi
summary=$(grep -E '^=*[[:space:]]*[0-9]+ (passed|failed|skipped|errors?)' "$log" | tail -1 || true)
rm -f "$log"
if [ -z "$summary" ]; then
  echo "python: pytest printed no summary" >&2
  failed=$((failed + 1))
else
  count() { grep -oE "[0-9]+ $1" <<<"$summary" | grep -oE '[0-9]+' || echo 0; }
  passed=$((passed + $(count passed)))
  failed=$((failed + $(count failed) + $(count 'errors?')))
fi

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target transmit_fuzzer -j "$jobs"
corpus=build/fuzz/corpus/transmit
mkdir -p "$corpus"
cp tests/fuzz/corpus/* "$corpus"/
log=build/fuzz/transmit_fuzzer.log
# The bench keeps its state from one input to the next, so the per-input
# leak check would only scan that state again and again.
if build/fuzz/tests/fuzz/transmit_fuzzer "$corpus" -dict=tests/fuzz/transmit.dict -max_len=512 \
     -max_total_time="${GPBUS_FUZZ_SECONDS:-60}" -timeout=10 -detect_leaks=0 -print_final_stats=1 -artifact_prefix=build/fuzz/ >"$log" 2>&1; then
  passed=$((passed + 1))
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
else
  tail -40 "$log"
  echo "transmit_fuzzer found a fault; the input is in build/fuzz/" >&2
  failed=$((failed + 1))
fi

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
