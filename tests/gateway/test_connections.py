"""Connections: those that complete no record are closed in time, each
client address has a share, established clients keep being served, and a
client killed in the middle of a call loses its call and its locks at
once. Every wait here ends on an event: a connection closed, a reply, a
call under way on the bus."""

import signal
import socket
import struct
import threading

import pytest
from pyvisa_py.protocols import vxi11

from conftest import BENCH, START_LIMIT_S, BusTrace, Gateway, core_client, data_bytes, locking_client, \
    no_driver_env, use_gateway
from test_safety import LAST, call_header, receive_reply, record

E = vxi11.ErrorCodes
PER_ADDRESS = 128  # the gateway's share of one client address
NULL_CALL = record(call_header(1, 0))


def connect(gateway, source="127.0.0.1"):
    sock = socket.socket()
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", gateway.core_port))
    return sock


def closed_by_gateway(sock):
    """Waits until the gateway closes sock: True, or False when a byte came."""
    sock.settimeout(START_LIMIT_S)  # a guard against a gateway that never closes it
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def served(sock, xid=99):
    sock.sendall(record(call_header(xid, 0)))
    reply = receive_reply(sock)
    return reply is not None and reply[:3] == (xid, 0, 0)


@pytest.fixture
def quick_gateway(tmp_path, monkeypatch):
    """A gateway that gives a record 300 ms."""
    gw = Gateway(no_driver_env(tmp_path), ["--no-register", "--bench", BENCH, "--record-time", "300"])
    use_gateway(monkeypatch, gw)
    yield gw
    gw.stop()


def test_connections_that_complete_no_record_are_closed(quick_gateway):
    """Silent, half a record, a record and then half another: each closed
    once its record is not whole in time (32 such connections, kept open
    for ever, locked every client out). An established client that sends
    nothing meanwhile is kept."""
    established = connect(quick_gateway)
    assert served(established)
    silent = connect(quick_gateway)
    half = connect(quick_gateway)
    half.sendall(struct.pack(">I", LAST | 100) + call_header(2, 0)[:20])
    one_and_a_half = connect(quick_gateway)
    assert served(one_and_a_half)
    one_and_a_half.sendall(NULL_CALL[:10])
    for sock in (silent, half, one_and_a_half):
        assert closed_by_gateway(sock)
        sock.close()
    # It has sent nothing for longer than a record's time, and is served.
    assert served(established)
    established.close()


def test_a_hundred_clients_at_once_beside_idle_connections(gateway):
    """80 connections that send nothing or half a record, then 100 clients
    at once, each a link that locks the meter and a query: all served (32
    connections were the limit: 32 served, 68 refused)."""
    idle = [connect(gateway) for _ in range(40)]
    for _ in range(40):
        sock = connect(gateway)
        sock.sendall(struct.pack(">I", LAST | 200) + call_header(2, 0)[:20])
        idle.append(sock)
    failures = []
    start = threading.Barrier(100)

    def client(i):
        try:
            start.wait()
            c = core_client(gateway)
            error, link, _, _ = c.create_link(i, 1, 60000, "gpib0,5")
            assert error == 0
            assert c.device_write(link, 60000, 0, vxi11.OP_FLAG_END, b"*IDN?\n")[0] == 0
            assert c.device_read(link, 100, 60000, 0, 0, 0)[2] == b"GPBUS SIM,DMM 100,SIM05,1.0\n"
            c.close()
        except Exception as e:  # noqa: BLE001 -- every failure is counted
            failures.append((i, repr(e)))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for sock in idle:
        sock.close()


def test_each_client_address_has_its_share(gateway):
    """128 established connections from 127.0.0.2 fill its share: the next
    from there is closed at once, while another address is served."""
    mine = []
    for i in range(PER_ADDRESS):
        sock = connect(gateway, "127.0.0.2")
        assert served(sock, i)
        mine.append(sock)
    over = connect(gateway, "127.0.0.2")
    assert closed_by_gateway(over)
    over.close()
    other = connect(gateway, "127.0.0.1")
    assert served(other)
    other.close()
    # The established ones are still served.
    assert served(mine[0]) and served(mine[-1])
    for sock in mine:
        sock.close()


@pytest.mark.parametrize("device, message", [("gpib0,12,3", None), ("gpib0,9", "*IDN?"),
                                             ("gpib0,7", "DATA:SIZE 1000000;DATA?")])
def test_a_client_killed_loses_its_lock_and_call_at_once(gateway, device, message):
    """A client holding its device's lock is killed between calls, while
    its read waits (the device that never answers, io_timeout 600 s) or
    while it moves (1 MB from the block device): the gateway sees the
    connection break, lets the lock go and ends the call, and another
    client gets both (in a call, it waited until the call's end)."""
    trace = BusTrace(gateway)
    holder = locking_client(gateway, device, message)
    assert holder.stdout.readline().strip() == "0"
    primary = device.split(",")[1]
    if message is not None:
        trace.until(lambda lines: any(line.endswith("TAD " + primary) for line in lines) and
                    (device != "gpib0,7" or data_bytes(lines) >= 100), "read under way")
    client = core_client(gateway)
    _, link, _, _ = client.create_link(2, 0, 0, device)
    assert client.device_lock(link, 0, 0) == E.device_locked_by_another_link
    holder.send_signal(signal.SIGKILL)
    holder.wait()
    holder.stdout.close()
    holder.stdin.close()
    # The lock, then the board: each within its call's own bound, far less than the killed call's.
    assert client.device_lock(link, vxi11.OP_FLAG_WAIT_BLOCK, 30000) == 0
    _, meter, _, _ = client.create_link(3, 0, 0, "gpib0,5")
    assert client.device_write(meter, 30000, 0, vxi11.OP_FLAG_END, b"*IDN?\n")[0] == 0
    assert client.device_read(meter, 100, 30000, 0, 0, 0)[2] == b"GPBUS SIM,DMM 100,SIM05,1.0\n"
    client.close()
