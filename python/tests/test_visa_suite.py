"""PyVISA's own tests of message-based resources, its classes run whole
against the backend on the bench's loop-back instrument (instrument
loopback 4), on the plain board and on the FIFO board. The instrument
speaks the suite's words: RECEIVE and SEND send back what came between,
RCVSLOWSRQ and SENDSLOWSRQ also request service.

The suite makes its resource manager with ResourceManager() and closes it
after each test: it gets a backend of its own (the library named by a path
of its own, through PYVISA_LIBRARY), so that the other tests' resource
manager stays open."""
import os

import pytest
from pyvisa.testsuite.keysight_assisted_tests import RESOURCE_ADDRESSES
from pyvisa.testsuite.keysight_assisted_tests import messagebased_resource_utils as suite

from conftest import another_spelling

RESOURCE_ADDRESSES["GPIB::INSTR plain"] = "GPIB0::4::INSTR"
RESOURCE_ADDRESSES["GPIB::INSTR fifo"] = "GPIB1::4::INSTR"


@pytest.fixture(scope="module", autouse=True)
def suite_library(rm):
    saved = os.environ.get("PYVISA_LIBRARY")
    os.environ["PYVISA_LIBRARY"] = another_spelling(rm, 2) + "@gpbus"
    yield
    if saved is None:
        del os.environ["PYVISA_LIBRARY"]
    else:
        os.environ["PYVISA_LIBRARY"] = saved


# One class on both boards: a second class would find some of the suite's
# parameter lists used up (they are iterators).
@pytest.fixture(scope="class", autouse=True, params=["plain", "fifo"])
def board(request):
    request.cls.RESOURCE_TYPE = "GPIB::INSTR " + request.param


class TestGpibInstr(suite.LockableMessagedBasedResourceTestCaseMixin,
                    suite.EventAwareMessagebasedResourceTestCaseMixin,
                    suite.MessagebasedResourceTestCase):
    # What a time-out set to immediate reads back as.
    MINIMAL_TIMEOUT = 1
