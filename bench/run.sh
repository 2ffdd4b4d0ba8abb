#!/usr/bin/env bash
# Builds the Linux build and prints the benchmark figures: the time of a
# register access through the library against the bare port-driver round
# trip (in-process, and through gpbus-portd on the request channel and on
# the socket), the median register access through gpbus-portd each way,
# the instructions one ieee488_inp takes, counted by callgrind, and one
# query (send, then enter): its port-driver requests against the count of
# its steps and its time against the bare round trips of those requests,
# and through gpbus-portd on the channel against the socket; then 64 KiB
# blocks on the plain and FIFO boards, and through the extended board's
# engines; then queries by 4 threads on 4 boards against 1 thread on 1
# board, each way; then one PyVISA query on the gpbus backend against the
# same query through the C calls (their port-driver requests, and the ratio
# with its goal); last, the LAN gateway, each figure a ratio with its goal:
# a query through gpbus-vxi11d against the same made locally, a 100 kB
# block read with the termination character LF against the same without
# it, and 1 MiB blocks each way against the same moved locally (all on one
# processor: bench/gateway_bench.cpp says why). It ends with every figure
# that has a goal, beside its goal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --host
cmake --preset host >/dev/null
cmake --build --preset host --target register_access_bench query_bench block_transfer_bench extended_block_bench parallel_boards_bench gpbus-portd >/dev/null
gateway=0
if cmake --build --preset host --target gateway_bench gpbus_vxi11d >/dev/null 2>&1; then gateway=1; fi
bin=build/host/bin
log=$(mktemp)
trap 'rm -f "$log"' EXIT
figures() {
"$bin/register_access_bench" "$bin/gpbus-portd"

if command -v valgrind >/dev/null; then
  out=$(mktemp)
  for n in 1000 11000; do
    valgrind --tool=callgrind --callgrind-out-file="$out.$n" --toggle-collect=ieee488_inp \
      "$bin/register_access_bench" --count-only "$n" >/dev/null 2>&1
  done
  total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }
  a=$(total "$out.1000")
  b=$(total "$out.11000")
  echo "instructions per ieee488_inp (callgrind, constant in-process device): $(( (b - a) / 10000 )) (goal <= 340)"
  rm -f "$out" "$out".*
else
  echo "valgrind not found: no instruction count"
fi

"$bin/query_bench" "$bin/gpbus-portd"
"$bin/block_transfer_bench" "$bin/gpbus-portd"
"$bin/extended_block_bench" "$bin/gpbus-portd"
"$bin/parallel_boards_bench" "$bin/gpbus-portd"
if /usr/bin/python3 -c "import pyvisa" 2>/dev/null; then
  GPBUS_PORTD="$bin/gpbus-portd" /usr/bin/python3 bench/pyvisa_query_bench.py
else
  echo "Debian's python3-pyvisa not installed: no PyVISA query figure"
fi
if [ "$gateway" -eq 1 ]; then
  "$bin/gateway_bench" "$bin/gpbus-portd" "$bin/gpbus-vxi11d" bench/gateway.bench
else
  echo "gpbus-vxi11d not built (rpcgen, libtirpc-dev): no gateway figures"
fi
}
figures 2>&1 | tee "$log"
echo
echo "figures against their goals:"
grep -E 'goal' "$log" | sed 's/^ */  /'
