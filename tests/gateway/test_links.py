"""Links: names, locks between clients, the abort channel, and the board
link's commands (a client that disappears: test_connections.py)."""

import threading

import pytest
import pyvisa
from pyvisa import constants
from pyvisa_py.protocols import vxi11

from conftest import abort_call, core_client

METER = "TCPIP::127.0.0.1::gpib0,5::INSTR"
E = vxi11.ErrorCodes


@pytest.mark.parametrize("name, error", [
    ("gpib0,5", 0), ("GPIB0,5", 0), ("gpib0,12,3", 0), ("gpib0", 0), ("gpib1,7", 0), ("inst0", 0),
    ("gpib2,5", E.device_not_accessible),  # no board 2 on the bench
    ("gpib4,5", E.device_not_accessible), ("gpib0,31", E.device_not_accessible),
    ("gpib0,5,31", E.device_not_accessible), ("gpib0,5,3,1", E.device_not_accessible),
    ("gpib0,", E.device_not_accessible), ("gpib,5", E.device_not_accessible),
    ("gpib0,005", E.device_not_accessible), ("inst1", E.device_not_accessible),
    ("", E.device_not_accessible), ("com1", E.device_not_accessible),
])
def test_device_names(gateway, name, error):
    client = core_client(gateway)
    got, link, abort_port, max_recv = client.create_link(1, 0, 0, name)
    assert got == error
    if error == 0:
        assert abort_port == gateway.abort_port and max_recv == 1048576
        assert client.destroy_link(link) == 0
        assert client.destroy_link(link) == E.invalid_link_identifier
    client.close()


def test_calls_on_a_link_that_is_not_this_clients(gateway):
    a, b = core_client(gateway), core_client(gateway)
    _, link, _, _ = a.create_link(1, 0, 0, "gpib0,5")
    assert b.device_write(link, 1000, 0, vxi11.OP_FLAG_END, b"*IDN?\n") == (E.invalid_link_identifier, 0)
    assert b.device_lock(link, 0, 0) == E.invalid_link_identifier
    assert b.destroy_link(link) == E.invalid_link_identifier
    a.close()
    b.close()


def test_link_ids_cannot_be_guessed(gateway):
    """Ids drawn at random: another process cannot name a link it did not
    create, so it cannot abort that link's calls."""
    a, b = core_client(gateway), core_client(gateway)
    ids = []
    for i in range(10):
        for client in (a, b):
            error, link, _, _ = client.create_link(i, 0, 0, "gpib0,5")
            assert error == 0
            ids.append(link)
    assert len(set(ids)) == len(ids) and all(0 < i < 2 ** 31 for i in ids)
    ordered = sorted(ids)
    assert all(later - earlier > 1 for earlier, later in zip(ordered, ordered[1:]))
    assert ordered[-1] - ordered[0] > 2 ** 20
    a.close()
    b.close()


def test_locks_between_two_clients(rm):
    first = rm.open_resource(METER, read_termination="\n")
    second = rm.open_resource(METER, read_termination="\n")
    first.lock_excl()
    assert first.query("*IDN?").startswith("GPBUS SIM")
    with pytest.raises(pyvisa.VisaIOError) as raised:
        second.lock_excl()
    assert raised.value.error_code == constants.StatusCode.error_resource_locked
    with pytest.raises(pyvisa.VisaIOError):
        second.query("*IDN?")  # locked out: pyvisa-py asks without waiting
    first.unlock()
    assert second.query("*IDN?").startswith("GPBUS SIM")
    with pytest.raises(pyvisa.VisaIOError) as raised:
        first.unlock()
    assert raised.value.error_code == constants.StatusCode.error_session_not_locked
    # A lock goes with its link.
    second.lock_excl()
    second.close()
    first.lock_excl()
    first.close()


def test_lock_time_out_and_waiting_for_a_lock(gateway):
    a, b = core_client(gateway), core_client(gateway)
    _, la, _, _ = a.create_link(1, 1, 0, "gpib0,5")  # created locked
    _, lb, _, _ = b.create_link(2, 0, 0, "gpib0,5")
    assert b.create_link(3, 1, 100, "gpib0,5")[0] == E.device_locked_by_another_link
    assert b.device_lock(lb, vxi11.OP_FLAG_WAIT_BLOCK, 100) == E.device_locked_by_another_link
    assert b.device_write(lb, 1000, 100, vxi11.OP_FLAG_WAIT_BLOCK, b"*IDN?\n")[0] == E.device_locked_by_another_link
    # The board link is covered by a lock on any device of its board, and the other way round.
    _, board = b.create_link(4, 0, 0, "gpib0")[:2]
    assert b.device_lock(board, 0, 0) == E.device_locked_by_another_link
    # Another device on the board is not.
    _, other = b.create_link(5, 0, 0, "gpib0,7")[:2]
    assert b.device_lock(other, 0, 0) == 0
    assert b.device_unlock(other) == 0
    # A waiting lock is taken when the holder lets go.
    result = []
    waiter = threading.Thread(target=lambda: result.append(b.device_lock(lb, vxi11.OP_FLAG_WAIT_BLOCK, 60000)))
    waiter.start()
    assert a.device_unlock(la) == 0
    waiter.join()
    assert result == [0]
    assert a.device_write(la, 1000, 0, 0, b"*IDN?\n")[0] == E.device_locked_by_another_link
    a.close()
    b.close()


@pytest.mark.parametrize("name, request_text", [("gpib0,9", b"*IDN?\n"), ("gpib0,5", None)])
def test_abort_ends_a_call_in_progress(gateway, name, request_text):
    """A read from the device that never answers, and a wait for another
    client's lock, each ended by device_abort long before their time-outs."""
    client = core_client(gateway)
    _, link, abort_port, _ = client.create_link(1, 0, 0, name)
    holder = core_client(gateway)
    if request_text is None:
        holder.create_link(2, 1, 0, name)
    else:
        assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, request_text)[0] == 0
    result = []

    def call():
        if request_text is None:
            result.append(client.device_lock(link, vxi11.OP_FLAG_WAIT_BLOCK, 600000))
        else:
            result.append(client.device_read(link, 100, 600000, 0, 0, 0)[0])

    caller = threading.Thread(target=call)
    caller.start()
    # An abort that comes before the call is under way does nothing: abort
    # until the call has ended. Each abort comes sooner than the 100 ms
    # after which the gateway cuts the call's wait on the bus short, and a
    # later abort must not put that cut off (it did, for as long as they
    # came: the read ran to its 600 s time-out).
    aborts = 0
    while caller.is_alive():
        assert abort_call(abort_port, link) == 0
        aborts += 1
        assert aborts < 200, "the call outlived 200 aborts"
        caller.join(0.05)
    assert result == [E.abort]
    assert abort_call(abort_port, 9999) == E.invalid_link_identifier
    client.close()
    holder.close()


def docmd(client, link, cmd, data=b"", datasize=0):
    return client.device_docmd(link, 0, 2000, 0, cmd, True, datasize, data)


def test_board_link_commands(gateway):
    client = core_client(gateway)
    _, board, _, _ = client.create_link(1, 0, 0, "gpib0")
    status = lambda which: docmd(client, board, 0x020001, which.to_bytes(2, "big"), 2)
    assert status(5) == (0, b"\x00\x01")  # controller in charge
    assert status(4) == (0, b"\x00\x01")  # system controller
    assert status(8) == (0, b"\x00\x15")  # its address, 21
    assert status(99)[0] == E.parameter_error
    # NDAC: no board here reads the hand-shake lines back.
    assert status(3)[0] == E.operation_not_supported
    # REMOTE: REN as the gateway drives it.
    assert docmd(client, board, 0x020003, b"\x00\x01", 2) == (0, b"\x00\x01")
    assert status(1) == (0, b"\x00\x01")
    assert docmd(client, board, 0x020003, b"\x00\x00", 2) == (0, b"\x00\x00")
    assert status(1) == (0, b"\x00\x00")
    # The bus address, set (4 bytes, echoed) and read back; then 21 again.
    assert docmd(client, board, 0x02000A, b"\x00\x00\x00\x11", 4) == (0, b"\x00\x00\x00\x11")
    assert status(8) == (0, b"\x00\x11")
    assert docmd(client, board, 0x02000A, b"\x00\x00\x00\x1F", 4)[0] == E.parameter_error
    assert docmd(client, board, 0x02000A, b"\x00\x00\x00\x15", 4)[0] == 0
    # UNL UNT, MTA (21), LAD 5: the board talks to the meter.
    assert docmd(client, board, 0x020000, bytes([0x3F, 0x5F, 0x55, 0x25])) == (0, bytes([0x3F, 0x5F, 0x55, 0x25]))
    assert status(6) == (0, b"\x00\x01")  # talker
    assert client.device_write(board, 2000, 0, vxi11.OP_FLAG_END, b"*IDN?\n") == (0, 6)
    # UNL UNT, TAD 5, MLA (21): the board listens to the meter.
    assert docmd(client, board, 0x020000, bytes([0x3F, 0x5F, 0x45, 0x35]))[0] == 0
    assert status(7) == (0, b"\x00\x01")  # listener
    assert client.device_read(board, 100, 2000, 0, 0, 0) == (0, vxi11.RX_END, b"GPBUS SIM,DMM 100,SIM05,1.0\n")
    # REN, ATN and IFC; the data's order as the client says (here little-endian).
    assert client.device_docmd(board, 0, 2000, 0, 0x020003, False, 2, b"\x01\x00")[0] == 0
    assert docmd(client, board, 0x020002, b"\x00\x01", 2)[0] == 0
    assert docmd(client, board, 0x020002, b"\x00\x00", 2)[0] == 0
    assert docmd(client, board, 0x020010)[0] == 0
    assert docmd(client, board, 0x020003, b"\x00", 1)[0] == E.parameter_error
    assert docmd(client, board, 0x7FFFFFFF)[0] == E.operation_not_supported
    # Board link remote and local are REN; clear is DCL, trigger GET.
    assert client.device_clear(board, 0, 0, 2000) == 0
    assert client.device_trigger(board, 0, 0, 2000) == 0
    # A device's writes drive REN.
    _, device, _, _ = client.create_link(2, 0, 0, "gpib0,5")
    assert client.device_write(device, 2000, 0, vxi11.OP_FLAG_END, b"*CLS\n") == (0, 5)
    assert status(1) == (0, b"\x00\x01")
    # Commands belong to the board link; a board link's service request is any device's.
    assert docmd(client, device, 0x020010)[0] == E.operation_not_supported
    assert client.device_enable_srq(board, True, b"x") == 0
    assert client.device_read_stb(board, 0, 0, 2000)[0] == E.operation_not_supported
    # Pass control (to the meter, which does not take it): the address
    # echoed, as python-vxi11 reads it back; the board is no longer in
    # charge, until IFC makes it so again.
    assert docmd(client, board, 0x020004, b"\x00\x00\x00\x05", 4) == (0, b"\x00\x00\x00\x05")
    assert status(5) == (0, b"\x00\x00")
    assert docmd(client, board, 0x020010)[0] == 0
    assert status(5) == (0, b"\x00\x01")
    client.close()
