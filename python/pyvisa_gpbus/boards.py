"""Board use: what this process knows of each board it drives, and a board
held for the few library calls of one VISA operation.

Each call selects the board and sets the library's time-out to the
session's; a lock per board keeps another thread's session on that board
from changing either in between, and the library's board lock, held across
the calls, keeps every other program's calls from coming between them
(addressing, then the block). A board another program keeps past the
time-out is VI_ERROR_TMO.
"""
import ctypes
import threading
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants
from pyvisa.constants import StatusCode

from . import library as gl

# Registers of the uPD7210 the backend reads itself. 4: address status;
# 6: the first address register (low five bits: the own address).
REG_ADDRESS_STATUS = 4
ADDRESS_STATUS_CIC = 0x80
ADDRESS_STATUS_NOT_ATN = 0x40
ADDRESS_STATUS_LISTENER = 0x04
ADDRESS_STATUS_TALKER = 0x02
REG_ADDRESS_0 = 6
ADDRESS_MASK = 0x1F

MAX_PRIMARY = 30
MIN_TIMEOUT_MS = 2  # the library's shortest time-out
VISA_DEFAULT_TIMEOUT_MS = 2000
# The time-out of the serial polls that find devices on a board whose
# listener probe cannot tell: long enough for any device to answer a poll.
POLL_PROBE_TIMEOUT_MS = 20


def status_code(status):
    """The VISA status of a library status word."""
    if status & ~gl.STATUS_END == 0:
        return StatusCode.success
    if status & gl.STATUS_NOT_CONTROLLER:
        return StatusCode.error_not_cic
    if status & gl.STATUS_TIMEOUT:
        return StatusCode.error_timeout
    if status & gl.STATUS_NOT_ADDRESSED:
        return StatusCode.error_no_listeners
    return StatusCode.error_io


def library_timeout(ms):
    if ms is None or ms >= constants.VI_TMO_INFINITE:
        return constants.VI_TMO_INFINITE
    return max(MIN_TIMEOUT_MS, int(ms))


_tables = {}
_tables_lock = threading.Lock()


def boards_of(lib):
    """The table of the boards of a loaded library, one per process: what
    one backend set on a board (its time-out) holds for every other."""
    with _tables_lock:
        if lib not in _tables:
            _tables[lib] = Boards(lib)
        return _tables[lib]


class Boards:
    """The boards as this process drives them through one library (one
    per library, boards_of), a table indexed by board
    number: each board's thread lock, the time-out last set on it, REN as
    last driven (the chip cannot read it back), the device it last
    addressed and how ("talk", "listen"), and how deep the holding thread
    is in a BoardUse. What it addressed is known only while the board is
    held, since another program may address it after."""

    def __init__(self, lib):
        self.lib = lib
        self.locks = [threading.RLock() for _ in range(gl.BOARDS)]
        self.timeouts = [None] * gl.BOARDS
        self.ren = [None] * gl.BOARDS
        self.addressed = [None] * gl.BOARDS
        self.holds = [0] * gl.BOARDS
        # Whether the library knows the board, and whether a foreign GPIB
        # library drives it: once known, for good (the library finds its
        # boards once per process).
        self.known = [False] * gl.BOARDS
        self.foreign = [False] * gl.BOARDS
        # A receive buffer per board, kept: a read allocates nothing.
        self._buffers = [ctypes.create_string_buffer(0) for _ in range(gl.BOARDS)]

    def buffer(self, board, size):
        """The board's receive buffer, of at least size bytes; use it while
        the board is held."""
        if ctypes.sizeof(self._buffers[board]) < size:
            self._buffers[board] = ctypes.create_string_buffer(size)
        return self._buffers[board]

    def plain(self, board):
        """Whether the board's reads go through its chip alone: a native
        board with no FIFO chip, not in extended mode. Ask it holding the
        board, once a call brought it up (the library probes for the FIFO
        chip then)."""
        lib = self.lib
        return (not self.foreign[board] and lib.feature(gl.FEATURE_FIFO_CHIP) == 0
                and lib.feature(gl.FEATURE_EXTENDED_MODE) == 0)

    def forget_timeouts(self):
        """After a time-out set while an unknown board was asked for: it
        went to the thread's current board, whichever that was."""
        self.timeouts = [None] * gl.BOARDS

    def use(self, board, timeout, lock_timeout=None):
        """The board held for a few calls (a context manager: BoardUse)."""
        return BoardUse(self, board, timeout, lock_timeout)

    def devices_on(self, lib):
        """Primary addresses that answer on the current board."""
        if lib.probe_tells():
            return [a for a in range(MAX_PRIMARY + 1) if lib.listener_present(a)]
        # The listener probe answers 1 for every address here: a serial
        # poll, which only a device at the address can answer, tells instead.
        own = lib.inp(REG_ADDRESS_0) & ADDRESS_MASK
        found = []
        for address in range(MAX_PRIMARY + 1):
            if address == own:
                continue
            poll, status = c_uint8(0), c_uint32(0)
            if lib.spoll(address, byref(poll), byref(status)) == 0:
                found.append(address)
        return found


class BoardUse:
    """Holds a board for a few library calls: this process's threads kept
    off it (the board's thread lock), then every program's (the library's
    board lock, held across the calls as gpbus_hold_board holds it), the
    board selected and its time-out set. The library's lock wait is its
    time-out: lock_timeout while waiting for the lock (default: timeout).
    When the board cannot be used the context gives None and `failure`
    says why: no such board, or another program kept it past the wait."""

    def __init__(self, boards, board, timeout, lock_timeout=None):
        self.boards = boards
        self.board = board
        self.timeout = library_timeout(timeout)
        self.lock_timeout = self.timeout if lock_timeout is None else library_timeout(lock_timeout)
        self.failure = None
        self._held = False

    def _set_timeout(self, ms):
        if self.boards.timeouts[self.board] != ms:
            self.boards.lib.settimeout(ms)
            self.boards.timeouts[self.board] = ms

    def __enter__(self):
        # The one wait is the lock's, of lock_timeout: the board is selected
        # and its wait set without the lock, and what needs the lock (is
        # there such a board?) is asked once it is held.
        boards = self.boards
        boards.locks[self.board].acquire()
        try:
            lib = boards.lib
            lib.boardselect(self.board)  # ignored for a board the library does not know
            self._set_timeout(self.lock_timeout)
            if lib.hold_board(self.board, self.lock_timeout) != 0:
                self.failure = StatusCode.error_timeout
                return None
            self._held = True
            boards.holds[self.board] += 1
            if not boards.known[self.board]:
                if not lib.selected(self.board):
                    boards.forget_timeouts()
                    self.failure = StatusCode.error_resource_not_found
                    return None
                boards.foreign[self.board] = lib.is_foreign()
                boards.known[self.board] = True
            self._set_timeout(self.timeout)
            return lib
        except BaseException:
            self._leave()
            raise

    def __exit__(self, *exc):
        self._leave()
        return False

    def _leave(self):
        boards = self.boards
        if self._held:
            self._held = False
            boards.holds[self.board] -= 1
            if boards.holds[self.board] == 0:
                # Once the board is free another program may address the
                # bus: what this process addressed is known no longer.
                boards.addressed[self.board] = None
            boards.lib.release_board(self.board)
        boards.locks[self.board].release()
