"""Bad input on the wire: malformed and truncated records, sizes past the
gateway's bounds. None may stop the gateway or reach the bus; after each,
a client is served as before."""

import socket
import struct

import pytest
from pyvisa_py.protocols import rpc, vxi11

from conftest import core_client

CORE = vxi11.DEVICE_CORE_PROG
LAST = 0x80000000


def call_header(xid, proc, prog=CORE, vers=1, rpcvers=2, cred=(0, b""), verf=(0, b"")):
    def auth(flavour, body, length=None):
        length = len(body) if length is None else length
        return struct.pack(">II", flavour, length) + body + b"\0" * ((4 - len(body) % 4) % 4)

    return struct.pack(">IIIIII", xid, 0, rpcvers, prog, vers, proc) + auth(*cred) + auth(*verf)


def record(body):
    return struct.pack(">I", LAST | len(body)) + body


def receive_reply(sock):
    """The reply's (xid, reply status, accept or reject status), or None at the end."""
    data = b""
    while True:
        header = recv_exact(sock, 4)
        if header is None:
            return None
        (mark,) = struct.unpack(">I", header)
        data += recv_exact(sock, mark & 0x7FFFFFFF)
        if mark & LAST:
            break
    xid, direction, stat = struct.unpack(">III", data[:12])
    if stat == 0:  # accepted: the verifier, then the accept status
        return xid, stat, struct.unpack(">I", data[20:24])[0], data[24:]
    return xid, stat, struct.unpack(">I", data[12:16])[0], data[16:]


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def link_args(name, lock=0):
    encoded = name.encode()
    pad = (4 - len(encoded) % 4) % 4
    return struct.pack(">iiII", 1, lock, 0, len(encoded)) + encoded + b"\0" * pad


# (name, record body, reply expected: (accepted or denied, its status[,
# the words after it]) or None for no reply)
PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS = 1, 2, 3, 4
RPC_MISMATCH, AUTH_ERROR = 0, 1
AUTH_BADCRED, AUTH_BADVERF = 1, 3
CASES = [
    ("another program", call_header(1, 10, prog=100000) + link_args("gpib0,5"), ("accepted", PROG_UNAVAIL)),
    ("another version", call_header(2, 10, vers=7) + link_args("gpib0,5"), ("accepted", PROG_MISMATCH)),
    # Denied with the RPC versions this server takes: 2 to 2.
    ("another RPC version", call_header(3, 10, rpcvers=3), ("denied", RPC_MISMATCH, (2, 2))),
    # Credentials and verifiers past the 400 bytes ONC RPC allows.
    ("a credential of 4 GB", call_header(31, 10)[:24] + struct.pack(">II", 1, 0xFFFFFFFF),
     ("denied", AUTH_ERROR, (AUTH_BADCRED,))),
    ("a credential of 401 bytes", call_header(32, 10, cred=(1, b"c" * 401)) + call_header(0, 0)[32:],
     ("denied", AUTH_ERROR, (AUTH_BADCRED,))),
    ("a verifier of 401 bytes", call_header(33, 10, verf=(1, b"v" * 401)), ("denied", AUTH_ERROR, (AUTH_BADVERF,))),
    ("a credential of 400 bytes", call_header(34, 0, cred=(1, b"c" * 400)), ("accepted", 0)),
    ("unknown procedure", call_header(4, 99), ("accepted", PROC_UNAVAIL)),
    ("the abort channel's procedure", call_header(5, 1) + struct.pack(">i", 1), ("accepted", PROC_UNAVAIL)),
    ("truncated arguments", call_header(6, 10) + struct.pack(">ii", 1, 0), ("accepted", GARBAGE_ARGS)),
    ("a name longer than its bound", call_header(7, 10) + link_args("gpib0," + "5" * 100), ("accepted", GARBAGE_ARGS)),
    ("a name of 4 GB", call_header(8, 10) + struct.pack(">iiII", 1, 0, 0, 0xFFFFFFFF), ("accepted", GARBAGE_ARGS)),
    ("a write past maxRecvSize", call_header(9, 11) + struct.pack(">iIIiI", 1, 100, 100, 8, 0x7FFFFFFF),
     ("accepted", GARBAGE_ARGS)),
    ("a handle past its bound", call_header(10, 20) + struct.pack(">iiI", 1, 1, 41) + b"h" * 44,
     ("accepted", GARBAGE_ARGS)),
    ("commands past their bound", call_header(11, 22) + struct.pack(">iiIIiiiI", 1, 0, 100, 100, 0x020000, 1, 1, 5000),
     ("accepted", GARBAGE_ARGS)),
    ("a reply, not a call", struct.pack(">III", 12, 1, 0), None),
    ("a bare transaction id", struct.pack(">I", 13), None),
    ("an empty record", b"", None),
    ("noise", bytes(range(256)) * 3, None),
]


@pytest.mark.parametrize("name, body, expected", CASES, ids=[c[0] for c in CASES])
def test_malformed_records(gateway, name, body, expected):
    with socket.create_connection(("127.0.0.1", gateway.core_port)) as sock:
        sock.sendall(record(body))
        # A well-formed call after it is answered: the stream goes on.
        sock.sendall(record(call_header(77, 0)))
        reply = receive_reply(sock)
        if expected is not None:
            kind, status, *words = expected
            assert reply[0] == struct.unpack(">I", body[:4])[0]
            assert reply[1] == (0 if kind == "accepted" else 1)
            assert reply[2] == status
            if words:
                assert struct.unpack(">%dI" % len(words[0]), reply[3][:4 * len(words[0])]) == words[0]
            reply = receive_reply(sock)
        assert reply[:3] == (77, 0, 0)
    assert_still_serving(gateway)


def test_records_in_fragments_and_cut_short(gateway):
    body = call_header(21, 10) + link_args("gpib0,5")
    with socket.create_connection(("127.0.0.1", gateway.core_port)) as sock:
        # One call in three fragments.
        parts = [body[:7], body[7:30], body[30:]]
        for i, part in enumerate(parts):
            sock.sendall(struct.pack(">I", (LAST if i == 2 else 0) | len(part)) + part)
        xid, stat, accept, results = receive_reply(sock)
        assert (xid, stat, accept) == (21, 0, 0)
        assert struct.unpack(">i", results[:4])[0] == 0
        # Then half a record, and the connection ends.
        sock.sendall(struct.pack(">I", LAST | 1000) + body[:20])
    for claimed in (0x7FFFFFFF, 12):
        with socket.create_connection(("127.0.0.1", gateway.core_port)) as sock:
            sock.sendall(struct.pack(">I", LAST | claimed) + b"\1\2")
    assert_still_serving(gateway)


def test_sizes_are_bounded(gateway):
    client = core_client(gateway)
    _, link, _, _ = client.create_link(1, 0, 0, "gpib0,7")
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"DATA:SIZE 16;DATA?\n")[0] == 0
    # A read of 4 GB is a read of at most maxRecvSize: here the whole block.
    error, reason, data = client.device_read(link, 0xFFFFFFFF, 2000, 0, 0, 0)
    assert error == 0 and reason & vxi11.RX_END and data.startswith(b"#216")
    # Time-outs of 49 days are cut, and still end the call.
    _, silent, _, _ = client.create_link(2, 0, 0, "gpib0,9")
    assert client.device_write(silent, 0xFFFFFFFF, 0xFFFFFFFF, vxi11.OP_FLAG_END, b"X\n")[0] == 0
    # An empty write is no bus traffic, and a 0 ms time-out still waits the library's least.
    assert client.device_write(link, 0, 0, vxi11.OP_FLAG_END, b"") == (0, 0)
    assert client.device_read(silent, 10, 0, 0, 0, 0)[0] == vxi11.ErrorCodes.io_timeout
    client.close()


def assert_still_serving(gateway):
    client = core_client(gateway)
    error, link, _, _ = client.create_link(1, 0, 0, "gpib0,5")
    assert error == 0
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"*IDN?\n")[0] == 0
    assert client.device_read(link, 100, 2000, 0, 0, 0)[2] == b"GPBUS SIM,DMM 100,SIM05,1.0\n"
    client.close()
    assert gateway.proc.poll() is None
