"""Drives the bench's meter with PyMeasure, PyVISA's instrument library,
through the gpbus backend: the instrument class below knows nothing of the
backend, only its resource name and ``visa_library="@gpbus"``.

    python3 examples/pymeasure_meter.py [RESOURCE]

RESOURCE defaults to GPIB0::5::INSTR. With no port driver answering it runs
on the simulated bench, as the gpbus command does: its own gpbus-portd,
stopped at the end. Needs Debian's python3-pymeasure.
"""
import contextlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

try:
    import pyvisa  # noqa: F401,E402
except ImportError:
    # Another python3 may come first on PATH, without Debian's packages.
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

from pymeasure.adapters import VISAAdapter  # noqa: E402
from pymeasure.instruments import Instrument  # noqa: E402

from pyvisa_gpbus import simbench  # noqa: E402


class Meter(Instrument):
    """A voltmeter that speaks 488.2 and a little SCPI."""

    voltage = Instrument.measurement("MEAS:VOLT:DC?", "A DC voltage reading in volts.")
    source = Instrument.control("VAL?", "VAL %g", "The value the next readings give.")

    def __init__(self, resource, **kwargs):
        adapter = VISAAdapter(resource, visa_library="@gpbus", read_termination="\n", timeout=2000)
        super().__init__(adapter, "gpbus meter", includeSCPI=True, **kwargs)


def run(resource):
    meter = Meter(resource)
    print("id:", meter.id)
    meter.source = 2.5
    print("source:", meter.source)
    print("voltage:", meter.voltage)
    meter.shutdown()


def main():
    resource = sys.argv[1] if len(sys.argv) > 1 else "GPIB0::5::INSTR"
    with contextlib.ExitStack() as stack:
        if not simbench.port_driver_answers():
            print("(no port driver answers: on the simulated bench)")
            stack.enter_context(simbench.SimulatedBench())
        run(resource)


if __name__ == "__main__":
    main()
