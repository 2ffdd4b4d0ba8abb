#!/usr/bin/env bash
# The test command: installs what is missing, builds the Linux build (plain,
# with ASan and UBSan, with TSan) and the 32-bit and 64-bit Windows builds,
# and runs every test layer of each; the Windows tests run under Wine (32-bit
# and 64-bit prefixes), behind the steps after them. Then the PyVISA backend's tests (pytest) against the
# host build, and the gateway's (pytest, pyvisa-py), with rpcbind started
# when none answers. Then four fuzzers side by side, each for a bounded
# time: the transmit language (GPBUS_FUZZ_SECONDS, default 60), the settings
# reader with discovery (GPBUS_SETTINGS_FUZZ_SECONDS, 30), the text
# arguments of the other operations (GPBUS_TEXT_FUZZ_SECONDS, 30) and the
# LAN gateway's RPC decoding (GPBUS_VXI11_FUZZ_SECONDS, 20).
# The stress and fault suites' figures are shown after each build's tests,
# and after the plain build's the parallel-boards ratio (bench/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The Wine prefixes' wineservers (one hosts the simulated bench's kernel
# driver) end with the run, also when a step fails or the run is stopped.
end_wine() {
  for prefix in build/win32/wineprefix build/win32/wineprefix-e2e; do
    if [ -d "$prefix" ]; then tests/win32/wine-driver.sh cleanup "$prefix" || true; fi
  done
  for prefix in build/win64/wineprefix build/win64/wineprefix-e2e; do
    if [ -d "$prefix" ]; then GPBUS_WINEARCH=win64 tests/win32/wine-driver.sh cleanup "$prefix" || true; fi
  done
}
trap end_wine EXIT

jobs=$(nproc)
# Each step's heading says how long the run has taken so far.
stage() { echo "== $* (at ${SECONDS} s)"; }
passed=0
failed=0

# count_ctest PRESET LOG: adds the counts of one ctest run's output to the
# totals, and shows the stress and fault suites' figures.
count_ctest() {
  local preset=$1 log=$2
  grep -h -E '^(stress|faults): ' "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null || true
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)
  if [ -z "$summary" ]; then
    echo "$preset: ctest printed no summary" >&2
    failed=$((failed + 1))
    return
  fi
  local f n
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  n=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((passed + n - f))
  failed=$((failed + f))
}

for preset in host host-asan host-tsan; do
  stage "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  log=build/$preset/ctest.log
  if ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"; then :; fi
  count_ctest "$preset" "$log"
  # A figure, not a pass or fail: boards in parallel through one gpbus-portd.
  if [ "$preset" = host ]; then
    cmake --build --preset host --target parallel_boards_bench >/dev/null
    build/host/bin/parallel_boards_bench build/host/bin/gpbus-portd || true
  fi
done

# The Windows test programs run one at a time under Wine (they share the
# prefix's Windows and system directories), which leaves the other cores
# idle: they run behind the steps that follow, and their output is shown
# when they end. The 64-bit build's run in prefixes of their own, beside
# the 32-bit ones (each prefix's wineserver has its own named objects): its
# build is the one step added in front, its tests go behind with the others.
windows_presets=(win32 win64)
windows_tests=()
for preset in "${windows_presets[@]}"; do
  stage "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" >"build/$preset/ctest.log" 2>&1 &
  windows_tests+=($!)
done

# The gateway's tests (pyvisa-py against gpbus-vxi11d) need the system's
# rpcbind: started here when none answers (it stays, as a system service).
start_rpcbind() {
  if rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then return 0; fi
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" rpcbind -w || true
  rpcinfo -p 127.0.0.1 >/dev/null 2>&1
}

# pytest_step NAME DIR [ENV...]: one pytest run, its counts added to the totals.
pytest_step() {
  local name=$1 dir=$2
  shift 2
  stage "$name"
  local log
  log=$(mktemp)
  if env "$@" /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider "$dir" 2>&1 | tee "$log"; then :; fi
  local summary
  summary=$(grep -E '^=*[[:space:]]*[0-9]+ (passed|failed|skipped|errors?)' "$log" | tail -1 || true)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "$name: pytest printed no summary" >&2
    failed=$((failed + 1))
    return
  fi
  count() { grep -oE "[0-9]+ $1" <<<"$summary" | grep -oE '[0-9]+' || echo 0; }
  passed=$((passed + $(count passed)))
  failed=$((failed + $(count failed) + $(count 'errors?')))
}

# The PyVISA backend's tests, on the host build, with Debian's own
# interpreter: another python3 first on PATH would not see its packages.
stage python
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

# run_fuzzer NAME CORPUS DICT MAX_LEN SECONDS [shm]: runs one libFuzzer
# target (built already) from the given seeds for a bounded time, in the
# background, its exit status left in build/fuzz/NAME.status; with shm it
# runs with a /dev/shm of its own where it can (each of its inputs opens the
# library anew, and the board locks it opens are shared objects of the user).
# The benches keep their state from one input to the next, so the per-input
# leak check would only scan that state again and again. The fuzzers run
# side by side: each is one thread, and the time bound is real time.
fuzzers=()
fuzzer_pids=()
run_fuzzer() {
  local name=$1 seeds=$2 dict=$3 max_len=$4 seconds=$5 shm=${6:-}
  local corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  cp "$seeds"/* "$corpus"/
  local log=build/fuzz/${name}_fuzzer.log
  local run=(build/fuzz/tests/fuzz/${name}_fuzzer "$corpus" -dict="$dict" -max_len="$max_len"
             -max_total_time="$seconds" -timeout=10 -detect_leaks=0 -print_final_stats=1
             -artifact_prefix=build/fuzz/$name-)
  if [ -n "$shm" ] && unshare -m --propagation private true 2>/dev/null; then
    run=(unshare -m --propagation private sh -c 'mount -t tmpfs none /dev/shm && exec "$@"' sh "${run[@]}")
  fi
  ( if "${run[@]}" >"$log" 2>&1; then echo 0; else echo 1; fi >"build/fuzz/$name.status" ) &
  fuzzers+=("$name")
  fuzzer_pids+=($!)
}

# fuzz_results: waits for the fuzzers and counts each as a test.
fuzz_results() {
  wait "${fuzzer_pids[@]}" || true
  local name log
  for name in "${fuzzers[@]}"; do
    stage fuzz "$name"
    log=build/fuzz/${name}_fuzzer.log
    if [ "$(cat "build/fuzz/$name.status" 2>/dev/null)" = 0 ]; then
      passed=$((passed + 1))
      grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
      grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
    else
      tail -40 "$log"
      echo "${name}_fuzzer found a fault; the input is in build/fuzz/" >&2
      failed=$((failed + 1))
    fi
  done
}

# The LAN gateway through pyvisa-py, on the host build, in a /dev/shm of its
# own where it can (the board locks are shared objects of the user).
if start_rpcbind; then
  gateway_run=(pytest_step gateway tests/gateway GPBUS_VXI11D=build/host/bin/gpbus-vxi11d
               GPBUS_PORTD=build/host/bin/gpbus-portd GPBUS_TOOL=build/host/bin/gpbus)
  if unshare -m --propagation private true 2>/dev/null; then
    # pytest_step runs in this shell: the private /dev/shm is the pytest process's.
    gateway_run=(pytest_step gateway tests/gateway unshare -m --propagation private sh -c
                 'mount -t tmpfs none /dev/shm && exec "$@"' sh
                 env GPBUS_VXI11D=build/host/bin/gpbus-vxi11d GPBUS_PORTD=build/host/bin/gpbus-portd
                 GPBUS_TOOL=build/host/bin/gpbus)
  fi
  "${gateway_run[@]}"
else
  echo "gateway: rpcbind does not answer and could not be started" >&2
  failed=$((failed + 1))
fi

stage fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target transmit_fuzzer settings_fuzzer text_args_fuzzer vxi11_fuzzer
rm -f build/fuzz/*.status
run_fuzzer transmit tests/fuzz/corpus tests/fuzz/transmit.dict 512 "${GPBUS_FUZZ_SECONDS:-60}"
run_fuzzer settings tests/fuzz/settings_corpus tests/fuzz/settings.dict 1024 "${GPBUS_SETTINGS_FUZZ_SECONDS:-30}" shm
run_fuzzer text_args tests/fuzz/text_args_corpus tests/fuzz/text_args.dict 512 "${GPBUS_TEXT_FUZZ_SECONDS:-30}"
run_fuzzer vxi11 tests/fuzz/vxi11_corpus tests/fuzz/vxi11.dict 2048 "${GPBUS_VXI11_FUZZ_SECONDS:-20}" shm
fuzz_results

for i in "${!windows_presets[@]}"; do
  preset=${windows_presets[$i]}
  wait "${windows_tests[$i]}" || true
  stage "$preset" tests
  cat "build/$preset/ctest.log"
  count_ctest "$preset" "build/$preset/ctest.log"
done

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
