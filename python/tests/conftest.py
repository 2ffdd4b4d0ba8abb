"""The bench every test runs on: one gpbus-portd for the whole session (the
library opens its port driver once per process), and one resource manager."""
import os
import sys
import tempfile

import pytest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, PYTHON_DIR)

from pyvisa_gpbus import simbench  # noqa: E402

# Board 0 is a plain chip, whose listener probe cannot tell, board 1 a FIFO
# chip, whose probe can; each has its own cable.
BENCH = """\
board 0 plain port=0x2B8
board 1 fifo port=0x300
instrument meter 5 value=1.5
instrument block 7 size=300
instrument silent 9
instrument loopback 4
instrument meter 5 board=1 value=7.25 serial=B1
instrument meter 12 board=1 end=crlf
instrument meter 300 board=1 serial=S0
instrument meter 305 board=1 serial=S5
instrument block 8 board=1 size=5000
instrument loopback 4 board=1
"""


@pytest.fixture(scope="session")
def bench():
    # No settings file and no foreign library: the bench's boards alone.
    empty = tempfile.mkdtemp(prefix="gpbus-empty-")
    os.environ["GPBUS_WINDIR"] = empty
    os.environ["GPBUS_SYSDIR"] = empty
    with simbench.SimulatedBench(BENCH) as running:
        yield running
    os.rmdir(empty)


@pytest.fixture(scope="session")
def rm(bench):
    import pyvisa

    manager = pyvisa.ResourceManager("@gpbus")
    yield manager
    manager.close()


def another_spelling(rm, other=1):
    """The library rm's backend loaded, named by another path (one for each
    other): PyVISA makes another backend of it, as it would for a program
    that names the library itself."""
    path = rm.visalib.library_path.path
    return os.path.join(os.path.dirname(path), *["."] * other, os.path.basename(path))


@pytest.fixture(scope="session")
def rm_again(rm):
    """A second resource manager, on a second backend of the same library."""
    import pyvisa

    manager = pyvisa.ResourceManager(another_spelling(rm) + "@gpbus")
    assert manager.visalib is not rm.visalib
    yield manager
    manager.close()


@pytest.fixture(scope="session")
def block_transfers(rm):
    return rm.visalib.lib.has_block_transfers


@pytest.fixture
def needs_block_transfers(block_transfers):
    if not block_transfers:
        pytest.skip("the library does not export ieee488_tarray and ieee488_rarray")


def _opened(rm, name, **settings):
    resource = rm.open_resource(name, timeout=1000, **settings)
    resource.write("*RST;*CLS;*SRE 0")
    return resource


@pytest.fixture
def meter(rm):
    with _opened(rm, "GPIB0::5::INSTR", read_termination="\n") as resource:
        yield resource


@pytest.fixture
def block(rm):
    with _opened(rm, "GPIB0::7::INSTR", read_termination="\n") as resource:
        yield resource


# The loop-back device on the plain board and on the FIFO board: what it
# takes after LOOP comes back as it came.
@pytest.fixture(params=["GPIB0::4::INSTR", "GPIB1::4::INSTR"], ids=["plain", "fifo"])
def loop(rm, request):
    with rm.open_resource(request.param, timeout=1000) as resource:
        resource.read_termination = None
        yield resource


# The block device on the plain board, and one on the FIFO board, whose
# block transfers go through the chip's FIFO.
@pytest.fixture(params=[("GPIB0::7::INSTR", 300), ("GPIB1::8::INSTR", 5000)], ids=["plain", "fifo"])
def any_block(rm, request):
    name, size = request.param
    with _opened(rm, name, read_termination="\n") as resource:
        yield resource, size
