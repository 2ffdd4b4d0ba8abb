"""Run by test_foreign.py in a process of its own, with the simulated foreign
GPIB library along the loader's path as XGPIB-32.DLL: the library binds
board 0 to it. Prints what PyVISA saw, as JSON."""
import ctypes
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import pyvisa  # noqa: E402

# (termination, the device's answer, sent with EOI on its last byte).
EXACT = [("\r\n", b"a\rb\r\n"), ("\n", b"\r1;2\r\n"), ("\r", b"x\ry\n"), ("\0", b"p\0q\n"),
         (None, b"a\rb\r\n")]

# The same module the library loads by name: set its bench up first.
sim = ctypes.CDLL(sys.argv[1])
sim.gpbsim_foreign_reset()
meter = sim.gpbsim_foreign_add_device(0, 5, -1)

rm = pyvisa.ResourceManager("@gpbus")
seen = {"resources": list(rm.list_resources("?*"))}
with rm.open_resource("GPIB0::5::INSTR", read_termination="\r\n", timeout=500) as instrument:
    sim.gpbsim_foreign_device_respond(meter, b"1.25\r\n", 6, 1)
    seen["query"] = instrument.query("MEAS?")
    # Exact bytes: each answer read whole with one termination, then what
    # is left of it with none.
    seen["exact"] = []
    for termination, answer in EXACT:
        instrument.read_termination = termination
        sim.gpbsim_foreign_device_respond(meter, answer, len(answer), 1)
        first = instrument.read_raw()
        instrument.read_termination = None
        rest = instrument.read_raw() if len(first) < len(answer) else b""
        seen["exact"].append([first.decode("latin-1"), rest.decode("latin-1")])
    sim.gpbsim_foreign_device_respond(meter, b"abcdef\n", 7, 1)
    seen["pieces"] = [instrument.read_bytes(n).decode() for n in (2, 3, 2)]
    instrument.read_termination = "\n"
    heard = ctypes.create_string_buffer(256)
    length = sim.gpbsim_foreign_device_received(meter, heard, 256)
    seen["heard"] = heard.raw[:length].decode("latin-1")
    sim.gpbsim_foreign_device_status(meter, 0x41, 1)
    instrument.wait_for_srq(timeout=1000)
    seen["stb_after"] = instrument.read_stb()  # the wait's own poll took the request
    instrument.timeout = 100
    try:
        instrument.read()
    except pyvisa.VisaIOError as error:
        seen["silent"] = error.abbreviation
try:
    rm.open_resource("GPIB0::6::INSTR")
except pyvisa.VisaIOError as error:
    seen["absent"] = error.abbreviation
rm.close()
print(json.dumps(seen))
