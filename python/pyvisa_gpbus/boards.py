"""Board use: a board held for a few library calls, selected, with the
session's time-out set."""
from pyvisa.constants import StatusCode

from .sessions import _library_timeout


class _BoardUse:
    """Holds a board for a few library calls: this process's threads kept
    off it (the board's thread lock), then every program's (the library's
    board lock, held across the calls as gpbus_hold_board holds it), the
    board selected and its time-out set. The library's lock wait is its
    time-out: lock_timeout while waiting for the lock (default: timeout).
    When the board cannot be used the context gives None and `failure`
    says why: no such board, or another program kept it past the wait."""

    def __init__(self, backend, board, timeout, lock_timeout=None):
        self.backend = backend
        self.board = board
        self.timeout = _library_timeout(timeout)
        self.lock_timeout = self.timeout if lock_timeout is None else _library_timeout(lock_timeout)
        self.failure = None
        self._held = False

    def _set_timeout(self, ms):
        if self.backend._board_timeouts[self.board] != ms:
            self.backend.lib.settimeout(ms)
            self.backend._board_timeouts[self.board] = ms

    def __enter__(self):
        backend = self.backend
        backend._board_locks[self.board].acquire()
        try:
            lib = backend.lib
            if not lib.select(self.board):
                self.failure = StatusCode.error_resource_not_found
                return None
            self._set_timeout(self.lock_timeout)
            if lib.hold_board(self.board, self.lock_timeout) != 0:
                self.failure = StatusCode.error_timeout
                return None
            self._held = True
            backend._holds[self.board] += 1
            self._set_timeout(self.timeout)
            return lib
        except BaseException:
            self._leave()
            raise

    def __exit__(self, *exc):
        self._leave()
        return False

    def _leave(self):
        backend = self.backend
        if self._held:
            self._held = False
            backend._holds[self.board] -= 1
            if backend._holds[self.board] == 0:
                # Once the board is free another program may address the
                # bus: what this process addressed is known no longer.
                backend._addressed[self.board] = None
            backend.lib.release_board(self.board)
        backend._board_locks[self.board].release()
