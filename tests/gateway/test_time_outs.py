"""io_timeout and device_abort end a whole operation, moving or not, with
the bytes moved so far; the byte after the last one read stays with the
device, and the next call is served.

Each abort is sent once the bus shows the operation moving (the bench's
bus trace), never after a wait of some length."""

import threading

from pyvisa_py.protocols import vxi11

from conftest import BusTrace, abort_call, core_client, data_bytes

E = vxi11.ErrorCodes
LONG_MS = 600000  # a call that only an abort or the test's own end stops
SLOW = "gpib0,3"  # takes each data byte 5 ms late
PACED = "gpib0,8"  # a block device that sends a byte every 20 us at most
ECHO_TEXT = bytes(ord("a") + i % 26 for i in range(400))
ECHO = b"ECHO? " + ECHO_TEXT + b"\n"


def block(size):
    head = b"%d" % size
    return b"#%d" % len(head) + head + bytes(i % 256 for i in range(size)) + b"\n"


def read_all(client, link, io_timeout=LONG_MS):
    """The rest of a message, up to END."""
    data = b""
    while True:
        error, reason, chunk = client.device_read(link, 1 << 20, io_timeout, 0, 0, 0)
        assert error == 0
        data += chunk
        if reason & vxi11.RX_END:
            return data


class InBackground:
    """A client call on a thread of its own; result() waits for it."""

    def __init__(self, call):
        self._result = []
        self._thread = threading.Thread(target=lambda: self._result.append(call()))
        self._thread.start()

    def ended(self, within_s):
        """Whether the call ended, waiting at most within_s for it."""
        self._thread.join(within_s)
        return not self._thread.is_alive()

    def result(self):
        self._thread.join()
        return self._result[0]


def test_io_timeout_ends_a_moving_read(gateway):
    """A 50 kB block read with io_timeout 100 ms ends with error 15 and the
    bytes so far (a 100 kB read with 500 ms ran to the end, 7 s, and
    succeeded); the next read goes on from the next byte. The device sends
    a byte every 20 us at most, so the whole block takes 1 s or more,
    however fast the way to it is."""
    client = core_client(gateway)
    _, link, _, _ = client.create_link(1, 0, 0, PACED)
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"DATA:SIZE 50000;DATA?\n")[0] == 0
    error, reason, first = client.device_read(link, 100000, 100, 0, 0, 0)
    assert (error, reason) == (E.io_timeout, 0)
    assert len(first) < 50000
    assert first + read_all(client, link) == block(50000)
    client.close()


def test_io_timeout_ends_a_slow_write_with_the_bytes_sent(gateway):
    """A 407-byte write to a device that takes a byte every 5 ms with
    io_timeout 300 ms: error 15 and the count of the bytes that went, to
    the byte, as the bus shows them (a 2007-byte one ran 10 s and
    succeeded; then the byte the chip held when the time ran out went
    after the answer, and the resend repeated it); sending the rest from
    there completes the device's message byte for byte."""
    client = core_client(gateway)
    _, link, _, _ = client.create_link(1, 0, 0, SLOW)
    trace = BusTrace(gateway)
    error, size = client.device_write(link, 300, 0, vxi11.OP_FLAG_END, ECHO)
    assert error == E.io_timeout and 0 < size < len(ECHO)
    assert data_bytes(trace.take()) == size
    assert client.device_write(link, LONG_MS, 0, vxi11.OP_FLAG_END, ECHO[size:]) == (0, len(ECHO) - size)
    assert data_bytes(trace.take()) == len(ECHO) - size, "a byte of the cut write went after its answer"
    assert read_all(client, link) == ECHO_TEXT + b"\n"
    client.close()


def test_abort_ends_a_moving_read(gateway):
    """device_abort during a 50 kB read that is moving: error 23 within a
    chunk, with the bytes so far; the next read goes on from the next byte
    (51 of 52 such aborts ran to the end, losing END)."""
    client = core_client(gateway)
    _, link, abort_port, _ = client.create_link(1, 0, 0, "gpib0,7")
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"DATA:SIZE 50000;DATA?\n")[0] == 0
    trace = BusTrace(gateway)
    read = InBackground(lambda: client.device_read(link, 1 << 20, LONG_MS, 0, 0, 0))
    # Past the first chunk, whose pace the gateway does not know yet.
    trace.until(lambda lines: data_bytes(lines) >= 400, "read under way")
    assert abort_call(abort_port, link) == 0
    error, reason, first = read.result()
    assert error == E.abort and reason == 0 and 400 <= len(first) < len(block(50000))
    data = first
    while len(data) < len(block(50000)):
        error, reason, chunk = client.device_read(link, 1 << 20, LONG_MS, 0, 0, 0)
        assert error == 0
        data += chunk
    assert data == block(50000)
    client.close()


def test_abort_ends_a_slow_write_with_the_bytes_sent(gateway):
    """device_abort during a write to a device that takes a byte every 5 ms:
    error 23 and the count of the bytes that went, to the byte, as the bus
    shows them (it answered 0 with some 200 sent); the rest from there
    completes the message."""
    client = core_client(gateway)
    _, link, abort_port, _ = client.create_link(1, 0, 0, SLOW)
    trace = BusTrace(gateway)
    write = InBackground(lambda: client.device_write(link, LONG_MS, 0, vxi11.OP_FLAG_END, ECHO))
    lines = trace.until(lambda lines: data_bytes(lines) >= 40, "write under way")
    assert abort_call(abort_port, link) == 0
    error, size = write.result()
    assert error == E.abort and 40 <= size < len(ECHO)
    assert data_bytes(lines + trace.take()) == size
    assert client.device_write(link, LONG_MS, 0, vxi11.OP_FLAG_END, ECHO[size:]) == (0, len(ECHO) - size)
    assert data_bytes(trace.take()) == len(ECHO) - size, "a byte of the aborted write went after its answer"
    assert read_all(client, link) == ECHO_TEXT + b"\n"
    client.close()


def test_aborts_end_a_write_the_device_never_takes(gateway):
    """Aborts, each sooner than the 100 ms after which the gateway cuts the
    wait on the bus short, sent until the call ends: a later abort does
    not put the cut off (it did, for as long as they came)."""
    client = core_client(gateway)
    _, link, abort_port, _ = client.create_link(1, 0, 0, "gpib0,11")
    trace = BusTrace(gateway)
    write = InBackground(lambda: client.device_write(link, LONG_MS, 0, vxi11.OP_FLAG_END, b"*IDN?\n"))
    trace.until(lambda lines: any("LAD 11" in line for line in lines), "write under way")
    aborts = 0
    while not write.ended(0.02):
        assert abort_call(abort_port, link) == 0
        aborts += 1
        assert aborts < 200, "the call outlived 200 aborts"
    assert write.result() == (E.abort, 0)
    # The next caller is served.
    _, meter, _, _ = client.create_link(2, 0, 0, "gpib0,5")
    assert client.device_write(meter, 2000, 0, vxi11.OP_FLAG_END, b"*IDN?\n")[0] == 0
    assert client.device_read(meter, 100, 2000, 0, 0, 0)[2] == b"GPBUS SIM,DMM 100,SIM05,1.0\n"
    client.close()
