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
import collections
import ctypes
import itertools
import os
import re
import sys
import threading
import time
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants, errors, rname
from pyvisa.constants import StatusCode
from pyvisa.highlevel import VisaLibraryBase
from pyvisa.util import LibraryPath

from . import library as gl
from . import locks

# Registers of the uPD7210, for what no operation answers. Read: 4 address
# status, 6 the first address register (low five bits: the own address).
# Write: 3 serial poll mode (the board's status byte), 5 auxiliary mode,
# 7 end-of-string.
_REG_ADDRESS_STATUS = 4
_ADDRESS_STATUS_CIC = 0x80
_ADDRESS_STATUS_NOT_ATN = 0x40
_ADDRESS_STATUS_LISTENER = 0x04
_ADDRESS_STATUS_TALKER = 0x02
_REG_ADDRESS_0 = 6
_ADDRESS_MASK = 0x1F
_REG_SERIAL_POLL_MODE = 3
_REG_AUX_MODE = 5
_REG_EOS = 7
# Auxiliary register A: end on the end-of-string byte, compared on 8 bits.
_AUX_REG_A = 0x80
_AUX_A_END_ON_EOS = 0x04 | 0x10

_MAX_PRIMARY = 30
_MAX_SECONDARY = 30
_SECONDARY_BYTE = 0x60  # a secondary address on the bus: 0x60 + 0 to 30
_MIN_TIMEOUT_MS = 2  # the library's shortest time-out
_VISA_DEFAULT_TIMEOUT_MS = 2000
# The time-out of the serial polls that find devices on a board whose
# listener probe cannot tell: long enough for any device to answer a poll.
_POLL_PROBE_TIMEOUT_MS = 20
# The time-out of the polls that find which device requests service.
_REQUEST_POLL_TIMEOUT_MS = 100
_RQS = 0x40
# How often the service-request watcher looks at SRQ (the library's own
# waits look every 10 ms).
_SRQ_LOOK_S = 0.005
_MAX_QUEUE_LENGTH = 50
_DRAIN_CHUNK = 4096

_MANUFACTURER_NAME = "GPBUS"
_MANUFACTURER_ID = 0x3FFF  # no registered VISA vendor number
_IMPL_VERSION = 0x00100000  # 1.0.0
_SPEC_VERSION = 0x00500800  # VISA 5.8

_INSTR = re.compile(r"^GPIB(\d*)::(\d+)(?:::(\d+))?(?:::INSTR)?$", re.IGNORECASE)
_INTFC = re.compile(r"^GPIB(\d*)::INTFC$", re.IGNORECASE)

A = constants.ResourceAttribute
E = constants.EventType
_TRUE, _FALSE = constants.VI_TRUE, constants.VI_FALSE
_EVENT_TYPES = {
    "INSTR": (E.service_request, E.io_completion),
    "INTFC": (E.io_completion,),
}
_ALL_EVENTS = constants.VI_ALL_ENABLED_EVENTS
_MECHANISMS = (constants.EventMechanism.queue, constants.EventMechanism.handler,
               constants.EventMechanism.suspend_handler)
_BUFFER_MASKS = {
    # mask: (read buffer: None, "discard" or "drain"; write buffer touched)
    constants.BufferOperation.discard_read_buffer: "drain",
    constants.BufferOperation.discard_read_buffer_no_io: "discard",
    constants.BufferOperation.discard_receive_buffer: "discard",
    constants.BufferOperation.discard_receive_buffer2: "discard",
    constants.BufferOperation.flush_write_buffer: None,
    constants.BufferOperation.discard_write_buffer: None,
    constants.BufferOperation.flush_transmit_buffer: None,
    constants.BufferOperation.discard_transmit_buffer: None,
}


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


class _BoardKept(Exception):
    """An attribute the board answers, while another program keeps the board."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class _Session:
    def __init__(self, name, board, kind, primary=None, secondary=None):
        self.name = name
        self.board = board
        self.kind = kind  # "INSTR" or "INTFC"
        self.primary = primary
        self.secondary = secondary  # None: no secondary address
        self.timeout = _VISA_DEFAULT_TIMEOUT_MS
        self.termchar = 0x0A
        self.termchar_enabled = False
        self.send_end = True
        self.suppress_end = False
        self.unaddress = False
        self.readdress = True
        self.dma_allowed = False
        self.file_append = False
        self.max_queue = _MAX_QUEUE_LENGTH
        # A read that stopped at its count before the message's end: the
        # rest waits with the device (what flush(VI_READ_BUF) drops).
        self.partial = False
        self.enabled = {}  # event type: set of mechanisms
        self.queue = collections.deque()  # (event type, context handle)
        self.suspended = collections.deque()
        self.handlers = []  # (event type, handler, user handle)
        self.request_poll = None  # the status byte of the poll that found a request
        self.lock = None

    @property
    def address(self):
        """The library's device address: primary, or primary * 100 + secondary."""
        return self.primary if self.secondary is None else self.primary * 100 + self.secondary

    @property
    def addressing(self):
        """The command text words that name the device."""
        words = str(self.primary)
        return words if self.secondary is None else "%s SEC %d" % (words, self.secondary)

    @property
    def canonical_name(self):
        """GPIB0::5::INSTR; a secondary address 0 as its bus byte (96), which
        PyVISA 1.11 reads back as 0 where it would read 0 as none."""
        if self.kind == "INTFC":
            return "GPIB%d::INTFC" % self.board
        if self.secondary is None:
            return "GPIB%d::%d::INSTR" % (self.board, self.primary)
        secondary = self.secondary or _SECONDARY_BYTE
        return "GPIB%d::%d::%d::INSTR" % (self.board, self.primary, secondary)

    @property
    def resource_key(self):
        if self.kind == "INTFC":
            return "GPIB%d::INTFC" % self.board
        return "GPIB%d::%d::%s::INSTR" % (self.board, self.primary,
                                          "-" if self.secondary is None else self.secondary)


class _EventContext:
    """What an event's context answers: its type and, for an I/O completion, its job."""

    def __init__(self, event_type, session, attributes):
        self.event_type = event_type
        self.session = session
        self.attributes = attributes


class _Job:
    def __init__(self, record, job_id, buffer, operation):
        self.record = record
        self.job_id = job_id
        self.buffer = buffer
        self.operation = operation


def parse_gpib_name(name):
    """(board, kind, primary, secondary) of a GPIB resource name, or None."""
    match = _INTFC.match(name)
    if match:
        return int(match.group(1) or 0), "INTFC", None, None
    match = _INSTR.match(name)
    if not match:
        return None
    primary = int(match.group(2))
    secondary = int(match.group(3) or 0)
    # PyVISA 1.11 writes every GPIB name with a secondary address, 0 when
    # none was given: so 0 stands for none, and a secondary address 0 is
    # given as its bus byte, 96 (96 to 126 are 0 to 30).
    if secondary >= _SECONDARY_BYTE:
        secondary -= _SECONDARY_BYTE
    elif secondary == 0:
        secondary = None
    elif secondary > _MAX_SECONDARY:
        return None
    if primary > _MAX_PRIMARY or (secondary is not None and secondary > _MAX_SECONDARY):
        return None
    return int(match.group(1) or 0), "INSTR", primary, secondary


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


def _library_timeout(ms):
    if ms is None or ms >= constants.VI_TMO_INFINITE:
        return constants.VI_TMO_INFINITE
    return max(_MIN_TIMEOUT_MS, int(ms))


def _wait_seconds(ms):
    return None if ms is None or ms >= constants.VI_TMO_INFINITE else max(0, ms) / 1000.0


def _boolean(value):
    return _TRUE if value else _FALSE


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

    # ---- attributes

    def get_attribute(self, session, attribute):
        target = self._sessions.get(session)
        if isinstance(target, _EventContext):
            return self._event_attribute(session, target, attribute)
        record = self._get(session)
        try:
            value = self._attribute(record, attribute)
        except _BoardKept as kept:
            return None, self._finish(session, kept.code)
        if value is None:
            return None, self._finish(session, StatusCode.error_nonsupported_attribute)
        return value, self._finish(session, StatusCode.success)

    def _attribute(self, record, attribute):
        instr = record.kind == "INSTR"
        common = {
            A.timeout_value: record.timeout,
            A.termchar: record.termchar,
            A.termchar_enabled: _boolean(record.termchar_enabled),
            A.send_end_enabled: _boolean(record.send_end),
            A.interface_number: record.board,
            A.interface_type: constants.InterfaceType.gpib,
            A.resource_name: record.canonical_name,
            A.resource_class: record.kind,
            A.resource_manufacturer_name: _MANUFACTURER_NAME,
            A.resource_manufacturer_id: _MANUFACTURER_ID,
            A.resource_impl_version: _IMPL_VERSION,
            A.resource_spec_version: _SPEC_VERSION,
            A.io_prot: constants.IOProtocol.normal,
            A.dma_allow_enabled: _boolean(record.dma_allowed),
            A.file_append_enabled: _boolean(record.file_append),
            A.max_queue_length: record.max_queue,
            A.trigger_id: constants.VI_TRIG_SW,
            A.gpib_hs488_cable_length: constants.VI_GPIB_HS488_NIMPL,
            A.interface_instrument_name: "GPIB%d (gpbus)" % record.board,
        }
        if attribute in common:
            return common[attribute]
        if attribute == A.resource_lock_state:
            return record.lock.state() if record.lock else locks.NO_LOCK
        if attribute == A.gpib_ren_state:
            ren = self._ren[record.board]
            return constants.LineState.unknown if ren is None else int(ren)
        if instr:
            return {
                A.suppress_end_enabled: _boolean(record.suppress_end),
                A.gpib_primary_address: record.primary,
                A.gpib_secondary_address: (constants.VI_NO_SEC_ADDR if record.secondary is None
                                           else record.secondary),
                A.gpib_unadress_enable: _boolean(record.unaddress),
                A.gpib_readdress_enabled: _boolean(record.readdress),
            }.get(attribute)
        if attribute == A.gpib_secondary_address:
            return constants.VI_NO_SEC_ADDR
        if attribute == A.gpib_system_controller:
            return _TRUE
        if attribute == A.gpib_ndac_state:
            return constants.LineState.unknown  # the chip does not show NDAC
        if attribute == A.device_status_byte:
            return getattr(record, "status_byte", 0)
        if attribute in (A.gpib_primary_address, A.gpib_cic_state, A.gpib_atn_state,
                         A.gpib_address_state, A.gpib_srq_state):
            use = self._on_board(record)
            with use as lib:
                if use.failure == StatusCode.error_timeout:
                    raise _BoardKept(use.failure)
                if lib is None:
                    return None
                if attribute == A.gpib_srq_state:
                    return int(constants.LineState.asserted if lib.srq() else constants.LineState.unasserted)
                if attribute == A.gpib_primary_address:
                    return 0 if lib.is_foreign() else lib.inp(_REG_ADDRESS_0) & _ADDRESS_MASK
                status = lib.inp(_REG_ADDRESS_STATUS)
            if attribute == A.gpib_cic_state:
                return _boolean(status & _ADDRESS_STATUS_CIC)
            if attribute == A.gpib_atn_state:
                return int(constants.LineState.unasserted if status & _ADDRESS_STATUS_NOT_ATN
                           else constants.LineState.asserted)
            if status & _ADDRESS_STATUS_TALKER:
                return int(constants.AddressState.talker)
            if status & _ADDRESS_STATUS_LISTENER:
                return int(constants.AddressState.listenr)
            return int(constants.AddressState.unaddressed)
        return None

    def _readable(self, record, attribute):
        try:
            return self._attribute(record, attribute) is not None
        except _BoardKept:
            return True  # a line state or the like: one the board answers

    def _event_attribute(self, session, context, attribute):
        EA = constants.EventAttribute
        if attribute == EA.event_type:
            return context.event_type, StatusCode.success
        if attribute in context.attributes:
            return context.attributes[attribute], StatusCode.success
        return None, self._finish(session, StatusCode.error_nonsupported_attribute)

    def set_attribute(self, session, attribute, state):
        record = self._get(session)
        instr = record.kind == "INSTR"
        flags = {
            A.termchar_enabled: "termchar_enabled",
            A.send_end_enabled: "send_end",
            A.dma_allow_enabled: "dma_allowed",
            A.file_append_enabled: "file_append",
        }
        if instr:
            flags.update({A.suppress_end_enabled: "suppress_end",
                          A.gpib_unadress_enable: "unaddress",
                          A.gpib_readdress_enabled: "readdress"})
        code = StatusCode.success
        if attribute in flags:
            setattr(record, flags[attribute], bool(state))
        elif attribute == A.timeout_value:
            record.timeout = _library_timeout(state)
        elif attribute == A.termchar:
            if not 0 <= int(state) <= 0xFF:
                code = StatusCode.error_nonsupported_attribute_state
            else:
                record.termchar = int(state)
        elif attribute == A.max_queue_length:
            if int(state) < 1:
                code = StatusCode.error_nonsupported_attribute_state
            else:
                record.max_queue = int(state)
        elif attribute == A.io_prot:
            if state != constants.IOProtocol.normal:
                code = StatusCode.error_nonsupported_attribute_state
        elif attribute == A.trigger_id:
            if state != constants.VI_TRIG_SW:
                code = StatusCode.error_nonsupported_attribute_state
        elif instr and attribute == A.gpib_primary_address:
            if not 0 <= int(state) <= _MAX_PRIMARY:
                code = StatusCode.error_nonsupported_attribute_state
            else:
                record.primary = int(state)
        elif instr and attribute == A.gpib_secondary_address:
            if state == constants.VI_NO_SEC_ADDR:
                record.secondary = None
            elif 0 <= int(state) <= _MAX_SECONDARY:
                record.secondary = int(state)
            else:
                code = StatusCode.error_nonsupported_attribute_state
        elif not instr and attribute == A.gpib_system_controller:
            if not state:
                code = StatusCode.error_nonsupported_attribute_state  # always system controller
        elif not instr and attribute == A.device_status_byte:
            use = self._on_board(record)
            with use as lib:
                if lib is None:
                    code = use.failure
                else:
                    lib.outp(_REG_SERIAL_POLL_MODE, int(state) & 0xFF)
                    record.status_byte = int(state) & 0xFF
        elif self._readable(record, attribute):
            code = StatusCode.error_attribute_read_only
        else:
            code = StatusCode.error_nonsupported_attribute
        return self._finish(session, code)

    # ---- message exchange

    def _address(self, lib, record, role):
        """Addresses the device to talk (the board listens) or to listen."""
        words = ("UNL UNT TALK %s MLA" if role == "talk" else "REN UNL UNT LISTEN %s MTA") % record.addressing
        if role != "talk":
            self._ren[record.board] = True
        if not record.readdress and self._addressed[record.board] == (record.address, role):
            return 0
        result = lib.run(words)
        self._addressed[record.board] = (record.address, role) if result == 0 else None
        return result

    def _unaddress(self, lib, record):
        if record.unaddress:
            self._addressed[record.board] = None
            lib.run("UNT UNL")

    def write(self, session, data):
        record = self._get(session)
        if self._locked_out(record):
            return 0, self._finish(session, StatusCode.error_resource_locked)
        data = bytes(data)
        count, code = self._write_bytes(record, data)
        return count, self._finish(session, code)

    def _write_bytes(self, record, data):
        if not data:
            return 0, StatusCode.success
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return 0, use.failure
            code = status_code(self._write(lib, record, data))
            if (code == StatusCode.error_timeout and record.kind == "INSTR" and lib.probe_tells()
                    and not lib.listener_present(record.address)):
                code = StatusCode.error_no_listeners
        return (len(data) if code == StatusCode.success else 0), code

    def _write(self, lib, record, data):
        """Sends data exactly, EOI on its last byte when send_end is on."""
        status = c_uint32(0)
        if record.kind == "INSTR":
            addressed = self._address(lib, record, "listen")
            if addressed:
                self._addressed[record.board] = None
                return addressed
        else:
            self._addressed[record.board] = None
        if lib.tarray is not None:
            result = lib.tarray(data, len(data), 1 if record.send_end else 0, byref(status))
        else:
            # Without the block transmit: the bytes as data numbers of a command text.
            numbers = " ".join(str(b) for b in data[:-1])
            last = ("EOI %d" if record.send_end else "%d") % data[-1]
            result = lib.run("DATA %s %s" % (numbers, last))
        if record.kind == "INSTR":
            if result:
                self._addressed[record.board] = None
            else:
                self._unaddress(lib, record)
        return result

    def read(self, session, count):
        record = self._get(session)
        if self._locked_out(record):
            return b"", self._finish(session, StatusCode.error_resource_locked)
        data, code = self._read_bytes(record, count)
        return data, self._finish(session, code)

    def _read_bytes(self, record, count):
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return b"", use.failure
            if record.kind == "INSTR":
                addressed = self._address(lib, record, "talk")
                if addressed:
                    return b"", status_code(addressed)
            else:
                self._addressed[record.board] = None
            data = b""
            while True:
                chunk, code = self._block_read(lib, record, count - len(data))
                data += chunk
                # With END suppressed only the termination character or the
                # count ends the read.
                if (code == StatusCode.success and record.suppress_end and len(data) < count
                        and not (record.termchar_enabled and data.endswith(bytes([record.termchar])))):
                    continue
                break
            if record.kind == "INSTR":
                if code in (StatusCode.success, StatusCode.success_termination_character_read,
                            StatusCode.success_max_count_read):
                    self._unaddress(lib, record)
                else:
                    self._addressed[record.board] = None
        record.partial = code == StatusCode.success_max_count_read
        return data, code

    def _block_read(self, lib, record, count):
        """Up to count bytes exactly as they come, ended by END, the
        termination character (when enabled) or the count."""
        if lib.rarray is None:
            return self._receive(lib, record, count)
        buffer = ctypes.create_string_buffer(max(count, 1))
        stored, status = c_uint32(0), c_uint32(0)
        eos_mode = _AUX_A_END_ON_EOS if record.termchar_enabled else 0
        if eos_mode:
            lib.outp(_REG_EOS, record.termchar)
        lib.outp(_REG_AUX_MODE, _AUX_REG_A | eos_mode)
        # Take control before the last byte leaves the chip (native), stop
        # on the end-of-string character as set (foreign). The board's own
        # read leaves ATN as its session set it. (On a native board this
        # makes every byte a wait of its own; splitting off the last byte
        # would lose the byte the chip holds between the two reads.)
        take_control = record.kind == "INSTR" or (eos_mode and lib.is_foreign())
        tcse = lib.rarray_tcse[record.board]
        lib.rarray_tcse[record.board] = 1 if take_control else 0
        try:
            result = lib.rarray(buffer, count, byref(stored), byref(status))
        finally:
            lib.rarray_tcse[record.board] = tcse
            if eos_mode:
                lib.outp(_REG_AUX_MODE, _AUX_REG_A)
        data = buffer.raw[: stored.value]
        code = status_code(result)
        if code != StatusCode.success:
            return data, code
        return data, self._ending(record, data, count, result & gl.STATUS_END)

    @staticmethod
    def _ending(record, data, count, end):
        if record.termchar_enabled and data.endswith(bytes([record.termchar])):
            return StatusCode.success_termination_character_read
        if end:
            return StatusCode.success
        return StatusCode.success_max_count_read if len(data) >= count else StatusCode.success

    def _receive(self, lib, record, count):
        """The board's read without the block receive: ends at END or at the
        library's input end-of-string (whose CR or LF it keeps out)."""
        if record.termchar_enabled:
            lib.setinputEOS(record.termchar)
        buffer = ctypes.create_string_buffer(count + 1)
        stored, status = c_uint32(0), c_uint32(0)
        result = lib.receive(buffer, count, byref(stored), byref(status))
        data = buffer.raw[: stored.value]
        code = status_code(result)
        if code != StatusCode.success:
            return data, code
        return data, self._ending(record, data, count, result & gl.STATUS_END)

    def flush(self, session, mask):
        record = self._get(session)
        if self._locked_out(record):
            return self._finish(session, StatusCode.error_resource_locked)
        actions = []
        left = int(mask)
        for bit, action in _BUFFER_MASKS.items():
            if left & bit:
                actions.append(action)
                left &= ~bit
        if left or not actions:
            return self._finish(session, StatusCode.error_invalid_mask)
        # Writes go out at once: no write buffer holds anything.
        code = StatusCode.success
        if "drain" in actions and record.partial and record.kind == "INSTR":
            # The rest of the message a read stopped in, up to its END.
            saved = record.suppress_end, record.termchar_enabled
            record.suppress_end = record.termchar_enabled = False
            # One hold for every chunk: no other program's call between them.
            use = self._on_board(record)
            try:
                with use as lib:
                    code = use.failure if lib is None else StatusCode.success_max_count_read
                    while code == StatusCode.success_max_count_read:
                        _, code = self._read_bytes(record, _DRAIN_CHUNK)
            finally:
                record.suppress_end, record.termchar_enabled = saved
            if code == StatusCode.success_termination_character_read:
                code = StatusCode.success
        record.partial = False
        return self._finish(session, code)

    # ---- asynchronous transfers

    def read_asynchronously(self, session, count):
        record = self._get(session)
        if self._locked_out(record):
            return None, None, self._finish(session, StatusCode.error_resource_locked)
        job = _Job(record, next(self._next_job), bytearray(count), "viReadAsync")
        self._jobs[job.job_id] = job

        def run():
            data, code = self._read_bytes(record, count)
            job.buffer[: len(data)] = data
            self._complete(session, record, job, code, len(data))

        threading.Thread(target=run, daemon=True, name="gpbus read %d" % job.job_id).start()
        return job.buffer, job.job_id, self._finish(session, StatusCode.success)

    def write_asynchronously(self, session, data):
        record = self._get(session)
        if self._locked_out(record):
            return None, self._finish(session, StatusCode.error_resource_locked)
        data = bytes(data)
        job = _Job(record, next(self._next_job), data, "viWriteAsync")
        self._jobs[job.job_id] = job

        def run():
            count, code = self._write_bytes(record, data)
            self._complete(session, record, job, code, count)

        threading.Thread(target=run, daemon=True, name="gpbus write %d" % job.job_id).start()
        return job.job_id, self._finish(session, StatusCode.success)

    def get_buffer_from_id(self, job_id):
        job = self._jobs.get(job_id)
        return None if job is None else job.buffer

    def _complete(self, session, record, job, code, count):
        EA = constants.EventAttribute
        self._deliver(session, record, E.io_completion, {
            EA.status: code, EA.job_id: job.job_id, EA.return_count: count,
            EA.operation_name: job.operation, EA.buffer: job.buffer,
        })

    # ---- device operations

    def _instrument_text(self, session, text):
        record = self._get(session)
        if record.kind != "INSTR":
            return self._finish(session, StatusCode.error_nonsupported_operation)
        if self._locked_out(record):
            return self._finish(session, StatusCode.error_resource_locked)
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return self._finish(session, use.failure)
            self._addressed[record.board] = None
            return self._finish(session, status_code(lib.run(text % record.addressing)))

    def clear(self, session):
        record = self._get(session)
        record.partial = False
        return self._instrument_text(session, "UNL UNT LISTEN %s SDC UNL")

    def assert_trigger(self, session, protocol):
        return self._instrument_text(session, "UNL UNT LISTEN %s GET UNL")

    def gpib_pass_control(self, session, primary_address, secondary_address):
        record = self._get(session)
        if self._locked_out(record):
            return self._finish(session, StatusCode.error_resource_locked)
        target = _Session("", record.board, "INSTR", primary_address,
                          None if secondary_address == constants.VI_NO_SEC_ADDR else secondary_address)
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return self._finish(session, use.failure)
            self._addressed[record.board] = None
            return self._finish(session, status_code(lib.run("UNL UNT TALK %s TCT" % target.addressing)))

    def read_stb(self, session):
        record = self._get(session)
        if record.kind != "INSTR":
            return 0, self._finish(session, StatusCode.error_nonsupported_operation)
        if self._locked_out(record):
            return 0, self._finish(session, StatusCode.error_resource_locked)
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return 0, self._finish(session, use.failure)
            if record.request_poll is not None:
                poll, record.request_poll = record.request_poll, None
                return poll, self._finish(session, StatusCode.success)
            poll, status = c_uint8(0), c_uint32(0)
            self._addressed[record.board] = None
            result = lib.spoll(record.address, byref(poll), byref(status))
        return poll.value, self._finish(session, status_code(result))

    # ---- bus control

    def gpib_control_ren(self, session, mode):
        record = self._get(session)
        if self._locked_out(record):
            return self._finish(session, StatusCode.error_resource_locked)
        M = constants.RENLineOperation
        device = record.kind == "INSTR"
        texts = {
            M.deassert: None,
            M.asrt: None,
            M.deassert_gtl: "UNL LISTEN %s GTL UNL" if device else "GTL",
            M.asrt_address: "UNL LISTEN %s" if device else None,
            M.asrt_llo: "LLO",
            M.asrt_address_llo: "UNL LISTEN %s LLO" if device else "LLO",
            # GTL as a plain command byte: the keyword would also clear REN.
            M.address_gtl: "UNL LISTEN %s CMD 1 UNL" if device else None,
        }
        if mode not in texts or (mode == M.address_gtl and not device):
            return self._finish(session, StatusCode.error_invalid_mode)
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return self._finish(session, use.failure)
            self._addressed[record.board] = None
            if mode in (M.asrt, M.asrt_address, M.asrt_llo, M.asrt_address_llo):
                lib.ren(1)
                self._ren[record.board] = True
            elif mode in (M.deassert, M.deassert_gtl):
                if mode == M.deassert:
                    lib.ren(0)
                self._ren[record.board] = False
            text = texts[mode]
            result = 0 if text is None else lib.run(text % record.addressing if "%s" in text else text)
        return self._finish(session, status_code(result))

    def gpib_control_atn(self, session, mode):
        record = self._get(session)
        if self._locked_out(record):
            return self._finish(session, StatusCode.error_resource_locked)
        M = constants.ATNLineOperation
        take = {M.asrt: 1, M.asrt_immediate: 1, M.deassert: 0, M.deassert_handshake: 0}
        if mode not in take:
            return self._finish(session, StatusCode.error_invalid_mode)
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return self._finish(session, use.failure)
            status = c_uint32(0)
            self._addressed[record.board] = None
            result = lib.atn(take[mode], byref(status))
        return self._finish(session, status_code(result))

    def gpib_send_ifc(self, session):
        record = self._get(session)
        if self._locked_out(record):
            return self._finish(session, StatusCode.error_resource_locked)
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return self._finish(session, use.failure)
            self._addressed[record.board] = None
            result = lib.run("IFC")
        return self._finish(session, status_code(result))

    def gpib_command(self, session, data):
        record = self._get(session)
        if self._locked_out(record):
            return 0, self._finish(session, StatusCode.error_resource_locked)
        data = bytes(data)
        use = self._on_board(record)
        with use as lib:
            if lib is None:
                return 0, self._finish(session, use.failure)
            status = c_uint32(0)
            self._addressed[record.board] = None
            result = lib.commands(data, len(data), byref(status))
        code = status_code(result)
        return (len(data) if code == StatusCode.success else 0), self._finish(session, code)

    # ---- locks

    def lock(self, session, lock_type, timeout, requested_key=None):
        record = self._get(session)
        if lock_type not in (constants.Lock.exclusive, constants.Lock.shared):
            return None, self._finish(session, StatusCode.error_invalid_lock_type)
        kind = locks.EXCLUSIVE if lock_type == constants.Lock.exclusive else locks.SHARED
        wait = None if timeout is None or timeout >= constants.VI_TMO_INFINITE else max(0, int(timeout))
        try:
            key, nested = record.lock.acquire(kind, wait, requested_key if kind == locks.SHARED else None)
        except TimeoutError:
            return None, self._finish(session, StatusCode.error_timeout)
        except KeyError:
            return None, self._finish(session, StatusCode.error_invalid_access_key)
        if nested:
            code = StatusCode.success_nested_exclusive if kind == locks.EXCLUSIVE else StatusCode.success_nested_shared
        else:
            code = StatusCode.success
        return key, self._finish(session, code)

    def unlock(self, session):
        record = self._get(session)
        if not record.lock.release():
            return self._finish(session, StatusCode.error_session_not_locked)
        return self._finish(session, StatusCode.success)

    # ---- events

    def _check_event(self, record, event_type, mechanism=None, allow_all=False):
        if not (event_type in _EVENT_TYPES[record.kind] or (allow_all and event_type == _ALL_EVENTS)):
            return StatusCode.error_invalid_event
        if mechanism is not None and (mechanism & ~constants.EventMechanism.all or mechanism == 0):
            return StatusCode.error_invalid_mechanism
        return None

    def _types(self, record, event_type):
        return _EVENT_TYPES[record.kind] if event_type == _ALL_EVENTS else (event_type,)

    def enable_event(self, session, event_type, mechanism, context=None):
        record = self._get(session)
        problem = self._check_event(record, event_type, mechanism, allow_all=True)
        M = constants.EventMechanism
        if problem is None and mechanism not in (M.queue, M.handler, M.suspend_handler, M.queue | M.handler,
                                                 M.queue | M.suspend_handler):
            problem = StatusCode.error_invalid_mechanism
        if problem is None and mechanism & (M.handler | M.suspend_handler):
            if not any(t in self._types(record, event_type) for t, _, _ in record.handlers):
                problem = StatusCode.error_handler_not_installed
        if problem is not None:
            return self._finish(session, problem)
        already = True
        release = []
        with self._events:
            for t in self._types(record, event_type):
                enabled = record.enabled.setdefault(t, set())
                wanted = {m for m in _MECHANISMS if mechanism & m}
                # Handler and suspended handler exclude each other.
                if M.handler in wanted:
                    enabled.discard(M.suspend_handler)
                    release.extend(e for e in record.suspended if e[0] == t)
                    record.suspended = collections.deque(e for e in record.suspended if e[0] != t)
                if M.suspend_handler in wanted:
                    enabled.discard(M.handler)
                already = already and wanted <= enabled
                enabled.update(wanted)
        for event_type_, attrs in release:
            self._call_handlers(session, record, event_type_, attrs)
        self._watch()
        return self._finish(session, StatusCode.success_event_already_enabled if already else StatusCode.success)

    def disable_event(self, session, event_type, mechanism):
        record = self._get(session)
        problem = self._check_event(record, event_type, mechanism, allow_all=True)
        if problem is not None:
            return self._finish(session, problem)
        was = False
        with self._events:
            for t in self._types(record, event_type):
                enabled = record.enabled.get(t, set())
                dropped = {m for m in _MECHANISMS if mechanism & m} & enabled
                was = was or bool(dropped)
                enabled -= dropped
        self._watch()
        return self._finish(session, StatusCode.success if was else StatusCode.success_event_already_disabled)

    def discard_events(self, session, event_type, mechanism):
        record = self._get(session)
        problem = self._check_event(record, event_type, mechanism, allow_all=True)
        if problem is not None:
            return self._finish(session, problem)
        types = self._types(record, event_type)
        M = constants.EventMechanism
        with self._events:
            if mechanism & M.queue:
                for t, handle in [e for e in record.queue if e[0] in types]:
                    self._sessions.pop(handle, None)
                record.queue = collections.deque(e for e in record.queue if e[0] not in types)
            if mechanism & M.suspend_handler:
                record.suspended = collections.deque(e for e in record.suspended if e[0] not in types)
        return self._finish(session, StatusCode.success)

    def wait_on_event(self, session, in_event_type, timeout):
        record = self._get(session)
        problem = self._check_event(record, in_event_type, allow_all=True)
        types = self._types(record, in_event_type)
        if problem is None and not any(constants.EventMechanism.queue in record.enabled.get(t, ())
                                       for t in types):
            problem = StatusCode.error_not_enabled
        if problem is not None:
            return None, None, self._finish(session, problem)
        wait = _wait_seconds(timeout)
        deadline = None if wait is None else time.monotonic() + wait
        with self._events:
            while True:
                for entry in record.queue:
                    if entry[0] in types:
                        record.queue.remove(entry)
                        return entry[0], entry[1], self._finish(session, StatusCode.success)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None, None, self._finish(session, StatusCode.error_timeout)
                self._events.wait(left)

    def install_handler(self, session, event_type, handler, user_handle):
        record = self._get(session)
        problem = self._check_event(record, event_type)
        if problem is not None:
            return handler, user_handle, handler, self._finish(session, problem)
        if not callable(handler):
            raise TypeError("the handler is not callable")
        with self._events:
            record.handlers.append((event_type, handler, user_handle))
        return handler, user_handle, handler, self._finish(session, StatusCode.success)

    def uninstall_handler(self, session, event_type, handler, user_handle=None):
        record = self._get(session)
        problem = self._check_event(record, event_type)
        if problem is not None:
            return self._finish(session, problem)
        with self._events:
            for entry in record.handlers:
                if entry[0] == event_type and entry[1] == handler and entry[2] == user_handle:
                    record.handlers.remove(entry)
                    break
            else:
                return self._finish(session, StatusCode.error_invalid_handler_reference)
            if not any(t == event_type for t, _, _ in record.handlers):
                record.enabled.get(event_type, set()).difference_update(
                    {constants.EventMechanism.handler, constants.EventMechanism.suspend_handler})
        self._watch()
        return self._finish(session, StatusCode.success)

    def _deliver(self, session, record, event_type, attributes):
        """Hands an event to a session by the mechanisms it has enabled."""
        M = constants.EventMechanism
        with self._events:
            if self._sessions.get(session) is not record:
                return  # closed meanwhile
            enabled = record.enabled.get(event_type, set())
            if M.queue in enabled and len(record.queue) < record.max_queue:
                handle = self._new_handle(_EventContext(event_type, session, attributes))
                record.queue.append((event_type, handle))
                self._events.notify_all()
            if M.suspend_handler in enabled and len(record.suspended) < record.max_queue:
                record.suspended.append((event_type, attributes))
            call = M.handler in enabled
        if call:
            self._call_handlers(session, record, event_type, attributes)

    def _call_handlers(self, session, record, event_type, attributes):
        for t, handler, user_handle in list(record.handlers):
            if t != event_type:
                continue
            context = self._new_handle(_EventContext(event_type, session, attributes))
            try:
                handler(session, event_type, context, user_handle)
            finally:
                with self._sessions_lock:
                    self._sessions.pop(context, None)

    # ---- the service-request watcher

    def _srq_sessions(self):
        """Sessions with a service-request mechanism enabled, by board."""
        boards = collections.defaultdict(list)
        with self._sessions_lock:
            records = [(h, r) for h, r in self._sessions.copy().items() if isinstance(r, _Session)]
        for handle, record in records:
            if record.enabled.get(E.service_request):
                boards[record.board].append((handle, record))
        return boards

    def _watch(self):
        """Starts the watcher when a session waits for service requests."""
        started = None
        with self._events:
            wanted = bool(self._srq_sessions())
            # A watcher made but not started yet (no ident) counts as running.
            running = self._watcher is not None and (self._watcher.ident is None or self._watcher.is_alive())
            if wanted and not running:
                self._watcher_stop = threading.Event()  # each watcher its own
                started = self._watcher = threading.Thread(target=self._watch_loop, args=(self._watcher_stop,),
                                                           daemon=True, name="gpbus SRQ")
            elif not wanted and self._watcher is not None:
                self._watcher_stop.set()
                self._watcher = None
        # Started outside the lock: the new thread may run a collected
        # resource's close (and with it _watch) before start returns.
        if started is not None:
            started.start()

    def _watch_loop(self, stop):
        while not stop.is_set():
            for board, sessions in self._srq_sessions().items():
                self._look_for_requests(board, sessions)
            stop.wait(_SRQ_LOOK_S)

    def _look_for_requests(self, board, sessions):
        """Polls the devices of the sessions waiting on the board while SRQ
        is asserted; a device that requests service gets its event. Other
        devices are not polled: their requests stay for their own sessions."""
        found = []
        with _BoardUse(self, board, _REQUEST_POLL_TIMEOUT_MS) as lib:
            if lib is None or not lib.srq():
                return
            for address in sorted({r.address for _, r in sessions}):
                poll, status = c_uint8(0), c_uint32(0)
                self._addressed[board] = None
                if lib.spoll(address, byref(poll), byref(status)) == 0 and poll.value & _RQS:
                    found.append((address, poll.value))
        for address, poll in found:
            for handle, record in sessions:
                if record.address == address:
                    record.request_poll = poll
                    self._deliver(handle, record, E.service_request, {})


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
