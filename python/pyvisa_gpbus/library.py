"""The shared library's exported interface, through ctypes.

Only the C-convention names (``ieee488_*``) are used: the Linux library
exports nothing else, and both Windows DLLs export them too.
"""
import ctypes
import os
import socket
import sys
import threading
from ctypes import POINTER, c_char_p, c_int, c_int8, c_int32, c_uint8, c_uint16, c_uint32

#: Names the library file to load (a file, or a directory holding it).
LIBRARY_ENV = "GPBUS_LIBRARY"

# The status word's bits (include/gpbuslib.h).
STATUS_BAD_TOKEN = 0x01
STATUS_NOT_ADDRESSED = 0x02
STATUS_MODE_ERROR = 0x04
STATUS_TIMEOUT = 0x08
STATUS_NO_KEYWORD = 0x10
STATUS_END = 0x20
STATUS_NOT_CONTROLLER = 0x40

# ieee488_feature's questions.
FEATURE_BLOCK_HARDWARE = 0
FEATURE_EXTENSION = 1
FEATURE_FIFO_CHIP = 3
FEATURE_PORT = 100
FEATURE_TIMEOUT = 200
FEATURE_INPUT_EOS = 201
FEATURE_OUTPUT_EOS = 202
FEATURE_OUTPUT_EOS2 = 203
FEATURE_BOARD = 204
FEATURE_ATN_MODE = 206
FEATURE_EXTENDED_MODE = 207
FEATURE_FOREIGN_BOARD = 10000

# IEEE488_FLAGS: status register 1's error bit, a byte no listener took.
FLAGS_OUTPUT_ERROR = 0x0004

BOARDS = 4
_u32p = POINTER(c_uint32)
_u8p = POINTER(c_uint8)

# name: (result, argument types). Every name here must be exported.
_REQUIRED = {
    "ieee488_initialize": (None, [c_int, c_int]),
    "ieee488_boardselect": (None, [c_int]),
    "ieee488_inp": (c_uint32, [c_uint16]),
    "ieee488_outp": (c_uint32, [c_uint16, c_int]),
    "ieee488_transmit": (c_uint32, [c_char_p, c_uint32, _u32p]),
    "ieee488_settimeout": (None, [c_uint32]),
    "ieee488_send": (c_uint32, [c_int, c_char_p, c_uint32, _u32p]),
    "ieee488_receive": (c_uint32, [c_char_p, c_uint32, _u32p, _u32p]),
    "ieee488_enter": (c_uint32, [c_char_p, c_uint32, _u32p, c_int, _u32p]),
    "ieee488_spoll": (c_uint32, [c_int, _u8p, _u32p]),
    "ieee488_srq": (c_uint8, []),
    "ieee488_waitSRQDevice": (c_uint32, [c_int, _u8p, _u32p]),
    "ieee488_setinputEOS": (None, [c_uint8]),
    "ieee488_setatnmode": (c_uint32, [c_uint8]),
    "ieee488_feature": (c_int32, [c_int]),
    "ieee488_commands": (c_uint32, [c_char_p, c_uint32, _u32p]),
    "ieee488_atn": (c_uint32, [c_uint8, _u32p]),
    "ieee488_ren": (c_uint32, [c_int8]),
    "ieee488_listener_present": (c_uint8, [c_int]),
    "ieee488_board_present": (c_uint8, []),
}

# The block transfers; a library without them still serves the rest.
_OPTIONAL = {
    "ieee488_tarray": (c_uint32, [c_char_p, c_uint32, c_int32, _u32p]),
    "ieee488_rarray": (c_uint32, [c_char_p, c_uint32, _u32p, _u32p]),
}

# Holding a board across calls on Linux (include/gpbuslib.h, gpbus_hold_board).
_HOLD = {
    "ieee488_lockboard": (c_uint32, [c_int]),
    "ieee488_unlockboard": (None, [c_int]),
}

# On Windows the board's lock is this named mutex itself, which the DLL's
# operations take too (re-entrant for the thread that holds it).
_BOARD_MUTEX = "ZAN488MUTEX%d"
_WAIT_OBJECT_0 = 0x00
_WAIT_ABANDONED = 0x80


#: Names the port driver's socket on POSIX (the library reads it too).
PORTDEV_ENV = "GPBUS_PORTDEV"
_SYSTEM_SOCKET = "/run/gpbus/ZanPortDev"
_WINDOWS_DEVICE = "\\\\.\\ZanPortDev"


def port_driver_name():
    """The port driver the library opens: its socket, or its Windows device."""
    if sys.platform == "win32":
        return _WINDOWS_DEVICE
    return os.environ.get(PORTDEV_ENV, _SYSTEM_SOCKET)


def socket_answers(path):
    """Whether something accepts connections on the Unix-domain socket path."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def port_driver_answers():
    """Whether the port driver the library would open answers."""
    if sys.platform != "win32":
        return socket_answers(port_driver_name())
    kernel = ctypes.windll.kernel32
    kernel.CreateFileW.restype = ctypes.c_void_p
    handle = kernel.CreateFileW(_WINDOWS_DEVICE, 0, 3, None, 3, 0, None)  # OPEN_EXISTING
    if handle in (None, ctypes.c_void_p(-1).value):
        return False
    kernel.CloseHandle(ctypes.c_void_p(handle))
    return True


def python_bits():
    """The width of this Python: a process loads only a library of its own."""
    return ctypes.sizeof(ctypes.c_void_p) * 8


def library_file_name(platform=None, bits=None):
    """The library's file: on Windows the DLL of this Python's width."""
    platform = sys.platform if platform is None else platform
    bits = python_bits() if bits is None else bits
    if platform == "win32":
        return "gpbuslib64.dll" if bits == 64 else "gpbuslib.dll"
    return "libgpbus.so"


def candidate_paths():
    """Where the library is looked for, in order, each with how it was found."""
    name = library_file_name()
    given = os.environ.get(LIBRARY_ENV)
    if given:
        yield (os.path.join(given, name) if os.path.isdir(given) else given), LIBRARY_ENV
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        pass
    else:
        yield _installed.LIBRARY, "the installed library"
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (here, os.path.dirname(here)):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            yield path, "next to the package"
    # Run from a source tree: the host build beside python/.
    built = os.path.join(os.path.dirname(os.path.dirname(here)), "build", "host", name)
    if os.path.exists(built):
        yield built, "the source tree's host build"
    yield name, "the loader's path"


class WindowsBoardMutexes:
    """The boards' named mutexes, opened once and kept: what the header's
    gpbus_hold_board takes on Windows, through kernel32."""

    def __init__(self, kernel32):
        self._kernel = kernel32
        kernel32.CreateMutexA.restype = ctypes.c_void_p
        kernel32.CreateMutexA.argtypes = [ctypes.c_void_p, ctypes.c_int, c_char_p]
        kernel32.WaitForSingleObject.restype = c_uint32
        kernel32.WaitForSingleObject.argtypes = [ctypes.c_void_p, c_uint32]
        kernel32.ReleaseMutex.argtypes = [ctypes.c_void_p]
        self._handles = [None] * BOARDS

    def _handle(self, board):
        if self._handles[board] is None:
            # Opens the library's mutex (or makes it, for the library to open).
            self._handles[board] = self._kernel.CreateMutexA(None, 0, (_BOARD_MUTEX % board).encode("ascii"))
        return self._handles[board]

    def take(self, board, wait_ms):
        """0 when the calling thread now holds board's mutex, STATUS_TIMEOUT
        when not within wait_ms (0xFFFFFFFF: no limit)."""
        handle = self._handle(board)
        if not handle:
            return STATUS_TIMEOUT
        # Abandoned is obtained, as the library takes it.
        got = self._kernel.WaitForSingleObject(handle, wait_ms)
        return 0 if got in (_WAIT_OBJECT_0, _WAIT_ABANDONED) else STATUS_TIMEOUT

    def release(self, board):
        if self._handles[board]:
            self._kernel.ReleaseMutex(self._handles[board])


_loaded = {}
_loaded_lock = threading.Lock()


def load(path):
    """The library at path, loaded once per process whatever the path's
    spelling: every backend on it shares it, as the process shares the
    library's own state (its boards' time-outs, its current boards)."""
    key = os.path.realpath(path) if os.path.exists(path) else path
    with _loaded_lock:
        if key not in _loaded:
            _loaded[key] = Library(path)
        return _loaded[key]


class Library:
    """The loaded library: each exported operation as a method-like attribute."""

    def __init__(self, path):
        self.path = path
        try:
            self._dll = ctypes.CDLL(path)
        except OSError as error:
            # PyVISA lists this for each place tried: say which file, and for
            # which width (a 32-bit DLL does not load into a 64-bit Python).
            raise OSError("%s not loaded (%s for this %d-bit Python): %s"
                          % (path, library_file_name(), python_bits(), error)) from None
        for name, (result, args) in _REQUIRED.items():
            setattr(self, name[len("ieee488_"):], self._bind(name, result, args))
        for name, (result, args) in _OPTIONAL.items():
            try:
                function = self._bind(name, result, args)
            except AttributeError:
                function = None
            setattr(self, name[len("ieee488_"):], function)
        # Per board: nonzero makes the block receive take control before
        # it reads the last byte from the chip.
        self.rarray_tcse = (c_uint16 * BOARDS).in_dll(self._dll, "IEEE488_RARRTCSE")
        # Per board: the chip's interrupt-status bits the operations saw
        # (low byte: status register 1), collected until cleared.
        self.flags = (c_uint16 * BOARDS).in_dll(self._dll, "IEEE488_FLAGS")
        self._mutexes = None
        self._lockboard = self._unlockboard = None
        if sys.platform == "win32":
            self._mutexes = WindowsBoardMutexes(ctypes.windll.kernel32)
        else:
            try:
                self._lockboard, self._unlockboard = (self._bind(n, r, a) for n, (r, a) in _HOLD.items())
            except AttributeError:
                pass  # a library that cannot hold a board: each call stands alone

    def hold_board(self, board, wait_ms):
        """Takes board's lock for the calling thread as the operations take
        it, re-entrantly: 0 held, STATUS_TIMEOUT when another thread or
        program kept it past the wait. wait_ms is the time-out the thread
        last set on the board (the Linux library waits it by itself)."""
        if self._mutexes is not None:
            return self._mutexes.take(board, wait_ms)
        return 0 if self._lockboard is None else self._lockboard(board)

    def release_board(self, board):
        """Releases one hold_board of the calling thread."""
        if self._mutexes is not None:
            self._mutexes.release(board)
        elif self._unlockboard is not None:
            self._unlockboard(board)

    def _bind(self, name, result, args):
        function = getattr(self._dll, name)
        function.restype = result
        function.argtypes = args
        return function

    @property
    def has_block_transfers(self):
        return self.tarray is not None and self.rarray is not None

    # -- helpers over the raw calls, all on the calling thread's current board

    def run(self, text):
        """Runs a command text; the status word."""
        status = c_uint32(0)
        data = text.encode("ascii")
        return self.transmit(data, len(data), ctypes.byref(status))

    def selected(self, board):
        """Whether board is the current board, one the library knows. Ask it
        holding the board: ieee488_feature waits for the board's lock, and
        answers 0 when it does not get it."""
        if self.feature(FEATURE_BOARD) != board:
            return False
        return self.feature(FEATURE_PORT) != 0 or self.is_foreign()

    def is_foreign(self):
        return self.feature(FEATURE_FOREIGN_BOARD) >= 0

    def output_eos(self):
        """The bytes the library ends a sent message with."""
        first = self.feature(FEATURE_OUTPUT_EOS) & 0xFF
        second = self.feature(FEATURE_OUTPUT_EOS2) & 0xFF
        return bytes([first, second]) if second else bytes([first])

    def probe_tells(self):
        """Whether the listener probe tests the bus on the current board:
        a foreign board, a FIFO chip or extended mode; a plain chip cannot."""
        return (self.is_foreign() or self.feature(FEATURE_FIFO_CHIP) != 0
                or self.feature(FEATURE_EXTENDED_MODE) != 0)
