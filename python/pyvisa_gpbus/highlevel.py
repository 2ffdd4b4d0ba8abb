"""The PyVISA backend: the library class PyVISA calls, which keeps the
table of sessions and hands each operation to its session (gpib.py), to the
events (events.py) or to the asynchronous jobs (jobs.py). Boards are used
through boards.py; VISA locks are locks.py's. Sessions, events and VISA
locks live here only: the library has none.
"""
import itertools
import os
import sys
import threading

from pyvisa import constants, errors, rname
from pyvisa.constants import StatusCode
from pyvisa.highlevel import VisaLibraryBase
from pyvisa.util import LibraryPath

from . import library as gl
from . import locks
from .boards import POLL_PROBE_TIMEOUT_MS, VISA_DEFAULT_TIMEOUT_MS, boards_of
from .events import EventContext, Events, SessionEvents
from .gpib import open_session
from .jobs import Jobs
from .sessions import ResourceManagerSession, Session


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


class GpbusVisaLibrary(VisaLibraryBase):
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
            self.lib = gl.load(self.library_path.path)
        except AttributeError as missing:
            raise OSError("%s lacks an operation: %s" % (self.library_path.path, missing)) from None
        self.boards = boards_of(self.lib)
        # Sessions and event contexts by handle, under one re-entrant lock
        # with the events: a resource PyVISA collects closes itself (close)
        # on whichever thread the collection runs, maybe one that holds the
        # lock already.
        self.sessions = {}
        self._next_handle = itertools.count(1)
        self.table_lock = threading.Condition(threading.RLock())
        self.events = Events(self)
        self.jobs = Jobs(self.events)

    # ---- the table of sessions

    def new_handle(self, record):
        with self.table_lock:
            handle = next(self._next_handle)
            self.sessions[handle] = record
        return handle

    def _sessions_now(self):
        """(handle, record) of the table, a copy. A collection may run in
        the middle of the copy (it allocates) and close a resource PyVISA
        collects, on this thread, changing the table: copied again then."""
        with self.table_lock:
            while True:
                try:
                    return list(self.sessions.items())
                except RuntimeError:  # the table changed during the copy
                    continue

    def open_sessions(self):
        """(handle, session) of every open session, a copy."""
        return [(h, r) for h, r in self._sessions_now() if isinstance(r, Session)]

    def _session(self, session):
        record = self.sessions.get(session)
        if not isinstance(record, Session):
            raise errors.InvalidSession()
        return record

    def _event_target(self, session):
        """A session that has events: a resource's, or the resource manager's."""
        record = self.sessions.get(session)
        if not isinstance(record, (Session, ResourceManagerSession)):
            raise errors.InvalidSession()
        return record

    def _finish(self, session, status, operation=None):
        """The status of a VISA operation, as PyVISA takes it (an error
        raised); a failed operation first raises the session's exception
        event."""
        if status < 0 and operation is not None:
            record = self.sessions.get(session)
            if isinstance(record, (Session, ResourceManagerSession)):
                self.events.exception(session, record, StatusCode(status), operation)
        return self.handle_return_value(session, status)

    def _run(self, session, operation, method, *args):
        """The status of a session's operation that gives a status alone."""
        return self._finish(session, getattr(self._session(session), method)(*args), operation)

    def _run_for_value(self, session, operation, method, *args):
        """(value, status) of a session's operation that gives a value."""
        value, code = getattr(self._session(session), method)(*args)
        return value, self._finish(session, code, operation)

    # ---- resource manager, opening and closing

    def open_default_resource_manager(self):
        handle = self.new_handle(ResourceManagerSession(SessionEvents()))
        return handle, self._finish(handle, StatusCode.success)

    def open(self, session, resource_name, access_mode=constants.AccessModes.no_lock,
             open_timeout=constants.VI_TMO_IMMEDIATE):
        record = open_session(self.boards, resource_name)
        if record is None:
            return 0, self._finish(session, StatusCode.error_invalid_resource_name, "viOpen")
        if record.board >= gl.BOARDS:
            return 0, self._finish(session, StatusCode.error_resource_not_found, "viOpen")
        use = record.on_board()
        with use as lib:
            self.boards.addressed[record.board] = None
            present = lib is not None and lib.board_present() != 0
            if present and record.device and lib.probe_tells():
                present = lib.listener_present(record.address) != 0
        if use.failure == StatusCode.error_timeout:
            # The resource is there; another program keeps its board.
            return 0, self._finish(session, StatusCode.error_resource_busy, "viOpen")
        if not present:
            self._no_board_answers()
            return 0, self._finish(session, StatusCode.error_resource_not_found, "viOpen")
        record.events = SessionEvents()
        record.lock = locks.ResourceLock(record.resource_key)
        if access_mode in (constants.AccessModes.exclusive_lock, constants.AccessModes.shared_lock):
            kind_wanted = locks.EXCLUSIVE if access_mode == constants.AccessModes.exclusive_lock else locks.SHARED
            try:
                record.lock.acquire(kind_wanted, None if open_timeout is None
                                    or open_timeout >= constants.VI_TMO_INFINITE else open_timeout)
            except TimeoutError:
                record.lock.close()
                return 0, self._finish(session, StatusCode.error_resource_locked, "viOpen")
        handle = self.new_handle(record)
        return handle, self._finish(handle, StatusCode.success)

    def _no_board_answers(self):
        """Raises PortDriverError when no board is found and no port driver answers."""
        for board in range(gl.BOARDS):
            use = self.boards.use(board, POLL_PROBE_TIMEOUT_MS, VISA_DEFAULT_TIMEOUT_MS)
            with use as lib:
                # A board another program holds is there.
                if use.failure == StatusCode.error_timeout or (lib is not None and lib.board_present()):
                    return
        if not gl.port_driver_answers():
            raise PortDriverError(_no_port_driver_text())

    def close(self, session):
        with self.table_lock:
            record = self.sessions.pop(session, None)
            if isinstance(record, ResourceManagerSession):
                closing = [r for _, r in self.open_sessions()]
                self.sessions.clear()
            else:
                closing = [record] if isinstance(record, Session) else []
        if record is None:
            return StatusCode.error_invalid_object
        for closed in closing:
            if closed.lock is not None:
                closed.lock.close()
            self.events.forget(closed)
            with self.table_lock:
                self.jobs.forget(closed)
        self.events.watch()
        return StatusCode.success

    def list_resources(self, session, query="?*::INSTR"):
        found = []
        for board in range(gl.BOARDS):
            use = self.boards.use(board, POLL_PROBE_TIMEOUT_MS, VISA_DEFAULT_TIMEOUT_MS)
            with use as lib:
                if use.failure == StatusCode.error_timeout:
                    return self._finish(session, use.failure, "viFindRsrc")
                if lib is None or lib.board_present() == 0:
                    continue
                found.append("GPIB%d::INTFC" % board)
                self.boards.addressed[board] = None
                found.extend("GPIB%d::%d::INSTR" % (board, a) for a in self.boards.devices_on(lib))
        if not found and not gl.port_driver_answers():
            raise PortDriverError(_no_port_driver_text())
        return rname.filter(found, query)

    # ---- attributes

    def get_attribute(self, session, attribute):
        target = self.sessions.get(session)
        if isinstance(target, EventContext):
            value, code = target.get_attribute(attribute)
            return value, (code if code == StatusCode.success else self._finish(session, code))
        return self._run_for_value(session, "viGetAttribute", "get_attribute", attribute)

    def set_attribute(self, session, attribute, state):
        return self._run(session, "viSetAttribute", "set_attribute", attribute, state)

    # ---- message exchange

    def write(self, session, data):
        return self._run_for_value(session, "viWrite", "write", bytes(data))

    def read(self, session, count):
        return self._run_for_value(session, "viRead", "read", count)

    def flush(self, session, mask):
        return self._run(session, "viFlush", "flush", mask)

    def read_asynchronously(self, session, count):
        buffer, job_id, code = self.jobs.read(session, self._session(session), count)
        return buffer, job_id, self._finish(session, code, "viReadAsync")

    def write_asynchronously(self, session, data):
        job_id, code = self.jobs.write(session, self._session(session), bytes(data))
        return job_id, self._finish(session, code, "viWriteAsync")

    def get_buffer_from_id(self, job_id):
        return self.jobs.buffer(job_id)

    # ---- device operations and bus control

    def clear(self, session):
        return self._run(session, "viClear", "clear")

    def assert_trigger(self, session, protocol):
        return self._run(session, "viAssertTrigger", "assert_trigger", protocol)

    def read_stb(self, session):
        return self._run_for_value(session, "viReadSTB", "read_stb")

    def gpib_pass_control(self, session, primary_address, secondary_address):
        return self._run(session, "viGpibPassControl", "gpib_pass_control", primary_address, secondary_address)

    def gpib_control_ren(self, session, mode):
        return self._run(session, "viGpibControlREN", "gpib_control_ren", mode)

    def gpib_control_atn(self, session, mode):
        return self._run(session, "viGpibControlATN", "gpib_control_atn", mode)

    def gpib_send_ifc(self, session):
        return self._run(session, "viGpibSendIFC", "gpib_send_ifc")

    def gpib_command(self, session, data):
        return self._run_for_value(session, "viGpibCommand", "gpib_command", bytes(data))

    # ---- VISA locks

    def lock(self, session, lock_type, timeout, requested_key=None):
        return self._run_for_value(session, "viLock", "lock_resource", lock_type, timeout, requested_key)

    def unlock(self, session):
        return self._run(session, "viUnlock", "unlock_resource")

    # ---- events

    def enable_event(self, session, event_type, mechanism, context=None):
        code = self.events.enable(session, self._event_target(session), event_type, mechanism)
        return self._finish(session, code, "viEnableEvent")

    def disable_event(self, session, event_type, mechanism):
        code = self.events.disable(self._event_target(session), event_type, mechanism)
        return self._finish(session, code, "viDisableEvent")

    def discard_events(self, session, event_type, mechanism):
        code = self.events.discard(self._event_target(session), event_type, mechanism)
        return self._finish(session, code, "viDiscardEvents")

    def wait_on_event(self, session, in_event_type, timeout):
        event_type, context, code = self.events.wait(self._event_target(session), in_event_type, timeout)
        return event_type, context, self._finish(session, code, "viWaitOnEvent")

    def install_handler(self, session, event_type, handler, user_handle):
        *installed, code = self.events.install(self._event_target(session), event_type, handler, user_handle)
        return (*installed, self._finish(session, code, "viInstallHandler"))

    def uninstall_handler(self, session, event_type, handler, user_handle=None):
        code = self.events.uninstall(self._event_target(session), event_type, handler, user_handle)
        return self._finish(session, code, "viUninstallHandler")
