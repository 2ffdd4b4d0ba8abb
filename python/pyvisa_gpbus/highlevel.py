"""The PyVISA backend: VISA sessions over the library's boards and devices.

Each call selects the session's board, sets the library's time-out to the
session's, and runs one or a few library operations on it; a lock per board
keeps another thread's session on that board from changing either in
between, and the library's board lock, held across the operations, keeps
every other program's calls from coming between them (addressing, then the
block). A board another program keeps past the time-out is VI_ERROR_TMO.
Sessions, events and VISA locks live here only: the library has none.

Reads take exactly the bytes the device sends: the block receive, with the
chip's own end-of-string detection set to the session's termination
character, stops at that byte, at END or at the count, and drops nothing;
it takes control of the bus before the last byte it is asked for, so that a
read that stops at its count leaves the next byte with the device.
"""
import itertools
import os
import sys
import threading
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants, errors, rname
from pyvisa.constants import StatusCode
from pyvisa.highlevel import VisaLibraryBase
from pyvisa.util import LibraryPath

from . import library as gl
from . import locks
from .attributes import Attributes
from .boards import _BoardUse
from .events import Events
from .gpib import GpibOperations
from .jobs import Jobs
from .sessions import (_ADDRESS_MASK, _MAX_PRIMARY, _POLL_PROBE_TIMEOUT_MS, _REG_ADDRESS_0, _VISA_DEFAULT_TIMEOUT_MS,
                       _Session, parse_gpib_name)


class PortDriverError(errors.VisaIOError):
    """VI_ERROR_RSRC_NFOUND, saying which port driver did not answer."""

    def __init__(self, detail):
        super().__init__(StatusCode.error_resource_not_found)
        self.detail = detail
        self.args = ("%s %s" % (self.args[0], detail),)

    def __reduce__(self):
        return (PortDriverError, (self.detail,))


def _no_port_driver_text():
    text = "(no GPIB board found: the port driver %s does not answer" % gl.port_driver_name()
    if gl.PORTDEV_ENV in os.environ or sys.platform != "win32":
        text += "; %s names the socket of another" % gl.PORTDEV_ENV
    return text + ")"


class GpbusVisaLibrary(Attributes, GpibOperations, Events, Jobs, VisaLibraryBase):
    """PyVISA backend over GPBUSLIB: ``pyvisa.ResourceManager("@gpbus")``."""

    @staticmethod
    def get_library_paths():
        return tuple(LibraryPath(path, found_by) for path, found_by in gl.candidate_paths())

    @staticmethod
    def get_debug_info():
        from . import __version__, SUPPORTED_PYVISA

        paths = ["%s (%s)" % (p, how) for p, how in gl.candidate_paths()]
        return {"Version": __version__, "PyVISA versions": SUPPORTED_PYVISA, "Library paths": paths,
                "Port driver": gl.port_driver_name()}

    def _init(self):
        try:
            self.lib = gl.Library(self.library_path.path)
        except AttributeError as missing:
            raise OSError("%s lacks an operation: %s" % (self.library_path.path, missing)) from None
        self._sessions = {}
        self._next_handle = itertools.count(1)
        # The sessions and the events under one re-entrant lock: a resource
        # PyVISA collects closes itself (close) on whichever thread the
        # collection runs, maybe one that holds the lock already.
        self._events = threading.Condition(threading.RLock())
        self._sessions_lock = self._events
        self._board_locks = [threading.RLock() for _ in range(gl.BOARDS)]
        self._board_timeouts = [None] * gl.BOARDS
        # REN as this process last drove it (the chip cannot read it back).
        self._ren = [None] * gl.BOARDS
        # The device a board last addressed and how ("talk", "listen"), for
        # sessions that turn readdressing off: known while the board is held
        # only (_BoardUse), since another program may address it after.
        self._addressed = [None] * gl.BOARDS
        # How deep the holding thread is in _BoardUse, per board.
        self._holds = [0] * gl.BOARDS
        self._watcher = None
        self._watcher_stop = threading.Event()
        self._jobs = {}
        self._next_job = itertools.count(1)

    # ---- sessions

    def _new_handle(self, record):
        with self._sessions_lock:
            handle = next(self._next_handle)
            self._sessions[handle] = record
        return handle

    def _get(self, session):
        record = self._sessions.get(session)
        if not isinstance(record, _Session):
            raise errors.InvalidSession()
        return record

    def _on_board(self, record, timeout=None):
        """Enters a session's board: selected, with the time-out set."""
        return _BoardUse(self, record.board, record.timeout if timeout is None else timeout)

    def _finish(self, session, status):
        return self.handle_return_value(session, status)

    def _locked_out(self, record):
        return record.lock is not None and record.lock.locked_out()

    def open_default_resource_manager(self):
        handle = self._new_handle("RM")
        return handle, self._finish(handle, StatusCode.success)

    def open(self, session, resource_name, access_mode=constants.AccessModes.no_lock,
             open_timeout=constants.VI_TMO_IMMEDIATE):
        parsed = parse_gpib_name(resource_name)
        if parsed is None:
            return 0, self._finish(session, StatusCode.error_invalid_resource_name)
        board, kind, primary, secondary = parsed
        record = _Session(resource_name, board, kind, primary, secondary)
        if board >= gl.BOARDS:
            return 0, self._finish(session, StatusCode.error_resource_not_found)
        use = self._on_board(record)
        with use as lib:
            self._addressed[board] = None
            present = lib is not None and lib.board_present() != 0
            if present and kind == "INSTR" and lib.probe_tells():
                present = lib.listener_present(record.address) != 0
        if use.failure == StatusCode.error_timeout:
            return 0, self._finish(session, use.failure)
        if not present:
            self._no_board_answers()
            return 0, self._finish(session, StatusCode.error_resource_not_found)
        record.lock = locks.ResourceLock(record.resource_key)
        if access_mode in (constants.AccessModes.exclusive_lock, constants.AccessModes.shared_lock):
            kind_wanted = locks.EXCLUSIVE if access_mode == constants.AccessModes.exclusive_lock else locks.SHARED
            try:
                record.lock.acquire(kind_wanted, None if open_timeout is None
                                    or open_timeout >= constants.VI_TMO_INFINITE else open_timeout)
            except TimeoutError:
                record.lock.close()
                return 0, self._finish(session, StatusCode.error_resource_locked)
        handle = self._new_handle(record)
        return handle, self._finish(handle, StatusCode.success)

    def _no_board_answers(self):
        """Raises PortDriverError when no board is found and no port driver answers."""
        for board in range(gl.BOARDS):
            use = _BoardUse(self, board, _POLL_PROBE_TIMEOUT_MS, _VISA_DEFAULT_TIMEOUT_MS)
            with use as lib:
                # A board another program holds is there.
                if use.failure == StatusCode.error_timeout or (lib is not None and lib.board_present()):
                    return
        if not gl.port_driver_answers():
            raise PortDriverError(_no_port_driver_text())

    def close(self, session):
        with self._sessions_lock:
            record = self._sessions.pop(session, None)
            if record == "RM":
                # Copies (one step, no collection in between) to go through.
                closing = [r for r in self._sessions.copy().values() if isinstance(r, _Session)]
                self._sessions.clear()
            else:
                closing = [record] if isinstance(record, _Session) else []
        if record is None:
            return StatusCode.error_invalid_object
        for closed in closing:
            closed.enabled.clear()
            if closed.lock is not None:
                closed.lock.close()
            with self._events:
                for _, context in closed.queue:
                    self._sessions.pop(context, None)
                closed.queue.clear()
                for job_id in [j for j, job in self._jobs.copy().items() if job.record is closed]:
                    self._jobs.pop(job_id, None)
        self._watch()
        return StatusCode.success

    def list_resources(self, session, query="?*::INSTR"):
        found = []
        for board in range(gl.BOARDS):
            use = _BoardUse(self, board, _POLL_PROBE_TIMEOUT_MS, _VISA_DEFAULT_TIMEOUT_MS)
            with use as lib:
                if use.failure == StatusCode.error_timeout:
                    return self._finish(session, use.failure)
                if lib is None or lib.board_present() == 0:
                    continue
                found.append("GPIB%d::INTFC" % board)
                self._addressed[board] = None
                found.extend("GPIB%d::%d::INSTR" % (board, a) for a in self._devices_on(lib))
        if not found and not gl.port_driver_answers():
            raise PortDriverError(_no_port_driver_text())
        return rname.filter(found, query)

    def _devices_on(self, lib):
        """Primary addresses that answer on the current board."""
        if lib.probe_tells():
            return [a for a in range(_MAX_PRIMARY + 1) if lib.listener_present(a)]
        # The listener probe answers 1 for every address here: a serial
        # poll, which only a device at the address can answer, tells instead.
        own = lib.inp(_REG_ADDRESS_0) & _ADDRESS_MASK
        found = []
        for address in range(_MAX_PRIMARY + 1):
            if address == own:
                continue
            poll, status = c_uint8(0), c_uint32(0)
            if lib.spoll(address, byref(poll), byref(status)) == 0:
                found.append(address)
        return found
