"""One query through PyVISA on the gpbus backend against the same query
through the library's C calls (ieee488_send of "*IDN?" to the meter at 5,
then ieee488_enter of its answer), on the simulated bench through
gpbus-portd, in one run: the port-driver requests of each, the time of each
(the best round) and their ratio, with the goal beside it. The rounds of
the two alternate, and the ratio is the median of the rounds' ratios, so
that both sides of each see the machine as it is then.

    /usr/bin/python3 bench/pyvisa_query_bench.py [QUERIES]
"""
import ctypes
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import pyvisa  # noqa: E402

from pyvisa_gpbus import simbench  # noqa: E402

ADDRESS = 5
QUERY = b"*IDN?"
ANSWER = "GPBUS SIM,DMM 100,SIM05,1.0"
ROUNDS = 7
GOAL = 1.2  # PyVISA's query at most this many times the C calls'


def each_us(queries, once):
    start = time.perf_counter()
    for _ in range(queries):
        once()
    return (time.perf_counter() - start) / queries * 1e6


def requests_of(bench, once):
    """The requests of one query after one of its own kind (the board then
    as the rounds have it)."""
    once()
    before = bench.request_count()
    once()
    return bench.request_count() - before


def main():
    queries = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    empty = tempfile.mkdtemp(prefix="gpbus-empty-")
    os.environ["GPBUS_WINDIR"] = os.environ["GPBUS_SYSDIR"] = empty
    with simbench.SimulatedBench() as bench:
        rm = pyvisa.ResourceManager("@gpbus")
        meter = rm.open_resource("GPIB0::%d::INSTR" % ADDRESS, read_termination="\n", timeout=2000)
        lib = rm.visalib.lib

        def through_pyvisa():
            assert meter.query("*IDN?") == ANSWER

        buffer = ctypes.create_string_buffer(256)
        stored, status = ctypes.c_uint32(0), ctypes.c_uint32(0)

        def through_c():
            lib.send(ADDRESS, QUERY, len(QUERY), ctypes.byref(status))
            lib.enter(buffer, 255, ctypes.byref(stored), ADDRESS, ctypes.byref(status))
            assert buffer.raw[: stored.value].decode() == ANSWER

        pyvisa_requests = requests_of(bench, through_pyvisa)
        c_requests = requests_of(bench, through_c)
        rounds = [(each_us(queries, through_pyvisa), each_us(queries, through_c)) for _ in range(ROUNDS)]
        pyvisa_us = min(p for p, _ in rounds)
        c_us = min(c for _, c in rounds)
        ratio = statistics.median(p / c for p, c in rounds)
        meter.close()
        rm.close()
    os.rmdir(empty)
    print("one *IDN? query on the plain board through gpbus-portd (%d alternating rounds of %d):"
          % (ROUNDS, queries))
    print("  PyVISA query on @gpbus       %4d port-driver requests %9.1f us" % (pyvisa_requests, pyvisa_us))
    print("  ieee488_send + ieee488_enter %4d port-driver requests %9.1f us" % (c_requests, c_us))
    print("  ratio PyVISA / C calls       %7.2f (goal <= %.1f; median of the rounds); requests %.2f" %
          (ratio, GOAL, pyvisa_requests / c_requests))


if __name__ == "__main__":
    main()
