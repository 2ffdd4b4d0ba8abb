"""Lists the GPIB resources through PyVISA on the gpbus backend and asks
each instrument who it is (*IDN?).

    python3 examples/identify.py

With no port driver answering it runs on the simulated bench, as the gpbus
command does: its own gpbus-portd, stopped at the end.
"""
import contextlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

try:
    import pyvisa  # noqa: E402
except ImportError:
    # Another python3 may come first on PATH, without Debian's packages.
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

from pyvisa_gpbus import simbench  # noqa: E402


def identify(rm):
    for name in rm.list_resources("?*"):
        if name.endswith("::INTFC"):
            print("%-18s the board" % name)
            continue
        with rm.open_resource(name, timeout=200, read_termination="\n") as instrument:
            try:
                answer = instrument.query("*IDN?")
            except pyvisa.VisaIOError as error:
                answer = "no answer (%s)" % error.abbreviation
        print("%-18s %s" % (name, answer))


def main():
    bench = contextlib.nullcontext()
    # The simulated bench serves a Unix-domain socket: POSIX only; on
    # Windows the port driver is the kernel driver's device.
    if os.name == "posix" and not simbench.port_driver_answers():
        print("identify: no port driver; running on the simulated bench (default bench)", file=sys.stderr)
        bench = simbench.SimulatedBench()
    with bench:
        rm = pyvisa.ResourceManager("@gpbus")
        try:
            identify(rm)
        finally:
            rm.close()


if __name__ == "__main__":
    main()
