"""Another program on the same board: it cannot come between the library
calls of one VISA operation (addressing, then the block), and what this
backend addressed is not trusted once the board was free."""
import os
import subprocess
import sys

import pytest
from pyvisa import constants

HERE = os.path.dirname(os.path.abspath(__file__))
# The other program's wait for the board lock: held by this process, it
# answers the time-out after this long, whatever the load.
OTHER_WAIT_MS = 2
A = constants.ResourceAttribute


class BusUser:
    """The other program (bus_user.py), on the library this backend loaded."""

    def __init__(self, library_path):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "bus_user.py"), library_path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def run(self, text, board=0):
        """The status word of the other program's command text."""
        return self._ask("run %d %d %s" % (board, OTHER_WAIT_MS, text))

    def enter(self, address, board=0, wait_ms=1000):
        """(status word, bytes) of the other program's ieee488_enter."""
        self.process.stdin.write("enter %d %d %d\n" % (board, wait_ms, address))
        self.process.stdin.flush()
        status, data = (self.process.stdout.readline().split() + [""])[:2]
        return int(status), bytes.fromhex(data)

    def hold(self, board):
        """Has the other program take the board's lock and keep it: 0 when it holds it."""
        return self._ask("hold %d" % board)

    def release(self, board):
        self._ask("release %d" % board)

    def _ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.write("exit\n")
        self.process.stdin.close()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def other(rm):
    user = BusUser(rm.visalib.library_path.path)
    yield user
    user.close()


def between(monkeypatch, rm, other, call, text, board=0):
    """Lets the other program run text just before the backend's next block
    call (tarray or rarray), that is after the backend addressed the device;
    the list gets the other's status word."""
    lib = rm.visalib.lib
    real = getattr(lib, call)
    answers = []

    def block(*args):
        if not answers:
            answers.append(other.run(text, board))
        return real(*args)

    monkeypatch.setattr(lib, call, block)
    return answers


STATUS_TIMEOUT = 0x08


# The other program addresses the silent device 9 in the middle: to listen
# while the meter's command is sent, to talk while its answer is read.
@pytest.mark.parametrize("call, text", [
    ("tarray", "UNL UNT LISTEN 9 MTA"),
    ("rarray", "UNL UNT TALK 9 MLA"),
], ids=["write", "read"])
def test_no_other_program_between_addressing_and_the_block(rm, meter, other, monkeypatch, needs_block_transfers,
                                                           call, text):
    meter.write("VAL 3")
    answers = between(monkeypatch, rm, other, call, text)
    if call == "tarray":
        meter.write("VAL 4")
        monkeypatch.undo()
        answer = meter.query("MEAS?")
    else:
        meter.write("MEAS?")
        answer = meter.read()
        monkeypatch.undo()
    assert answers == [STATUS_TIMEOUT]  # the board was held: the other waited out its lock wait
    assert answer == ("+4.000000E+00" if call == "tarray" else "+3.000000E+00")
    assert other.run("UNL UNT LISTEN 9 MTA") == 0  # and gets the board after


def test_without_readdressing_a_write_after_another_program_reaches_its_device(rm, meter, other):
    meter.set_visa_attribute(A.gpib_readdress_enabled, constants.VI_FALSE)
    meter.write("VAL 3")
    # Between two calls the board is free: the other program addresses the
    # silent device to listen, and the next write must address the meter again.
    assert other.run("UNL UNT LISTEN 9 MTA") == 0
    meter.write("VAL 4")
    assert meter.query("MEAS?") == "+4.000000E+00"


# A read that stops at its count, or at the termination character, leaves
# the rest with the device and the board in no hold-off that only this
# process knows of: another program reads the rest.
@pytest.mark.parametrize("name, termination, count, rest", [
    ("GPIB0::5::INSTR", None, 6, b"SIM,DMM 100,SIM05,1.0"),
    ("GPIB0::5::INSTR", ",", 30, b"DMM 100,SIM05,1.0"),
    ("GPIB1::5::INSTR", None, 6, b"SIM,DMM 100,B1,1.0"),
], ids=["plain at the count", "plain at the termination", "fifo at the count"])
def test_the_rest_of_a_message_is_there_for_another_program(rm, other, name, termination, count, rest):
    board = int(name[4])
    with rm.open_resource(name, timeout=1000) as meter:
        meter.read_termination = termination
        meter.write("*IDN?")
        assert meter.read_bytes(count, break_on_termchar=True).startswith(b"GPBUS")
    assert other.enter(5, board) == (0, rest)


def test_another_program_keeping_the_board_is_a_time_out(rm, meter, monkeypatch):
    from pyvisa import VisaIOError

    lib = rm.visalib.lib
    monkeypatch.setattr(lib, "hold_board", lambda board, wait_ms: STATUS_TIMEOUT)
    for operation in (lambda: meter.write("VAL 3"), meter.read, meter.read_stb, meter.clear):
        with pytest.raises(VisaIOError) as raised:
            operation()
        assert raised.value.error_code == constants.StatusCode.error_timeout


def test_two_backends_on_one_library_share_what_they_set_on_a_board(rm, rm_again, monkeypatch):
    # The library's time-out of a board is the process's: after the second
    # backend set its session's on board 0, the first sets its own again.
    set_to = []
    lib = rm.visalib.lib
    assert rm_again.visalib.lib is lib
    real = lib.settimeout
    monkeypatch.setattr(lib, "settimeout", lambda ms: (set_to.append(ms), real(ms)))
    with rm.open_resource("GPIB0::5::INSTR", timeout=1500, read_termination="\n") as first, \
            rm_again.open_resource("GPIB0::5::INSTR", timeout=700, read_termination="\n") as second:
        first.write("*CLS")
        second.write("*CLS")
        del set_to[:]
        first.write("*CLS")
        second.write("*CLS")
        second.write("*CLS")
    assert set_to == [1500, 700]


def record_calls(monkeypatch, lib, names=("boardselect", "settimeout", "feature", "hold_board")):
    """The calls into the library of the names, with their arguments and results."""
    calls = []
    for name in names:
        real = getattr(lib, name)

        def call(*args, real=real, name=name):
            result = real(*args)
            calls.append((name,) + args + (result,))
            return result

        monkeypatch.setattr(lib, name, call)
    return calls


# A board another program keeps: each operation waits once, for the lock,
# the session's time-out, and gives VI_ERROR_TMO; opening there gives
# VI_ERROR_RSRC_BUSY. No question that waits for the lock comes first (the
# library answers ieee488_feature with 0 when it does not get the lock).
@pytest.mark.parametrize("board", [0, 1], ids=["plain", "fifo"])
def test_a_board_another_program_keeps_is_one_wait_of_the_time_out(rm, other, monkeypatch, board):
    from pyvisa import VisaIOError

    wait_ms = 30
    meter = rm.open_resource("GPIB%d::5::INSTR" % board, timeout=wait_ms, read_termination="\n")
    calls = record_calls(monkeypatch, rm.visalib.lib)
    assert other.hold(board) == 0
    try:
        operations = [lambda: meter.write("VAL 3"), meter.read, meter.read_stb, meter.clear]
        if board == 1:  # opening waits VISA's default time-out, 2 s: on one board
            operations.append(lambda: rm.open_resource("GPIB1::INTFC"))
        for operation in operations:
            del calls[:]
            with pytest.raises(VisaIOError) as raised:
                operation()
            holds = [c for c in calls if c[0] == "hold_board"]
            opening = len(holds) == 1 and holds[0][2] != wait_ms
            assert raised.value.error_code == (constants.StatusCode.error_resource_busy if opening
                                               else constants.StatusCode.error_timeout)
            assert [c[0] for c in calls if c[0] != "settimeout"] == ["boardselect", "hold_board"]
            assert holds[0][1:] == (board, holds[0][2], STATUS_TIMEOUT)
            assert {c[1] for c in calls if c[0] == "settimeout"} <= {holds[0][2]}
    finally:
        other.release(board)
    monkeypatch.undo()
    meter.write("VAL 3")  # the board free again
    assert meter.query("MEAS?") == "+3.000000E+00"
    meter.close()


class FakeKernel32:
    """kernel32's mutex calls as WindowsBoardMutexes makes them, answering
    WaitForSingleObject with `wait_answer`."""

    def __init__(self, wait_answer, handle=0x44):
        self.calls = []

        def create(attributes, owned, name):
            self.calls.append(("CreateMutexA", name))
            return handle

        def wait(mutex, ms):
            self.calls.append(("WaitForSingleObject", mutex, ms))
            return wait_answer

        def release(mutex):
            self.calls.append(("ReleaseMutex", mutex))
            return 1

        self.CreateMutexA, self.WaitForSingleObject, self.ReleaseMutex = create, wait, release


# What the board's named mutex gives on Windows: held (also when its holder
# died holding it, as the library takes it), or the library's time-out.
@pytest.mark.parametrize("wait_answer, handle, held", [
    (0x00000000, 0x44, 0),              # WAIT_OBJECT_0
    (0x00000080, 0x44, 0),               # WAIT_ABANDONED
    (0x00000102, 0x44, STATUS_TIMEOUT),  # WAIT_TIMEOUT
    (0xFFFFFFFF, 0x44, STATUS_TIMEOUT),  # WAIT_FAILED
    (0x00000000, None, STATUS_TIMEOUT),  # no mutex
])
def test_windows_board_mutex(wait_answer, handle, held):
    from pyvisa_gpbus.library import WindowsBoardMutexes

    kernel = FakeKernel32(wait_answer, handle)
    mutexes = WindowsBoardMutexes(kernel)
    assert mutexes.take(2, 1500) == held
    assert mutexes.take(2, 1500) == held  # the mutex is opened once
    mutexes.release(2)
    opened = [c for c in kernel.calls if c[0] == "CreateMutexA"]
    waits = [c for c in kernel.calls if c[0] == "WaitForSingleObject"]
    if handle is None:
        assert waits == [] and kernel.calls[-1][0] == "CreateMutexA"
    else:
        assert opened == [("CreateMutexA", b"ZAN488MUTEX2")]
        assert waits == [("WaitForSingleObject", 0x44, 1500)] * 2
        assert kernel.calls[-1] == ("ReleaseMutex", 0x44)
