#!/usr/bin/env bash
# The bus capture read back by sigrok's IEEE-488 decoder: for each run of
# gpbus, the bytes sigrok decodes from the --vcd file (commands and data,
# ATN and EOI with them) and the addresses it names are those of the
# tool's text trace of the same run.
#
#   vcd_sigrok_test.sh GPBUS BENCHES_DIR
set -euo pipefail
gpbus=$1
benches=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

channels=dav=DAV:nrfd=NRFD:ndac=NDAC:eoi=EOI:ifc=IFC:srq=SRQ:atn=ATN:ren=REN
for i in 1 2 3 4 5 6 7 8; do channels+=":dio$i=DIO$i"; done

# The trace of the cable the run's board is on (a bench of several cables
# gives each after "# cable N").
cable_trace() {
  awk -v cable="# cable $1" '
    /^# cable / { multi = 1; mine = ($0 == cable); next }
    !multi || mine { print }' "$2"
}

# Handshaken bytes as the decoder's raw annotations write them: "/3f" under
# ATN, "2a" for data, "EOI" after a byte sent with it. A byte that found no
# listener never got DAV, so it is not on the list.
trace_bytes() {
  awk '
    /^ATN [0-9A-F][0-9A-F]/ { print "/" tolower($2); next }
    /^DAB [0-9A-F][0-9A-F]/ && !/no listener$/ { print tolower($2); if ($NF == "END") print "EOI" }'
}

# The addressing by name, as the decoder's address and command rows say it.
trace_addresses() {
  awk '
    /^ATN .. LAD / { print "Listen " $4 }
    /^ATN .. TAD / { print "Talk " $4 }
    /^ATN .. SAD / { print "Secondary " $4 }
    /^ATN .. UNL$/ { print "Unlisten" }
    /^ATN .. UNT$/ { print "Untalk" }'
}

decode() {
  sigrok-cli -I vcd -i "$1" -P "ieee488:$channels" -A "ieee488=$2" | sed 's/^ieee488-1: //'
}

failed=0
check() {
  local name=$1 board=$2
  shift 2
  local out=$work/out vcd=$work/capture.vcd
  rm -f "$vcd"
  "$gpbus" --trace --vcd "$vcd" --board "$board" "$@" >"$out" 2>"$work/err" || true
  if [ ! -s "$vcd" ]; then
    echo "FAIL $name: no capture"; cat "$work/err"; failed=$((failed + 1)); return
  fi
  cable_trace "$board" "$out" >"$work/trace"
  trace_bytes <"$work/trace" >"$work/want-bytes"
  decode "$vcd" raw:eoi >"$work/got-bytes"
  trace_addresses <"$work/trace" >"$work/want-addresses"
  decode "$vcd" cmd:laddr:taddr:saddr | grep -E '^((Listen|Talk|Secondary) [0-9]+|Unlisten|Untalk)$' \
    >"$work/got-addresses" || true
  local bytes
  bytes=$(grep -cv EOI "$work/want-bytes" || true)
  if [ "$bytes" -lt 5 ]; then
    echo "FAIL $name: the trace has $bytes bytes"; cat "$out"; failed=$((failed + 1)); return
  fi
  if ! diff -u "$work/want-bytes" "$work/got-bytes" >"$work/diff" ||
     ! diff -u "$work/want-addresses" "$work/got-addresses" >>"$work/diff"; then
    echo "FAIL $name: sigrok's decoding differs from the trace (- trace, + sigrok)"
    head -40 "$work/diff"
    failed=$((failed + 1))
    return
  fi
  echo "ok   $name: $bytes bytes, $(wc -l <"$work/want-addresses") addresses"
}

check "query the meter" 0 query 5 "*IDN?"
check "serial poll" 0 spoll 5
check "CR LF without EOI, held off" 0 --bench "$benches/legacy-meter.bench" query 3 "READ?"
check "a secondary address on board 1's cable" 1 --bench "$benches/two-cables.bench" query 901 "CH1:DATA?"
check "a command text" 0 --bench "$benches/power-supply.bench" \
  transmit "MTA LISTEN 6 DATA 'VOLT 12.5' END UNL MLA TALK 5 UNT LISTEN 7 DATA 'X' END"

[ "$failed" -eq 0 ]
