"""The gateway's black-box tests: gpbus-vxi11d on a simulated bench, reached
through PyVISA with pyvisa-py (Debian's python3-pyvisa-py), a VXI-11 client
nobody here wrote.

Each test starts its own gpbus-portd on a private socket and its own
gateway on ports the system picks, without rpcbind registration: pyvisa-py
looks the core channel up through the portmapper, so the tests give its
portmapper client the gateway's port (the rest of the client is unchanged).
Only the registration test registers with the system's rpcbind; two runs at
once would meet there, and that test accepts the other run's registration
(see test_registration.py).
"""

import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest
import pyvisa
from pyvisa_py.protocols import rpc, vxi11

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BIN = os.path.join(ROOT, "build", "host", "bin")
GATEWAY = os.environ.get("GPBUS_VXI11D", os.path.join(BIN, "gpbus-vxi11d"))
PORTD = os.environ.get("GPBUS_PORTD", os.path.join(BIN, "gpbus-portd"))
TOOL = os.environ.get("GPBUS_TOOL", os.path.join(BIN, "gpbus"))
# The library beside the gateway's bin/, for a local program that holds a board.
LIBRARY = os.environ.get("GPBUS_LIBRARY", os.path.join(os.path.dirname(os.path.dirname(GATEWAY)), "libgpbus.so"))
BENCH = os.path.join(HERE, "gateway.bench")

# A guard against a hung server, never a time a test waits for.
START_LIMIT_S = 60

DEVICE_ASYNC_PROG = 0x0607B0
DEVICE_INTR_PROG = 0x0607B1
DEVICE_INTR_SRQ = 30


class Output:
    """A process's output lines, as they come (a thread reads them)."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def until(self, marker):
        """The next line that holds marker; the lines before it are kept."""
        while True:
            try:
                line = self._queue.get(timeout=START_LIMIT_S)
            except queue.Empty:
                raise AssertionError("no '%s' from %s: %r" % (marker, self.proc.args[0], self.lines))
            if line is None:
                raise AssertionError("%s ended: %r" % (self.proc.args[0], self.lines))
            self.lines.append(line)
            if marker in line:
                return line

    def rest(self):
        """Every line up to the end (after the process ended)."""
        while True:
            line = self._queue.get(timeout=START_LIMIT_S)
            if line is None:
                return self.lines
            self.lines.append(line)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(START_LIMIT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Gateway:
    """A gpbus-vxi11d process and what it said at its start."""

    def __init__(self, env, args):
        self.proc = subprocess.Popen([GATEWAY, *args], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.output = Output(self.proc)
        self.lines = self.output.lines
        try:
            line = self.output.until("serving VXI-11")
        except AssertionError:
            stop(self.proc)  # a gateway that did not start is not left behind
            raise
        # The environment of local programs on the gateway's own bench.
        self.env = dict(env)
        for l in self.lines:
            if "GPBUS_PORTDEV=" in l:
                self.env["GPBUS_PORTDEV"] = l.split("GPBUS_PORTDEV=", 1)[1]
        words = line.replace(",", " ").split()
        self.core_port = int(words[words.index("core") + 3])
        self.abort_port = int(words[words.index("abort") + 3])

    def stop(self):
        stop(self.proc)
        self.output.rest()
        # It ended as it should, and a sanitizer build found nothing.
        assert self.proc.returncode == 0, self.lines
        assert not any("Sanitizer" in line for line in self.lines), self.lines


class FixedPortMapper:
    """pyvisa-py's portmapper client, answering with the test's gateway."""

    ports = {}

    def __init__(self, host, open_timeout=5000):
        self.host = host

    def get_port(self, mapping):
        return self.ports.get(mapping[0], 0)

    def close(self):
        pass


def no_driver_env(tmp_path):
    """An environment where no port driver answers: the gateway starts its own bench."""
    return dict(os.environ, GPBUS_PORTDEV=str(tmp_path / "no-port-driver"), GPBUS_WINDIR=str(tmp_path / "windir"))


def use_gateway(monkeypatch, gw):
    monkeypatch.setattr(FixedPortMapper, "ports", {vxi11.DEVICE_CORE_PROG: gw.core_port})
    monkeypatch.setattr(rpc, "TCPPortMapperClient", FixedPortMapper)


@pytest.fixture
def gateway(tmp_path, monkeypatch):
    """gpbus-vxi11d on gateway.bench, its own simulated bench."""
    gw = Gateway(no_driver_env(tmp_path), ["--no-register", "--inst0", "gpib0,5", "--bench", BENCH])
    use_gateway(monkeypatch, gw)
    yield gw
    gw.stop()


@pytest.fixture
def rm(gateway):
    manager = pyvisa.ResourceManager("@py")
    yield manager
    manager.close()


def core_client(gateway):
    """pyvisa-py's own VXI-11 core client, connected to the gateway."""
    return vxi11.CoreClient("127.0.0.1")


def abort_call(port, link):
    """device_abort on the abort channel, through pyvisa-py's RPC client."""
    client = rpc.RawTCPClient("127.0.0.1", DEVICE_ASYNC_PROG, 1, port)
    client.packer = vxi11.Vxi11Packer()
    client.unpacker = vxi11.Vxi11Unpacker("")
    client.connect()
    try:
        return client.make_call(1, link, client.packer.pack_int, client.unpacker.unpack_device_error)
    finally:
        client.close()


def create_intr_chan(client, port):
    """create_intr_chan through pyvisa-py's RPC machinery (its own
    create_intr_chan packs the wrong record, so the arguments are packed here)."""

    def pack(params):
        host, port_, prog, vers, family = params
        client.packer.pack_uint(host)
        client.packer.pack_uint(port_)
        client.packer.pack_uint(prog)
        client.packer.pack_uint(vers)
        client.packer.pack_int(family)

    return client.make_call(vxi11.CREATE_INTR_CHAN, (0x7F000001, port, DEVICE_INTR_PROG, 1, 0), pack,
                            client.unpacker.unpack_device_error)


class InterruptServer:
    """The client's end of the interrupt channel: takes device_intr_srq calls
    and queues their handles."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.handles = queue.Queue()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            record = b""
            while True:
                header = self._read(conn, 4)
                if header is None:
                    return
                (mark,) = struct.unpack(">I", header)
                record += self._read(conn, mark & 0x7FFFFFFF) or b""
                if not mark & 0x80000000:
                    continue
                unpacker = rpc.Unpacker(record)
                record = b""
                xid, prog, vers, proc, cred, verf = unpacker.unpack_callheader()
                if prog == DEVICE_INTR_PROG and proc == DEVICE_INTR_SRQ:
                    self.handles.put(unpacker.unpack_opaque())

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def close(self):
        self.listener.close()


# The simulated port driver's own requests (sim/portd/control.h), over its
# socket: one message out, one back (SOCK_SEQPACKET).
SIM_TAKE_TRACE = 0x47504214
SIM_MAX_PAYLOAD = 1024


def sim_request(s, code, data=b"", out_size=SIM_MAX_PAYLOAD):
    """One request on the connected socket s."""
    s.sendall(struct.pack("<III", code, len(data), out_size) + data)
    reply = s.recv(8 + out_size)
    ok, returned = struct.unpack("<II", reply[:8])
    assert ok, "the port driver refused request %#x" % code
    return reply[8:8 + returned]


class BusTrace:
    """The bench's bus trace as it grows: each take() returns the lines
    since the last (the port driver clears what it hands out)."""

    def __init__(self, gateway):
        self.socket = gateway.env["GPBUS_PORTDEV"]
        self.take()

    def take(self):
        # The pieces of one taken text on one connection: the port driver
        # keeps the text it took for the connection's next offsets, and a
        # new connection would read the trace as it has grown since.
        text, offset = b"", 0
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.connect(self.socket)
            while True:
                chunk = sim_request(s, SIM_TAKE_TRACE, struct.pack("<I", offset))
                if not chunk:
                    return text.decode("latin-1").splitlines()
                text += chunk
                offset += len(chunk)

    def until(self, predicate, what):
        """Takes lines until predicate(lines so far) holds; the lines."""
        lines = []
        deadline = time.monotonic() + START_LIMIT_S  # a guard against a hung gateway
        while not predicate(lines):
            assert time.monotonic() < deadline, "no %s on the bus: %r" % (what, lines[-20:])
            lines += self.take()
        return lines


def data_bytes(lines):
    """The data bytes among trace lines."""
    return sum(1 for line in lines if line.startswith("DAB"))


def run_tool(env, *args):
    """A local program on the same bench: gpbus."""
    return subprocess.run([TOOL, *args], env=env, capture_output=True, text=True, timeout=START_LIMIT_S)


LOCKING_CLIENT = """
import sys
from pyvisa_py.protocols import rpc, vxi11
port, device = int(sys.argv[1]), sys.argv[2]
c = rpc.RawTCPClient("127.0.0.1", vxi11.DEVICE_CORE_PROG, vxi11.DEVICE_CORE_VERS, port)
c.packer, c.unpacker = vxi11.Vxi11Packer(), vxi11.Vxi11Unpacker("")
c.connect()
error, link, _, _ = vxi11.CoreClient.create_link(c, 1, 1, 0, device)
print(error, flush=True)
if len(sys.argv) > 3:
    # A query whose read only its own end stops (io_timeout 600 s).
    assert vxi11.CoreClient.device_write(c, link, 2000, 0, 8, sys.argv[3].encode() + b"\\n")[0] == 0
    vxi11.CoreClient.device_read(c, link, 1 << 20, 600000, 0, 0, 0)
else:
    sys.stdin.read()
"""


def locking_client(gateway, device, message=None):
    """A client process with a link to device, created locked; with message,
    it then sends it and reads the answer. Its first line is create_link's error."""
    args = [sys.executable, "-c", LOCKING_CLIENT, str(gateway.core_port), device] + ([message] if message else [])
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


HOLDER = """
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
print(lib.ieee488_lockboard(int(sys.argv[2])), flush=True)
sys.stdin.readline()
lib.ieee488_unlockboard(int(sys.argv[2]))
print("released", flush=True)
sys.stdin.read()
"""


class BoardHolder:
    """A local program that holds a board (ieee488_lockboard) until release()."""

    def __init__(self, env, board):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, LIBRARY, str(board)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "0", "the board was not held"

    def release(self):
        self.proc.stdin.write("release\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "released"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(START_LIMIT_S)
        self.proc.stdout.close()


def bench_report(env):
    return run_tool(env, "--report", "settings").stdout
