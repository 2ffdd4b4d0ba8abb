"""One query through PyVISA on the gpbus backend against the same query
through the library's C calls (ieee488_send of "*IDN?" to the meter at 5,
then ieee488_enter of its answer), on the simulated bench through
gpbus-portd, in one run: the time of each and their ratio.

    /usr/bin/python3 bench/pyvisa_query_bench.py [QUERIES]
"""
import ctypes
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import pyvisa  # noqa: E402

from pyvisa_gpbus import simbench  # noqa: E402

ADDRESS = 5
QUERY = b"*IDN?"
ANSWER = "GPBUS SIM,DMM 100,SIM05,1.0"
ROUNDS = 5


def best_of(rounds, queries, once):
    """The shortest time of one query over rounds of queries, in microseconds."""
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(queries):
            once()
        each = (time.perf_counter() - start) / queries * 1e6
        best = each if best is None else min(best, each)
    return best


def main():
    queries = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    empty = tempfile.mkdtemp(prefix="gpbus-empty-")
    os.environ["GPBUS_WINDIR"] = os.environ["GPBUS_SYSDIR"] = empty
    with simbench.SimulatedBench():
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

        through_pyvisa()
        through_c()
        pyvisa_us = best_of(ROUNDS, queries, through_pyvisa)
        c_us = best_of(ROUNDS, queries, through_c)
        meter.close()
        rm.close()
    os.rmdir(empty)
    print("one *IDN? query on the plain board through gpbus-portd (best of %d rounds of %d):" % (ROUNDS, queries))
    print("  PyVISA query on @gpbus      %8.1f us" % pyvisa_us)
    print("  ieee488_send + ieee488_enter %7.1f us" % c_us)
    print("  ratio PyVISA / C calls       %7.2f" % (pyvisa_us / c_us))


if __name__ == "__main__":
    main()
