"""The simulated bench for scripts and tests on POSIX: a private gpbus-portd
serving the port driver's socket, with the library pointed at it.

The library reads ``GPBUS_PORTDEV`` when it first opens, so a bench must be
started before the first resource manager of the process.
"""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

from . import library

#: Names the gpbus-portd program to run.
PORTD_ENV = "GPBUS_PORTD"
_START_TRIES = 500
# The bench's own requests beside the port driver's (sim/portd/control.h).
_READ_TRACE = 0x47504200
_READ_REPORT = 0x47504204
_CLEAR_TRACE = 0x47504208
_READ_REQUEST_COUNT = 0x4750420C
_MAX_PAYLOAD = 1024
_START_PAUSE_S = 0.01

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def repository_build(*parts):
    """A path in the repository's host build, where the README's commands build."""
    return os.path.join(_REPO, "build", "host", *parts)


socket_answers = library.socket_answers
port_driver_answers = library.port_driver_answers


def portd_program():
    given = os.environ.get(PORTD_ENV)
    if given:
        return given
    built = repository_build("bin", "gpbus-portd")
    if os.path.exists(built):
        return built
    return shutil.which("gpbus-portd") or "gpbus-portd"


class SimulatedBench:
    """A gpbus-portd on a private socket; bench_text is a bench file's text
    (None: the default bench). Use as a context manager, or start/stop."""

    def __init__(self, bench_text=None, program=None):
        self.bench_text = bench_text
        self.program = program or portd_program()
        self.directory = None
        self.socket = None
        self.process = None

    def start(self):
        self.directory = tempfile.mkdtemp(prefix="gpbus-bench-")
        self.socket = os.path.join(self.directory, "ZanPortDev")
        command = [self.program, "--socket", self.socket]
        if self.bench_text is not None:
            bench_file = os.path.join(self.directory, "bench.txt")
            with open(bench_file, "w") as f:
                f.write(self.bench_text)
            command += ["--bench", bench_file]
        self.process = subprocess.Popen(command)
        for _ in range(_START_TRIES):
            if socket_answers(self.socket):
                os.environ["GPBUS_PORTDEV"] = self.socket
                return self
            if self.process.poll() is not None:
                break
            time.sleep(_START_PAUSE_S)
        self.stop()
        raise RuntimeError("gpbus-portd (%s) did not start" % self.program)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process = None
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
        self.directory = None

    def _request(self, code, payload=b""):
        link = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            link.connect(self.socket)
            link.send(struct.pack("<III", code, len(payload), _MAX_PAYLOAD) + payload)
            answer = link.recv(8 + _MAX_PAYLOAD)
        finally:
            link.close()
        ok, returned = struct.unpack_from("<II", answer)
        if not ok:
            raise RuntimeError("the bench refused request 0x%08X" % code)
        return answer[8 : 8 + returned]

    def _text(self, code):
        text = b""
        while True:
            chunk = self._request(code, struct.pack("<I", len(text)))
            if not chunk:
                return text.decode("latin-1")
            text += chunk

    def trace(self):
        """The bus trace since the last clear_trace, one line an event."""
        return self._text(_READ_TRACE)

    def report(self):
        """What the bench's boards and instruments hold."""
        return self._text(_READ_REPORT)

    def clear_trace(self):
        self._request(_CLEAR_TRACE)

    def request_count(self):
        """The port driver's requests the bench has served (its own, as
        this one, not counted): the difference over an operation is its
        round trips."""
        return struct.unpack("<I", self._request(_READ_REQUEST_COUNT))[0]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
