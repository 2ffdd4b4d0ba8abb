"""VISA locks through PyVISA: exclusive and shared (with access keys),
nested, between sessions of one process and between processes."""
import os
import subprocess
import sys
import threading

import pytest
from pyvisa import VisaIOError, constants
from pyvisa.constants import AccessModes, StatusCode

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "GPIB0::5::INSTR"
IMMEDIATE = constants.VI_TMO_IMMEDIATE
# Long enough for the other side to let go: the test ends when it does.
WAIT_MS = 20000


def error_of(call, *args, **kwargs):
    with pytest.raises(VisaIOError) as raised:
        call(*args, **kwargs)
    return raised.value.error_code


@pytest.fixture(params=["lock files", "in-process"])
def sessions(rm, request, monkeypatch):
    # In-process: the locks of a system without open-file-description locks.
    if request.param == "in-process":
        from pyvisa_gpbus import locks

        monkeypatch.setattr(locks, "fcntl", None)
    opened = [rm.open_resource(NAME, read_termination="\n", timeout=1000) for _ in range(3)]
    yield opened
    for session in opened:
        session.close()


def test_exclusive_lock_between_sessions(sessions):
    a, b, _ = sessions
    a.lock_excl()
    assert a.lock_state == AccessModes.exclusive_lock
    assert b.lock_state == AccessModes.exclusive_lock  # the resource's state
    assert error_of(b.write, "*CLS") == StatusCode.error_resource_locked
    assert error_of(b.read_stb) == StatusCode.error_resource_locked
    assert error_of(b.clear) == StatusCode.error_resource_locked
    assert error_of(b.lock_excl, IMMEDIATE) == StatusCode.error_timeout
    assert error_of(b.lock, IMMEDIATE) == StatusCode.error_timeout
    assert b.get_visa_attribute(constants.VI_ATTR_TMO_VALUE) == 1000  # attributes stay readable
    assert a.query("*IDN?").startswith("GPBUS SIM,DMM")
    a.unlock()
    assert b.lock_state == AccessModes.no_lock
    b.write("*CLS")


def test_shared_lock_with_an_access_key(sessions):
    a, b, c = sessions
    key = a.lock()
    assert b.lock(requested_key=key) == key
    assert a.lock_state == AccessModes.shared_lock
    assert error_of(c.lock, IMMEDIATE, requested_key="another key") == StatusCode.error_timeout
    assert error_of(c.lock_excl, IMMEDIATE) == StatusCode.error_timeout
    assert error_of(c.write, "*CLS") == StatusCode.error_resource_locked
    b.write("VAL 2")
    assert a.query("MEAS?") == "+2.000000E+00"
    a.unlock()
    b.unlock()
    assert c.lock(IMMEDIATE, requested_key="another key") == "another key"
    c.unlock()


def test_nested_locks_and_unlock_without_a_lock(sessions):
    a, b, _ = sessions
    lib = a.visalib
    assert lib.lock(a.session, constants.Lock.exclusive, IMMEDIATE)[1] == StatusCode.success
    assert lib.lock(a.session, constants.Lock.exclusive, IMMEDIATE)[1] == StatusCode.success_nested_exclusive
    a.unlock()
    assert error_of(b.write, "*CLS") == StatusCode.error_resource_locked  # one level still held
    a.unlock()
    assert error_of(a.unlock) == StatusCode.error_session_not_locked
    b.write("*CLS")


def test_lock_context_and_a_waiting_lock(sessions):
    a, b, _ = sessions
    got = []
    with a.lock_context():
        waiter = threading.Thread(target=lambda: got.append(b.lock_excl(WAIT_MS)))
        waiter.start()
        assert not got
    waiter.join()  # ends when the context lets go
    assert got == [None]
    b.unlock()


def test_open_with_a_lock(rm, sessions):
    a, _, _ = sessions
    a.lock_excl()
    assert error_of(rm.open_resource, NAME, access_mode=AccessModes.exclusive_lock,
                    open_timeout=IMMEDIATE) == StatusCode.error_resource_locked
    a.unlock()
    with rm.open_resource(NAME, access_mode=AccessModes.exclusive_lock) as holder:
        assert holder.lock_state == AccessModes.exclusive_lock
        assert error_of(a.write, "*CLS") == StatusCode.error_resource_locked
    a.write("*CLS")  # closing the session gave its lock up


def test_other_resources_are_not_locked(rm, sessions):
    a, _, _ = sessions
    a.lock_excl()
    with rm.open_resource("GPIB0::7::INSTR", read_termination="\n") as other:
        other.write("*CLS")
    a.unlock()


class Holder:
    """The other process: one session, a command a line."""

    def __init__(self, name=NAME):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "lock_holder.py"), name],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def answer(self):
        return self.process.stdout.readline().strip()

    def ask(self, line):
        self.send(line)
        return self.answer()

    def close(self):
        self.send("exit")
        self.process.stdin.close()
        self.process.wait()


@pytest.fixture
def holder(bench):
    other = Holder()
    yield other
    other.close()


@pytest.fixture
def session(rm):
    with rm.open_resource(NAME, read_termination="\n", timeout=1000) as opened:
        yield opened


def test_exclusive_lock_between_processes(holder, session):
    a = session
    assert holder.ask("excl 0") == "ok"
    assert a.lock_state == AccessModes.exclusive_lock
    assert error_of(a.write, "*CLS") == StatusCode.error_resource_locked
    assert error_of(a.lock_excl, IMMEDIATE) == StatusCode.error_timeout
    assert error_of(a.lock, IMMEDIATE) == StatusCode.error_timeout
    assert holder.ask("unlock") == "ok"
    a.lock_excl(IMMEDIATE)
    assert holder.ask("write *CLS") == "VI_ERROR_RSRC_LOCKED"
    assert holder.ask("state") == str(int(AccessModes.exclusive_lock))
    # The other process waits for the lock, and gets it when this one lets go.
    holder.send("excl %d" % WAIT_MS)
    a.unlock()
    assert holder.answer() == "ok"
    assert holder.ask("unlock") == "ok"


def test_shared_lock_between_processes(holder, session):
    a = session
    key = a.lock()
    assert holder.ask("write *CLS") == "VI_ERROR_RSRC_LOCKED"
    assert holder.ask("shared 0 wrong-key") == "VI_ERROR_TMO"
    assert holder.ask("excl 0") == "VI_ERROR_TMO"
    assert holder.ask("shared 0 %s" % key) == key
    assert holder.ask("write VAL 3") == "ok"
    assert a.query("MEAS?") == "+3.000000E+00"
    a.unlock()
    assert error_of(a.lock_excl, IMMEDIATE) == StatusCode.error_timeout  # the other still shares
    assert holder.ask("unlock") == "ok"
    a.lock_excl(IMMEDIATE)
    a.unlock()


def test_a_shared_lock_taken_under_an_exclusive_one_keeps_it_exclusive(sessions):
    a, b, c = sessions
    a.lock_excl()
    key = a.lock()  # shared, inside the exclusive one
    assert a.lock_state == AccessModes.exclusive_lock
    # The key lets nobody in while the exclusive lock stands.
    assert error_of(b.lock, IMMEDIATE, requested_key=key) == StatusCode.error_timeout
    assert error_of(b.write, "*CLS") == StatusCode.error_resource_locked
    a.unlock()  # the exclusive lock: the shared one stays
    assert a.lock_state == AccessModes.shared_lock
    assert b.lock(IMMEDIATE, requested_key=key) == key
    b.write("VAL 2")
    assert error_of(c.write, "*CLS") == StatusCode.error_resource_locked
    a.unlock()
    b.unlock()
    c.write("*CLS")


def test_releasing_an_exclusive_lock_nested_in_a_shared_one_keeps_the_shared_one(sessions):
    a, b, c = sessions
    key = a.lock()
    a.lock_excl()  # the only holder: the shared lock becomes exclusive
    assert error_of(b.lock, IMMEDIATE, requested_key=key) == StatusCode.error_timeout
    a.unlock()
    assert a.lock_state == AccessModes.shared_lock
    assert error_of(c.write, "*CLS") == StatusCode.error_resource_locked  # still locked
    assert b.lock(IMMEDIATE, requested_key=key) == key
    b.write("VAL 2")
    assert a.query("MEAS?") == "+2.000000E+00"
    a.unlock()
    b.unlock()
    c.write("*CLS")


def test_a_shared_lock_under_an_exclusive_one_between_processes(holder, session):
    a = session
    a.lock_excl()
    key = a.lock()
    assert holder.ask("shared 0 %s" % key) == "VI_ERROR_TMO"
    assert holder.ask("write *CLS") == "VI_ERROR_RSRC_LOCKED"
    a.unlock()
    assert holder.ask("shared 0 %s" % key) == key
    assert holder.ask("write VAL 3") == "ok"
    assert holder.ask("unlock") == "ok"
    a.unlock()
