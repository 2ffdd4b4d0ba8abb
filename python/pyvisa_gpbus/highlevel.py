"""The PyVISA backend: VISA sessions over the library's boards and devices.

Each call selects the session's board, sets the library's time-out to the
session's, and runs one or a few library operations on it; a lock per board
keeps another thread's session on that board from changing either in
between. Sessions live here only: the library has none.
"""
import ctypes
import re
import threading
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants, errors, rname
from pyvisa.constants import StatusCode
from pyvisa.highlevel import VisaLibraryBase
from pyvisa.util import LibraryPath

from . import library as gl

# A chip register of the uPD7210 set, for what no operation answers: read
# register 4 is the address status (bit 0x80: controller in charge), read
# register 6 the first address register (low five bits: the own address).
_REG_ADDRESS_STATUS = 4
_ADDRESS_STATUS_CIC = 0x80
_REG_ADDRESS_0 = 6
_ADDRESS_MASK = 0x1F

_MAX_PRIMARY = 30
_MAX_SECONDARY = 30
_SECONDARY_BYTE = 0x60  # a secondary address on the bus: 0x60 + 0 to 30
_MIN_TIMEOUT_MS = 2  # the library's shortest time-out
_VISA_DEFAULT_TIMEOUT_MS = 2000
# The time-out of the serial polls that find devices on a board whose
# listener probe cannot tell: long enough for any device to answer a poll.
_POLL_PROBE_TIMEOUT_MS = 20

_INSTR = re.compile(r"^GPIB(\d*)::(\d+)(?:::(\d+))?(?:::INSTR)?$", re.IGNORECASE)
_INTFC = re.compile(r"^GPIB(\d*)::INTFC$", re.IGNORECASE)

_CR = 0x0D
_LF = 0x0A


class _Session:
    def __init__(self, name, board, kind, primary=None, secondary=None):
        self.name = name
        self.board = board
        self.kind = kind  # "INSTR" or "INTFC"
        self.primary = primary
        self.secondary = secondary  # None: no secondary address
        self.timeout = _VISA_DEFAULT_TIMEOUT_MS
        self.termchar = _LF
        self.termchar_enabled = False
        self.send_end = True
        self.events = set()
        # The status byte of the poll that found this device's request,
        # answered by the next read_stb: the poll has cleared it in the device.
        self.request_poll = None

    @property
    def address(self):
        """The library's device address: primary, or primary * 100 + secondary."""
        return self.primary if self.secondary is None else self.primary * 100 + self.secondary

    @property
    def addressing(self):
        """The command text words that name the device."""
        words = str(self.primary)
        return words if self.secondary is None else "%s SEC %d" % (words, self.secondary)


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


class GpbusVisaLibrary(VisaLibraryBase):
    """PyVISA backend over GPBUSLIB: ``pyvisa.ResourceManager("@gpbus")``."""

    @staticmethod
    def get_library_paths():
        return tuple(LibraryPath(path, found_by) for path, found_by in gl.candidate_paths())

    @staticmethod
    def get_debug_info():
        from . import __version__, SUPPORTED_PYVISA

        paths = ["%s (%s)" % (p, how) for p, how in gl.candidate_paths()]
        return {"Version": __version__, "PyVISA versions": SUPPORTED_PYVISA, "Library paths": paths}

    def _init(self):
        try:
            self.lib = gl.Library(self.library_path.path)
        except AttributeError as missing:
            raise OSError("%s lacks an operation: %s" % (self.library_path.path, missing)) from None
        self._sessions = {}
        self._next_session = 1
        self._sessions_lock = threading.Lock()
        self._board_locks = [threading.RLock() for _ in range(gl.BOARDS)]
        self._board_timeouts = [None] * gl.BOARDS

    # ---- sessions

    def _new_session(self, record):
        with self._sessions_lock:
            handle = self._next_session
            self._next_session += 1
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

    def open_default_resource_manager(self):
        handle = self._new_session("RM")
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
        with self._on_board(record) as lib:
            present = lib is not None and lib.board_present() != 0
            if present and kind == "INSTR" and lib.probe_tells():
                present = lib.listener_present(record.address) != 0
        if not present:
            return 0, self._finish(session, StatusCode.error_resource_not_found)
        handle = self._new_session(record)
        return handle, self._finish(handle, StatusCode.success)

    def close(self, session):
        with self._sessions_lock:
            record = self._sessions.pop(session, None)
            if record == "RM":
                self._sessions.clear()
        if record is None:
            return StatusCode.error_invalid_object
        return StatusCode.success

    def list_resources(self, session, query="?*::INSTR"):
        found = []
        for board in range(gl.BOARDS):
            with _BoardUse(self, board, _POLL_PROBE_TIMEOUT_MS) as lib:
                if lib is None or lib.board_present() == 0:
                    continue
                found.append("GPIB%d::INTFC" % board)
                found.extend("GPIB%d::%d::INSTR" % (board, a) for a in self._devices_on(lib))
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
        record = self._get(session)
        A = constants.ResourceAttribute
        simple = {
            A.timeout_value: record.timeout,
            A.termchar: record.termchar,
            A.termchar_enabled: constants.VI_TRUE if record.termchar_enabled else constants.VI_FALSE,
            A.send_end_enabled: constants.VI_TRUE if record.send_end else constants.VI_FALSE,
            A.interface_number: record.board,
            A.interface_type: constants.InterfaceType.gpib,
            A.resource_name: record.name,
            A.resource_class: record.kind,
            A.io_prot: constants.IOProtocol.normal,
            A.dma_allow_enabled: constants.VI_FALSE,
            A.gpib_system_controller: constants.VI_TRUE,
        }
        if attribute in simple:
            return simple[attribute], self._finish(session, StatusCode.success)
        if record.kind == "INSTR" and attribute == A.gpib_primary_address:
            return record.primary, self._finish(session, StatusCode.success)
        if record.kind == "INSTR" and attribute == A.gpib_secondary_address:
            value = constants.VI_NO_SEC_ADDR if record.secondary is None else record.secondary
            return value, self._finish(session, StatusCode.success)
        if attribute in (A.gpib_primary_address, A.gpib_cic_state):
            with self._on_board(record) as lib:
                if lib is None:
                    return None, self._finish(session, StatusCode.error_resource_not_found)
                if attribute == A.gpib_primary_address:
                    value = 0 if lib.is_foreign() else lib.inp(_REG_ADDRESS_0) & _ADDRESS_MASK
                elif lib.is_foreign():
                    value = constants.VI_TRUE
                else:
                    cic = lib.inp(_REG_ADDRESS_STATUS) & _ADDRESS_STATUS_CIC
                    value = constants.VI_TRUE if cic else constants.VI_FALSE
            return value, self._finish(session, StatusCode.success)
        return None, self._finish(session, StatusCode.error_nonsupported_attribute)

    def set_attribute(self, session, attribute, state):
        record = self._get(session)
        A = constants.ResourceAttribute
        if attribute == A.timeout_value:
            record.timeout = _library_timeout(state)
        elif attribute == A.termchar:
            record.termchar = int(state) & 0xFF
        elif attribute == A.termchar_enabled:
            record.termchar_enabled = bool(state)
        elif attribute == A.send_end_enabled:
            record.send_end = bool(state)
        else:
            return self._finish(session, StatusCode.error_nonsupported_attribute)
        return self._finish(session, StatusCode.success)

    # ---- message exchange

    def write(self, session, data):
        record = self._get(session)
        data = bytes(data)
        if not data:
            return 0, self._finish(session, StatusCode.success)
        with self._on_board(record) as lib:
            if lib is None:
                return 0, self._finish(session, StatusCode.error_resource_not_found)
            code = status_code(self._write(lib, record, data))
            if (code == StatusCode.error_timeout and record.kind == "INSTR" and lib.probe_tells()
                    and not lib.listener_present(record.address)):
                code = StatusCode.error_no_listeners
        return (len(data) if code == StatusCode.success else 0), self._finish(session, code)

    def _write(self, lib, record, data):
        """Sends data exactly, EOI on its last byte when send_end is on."""
        status = c_uint32(0)
        eos = lib.output_eos()
        if (record.kind == "INSTR" and record.send_end and data.endswith(eos)
                and b"\0" not in data):
            # The library ends the message with its end-of-string itself.
            body = data[: -len(eos)]
            return lib.send(record.address, body, len(body), byref(status))
        if record.kind == "INSTR":
            addressed = lib.run("REN UNL UNT LISTEN %s MTA" % record.addressing)
            if addressed:
                return addressed
        if lib.tarray is not None:
            return lib.tarray(data, len(data), 1 if record.send_end else 0, byref(status))
        # Without the block transmit: the bytes as data numbers of a command text.
        numbers = " ".join(str(b) for b in data[:-1])
        last = ("EOI %d" if record.send_end else "%d") % data[-1]
        return lib.run("DATA %s %s" % (numbers, last))

    def read(self, session, count):
        record = self._get(session)
        with self._on_board(record) as lib:
            if lib is None:
                return b"", self._finish(session, StatusCode.error_resource_not_found)
            if record.kind == "INTFC":
                data, code = self._receive(lib, record, count)
            elif record.termchar_enabled or lib.rarray is None:
                data, code = self._enter(lib, record, count)
            else:
                data, code = self._block_read(lib, record, count)
        return data, self._finish(session, code)

    def _enter(self, lib, record, count):
        """A read ended by EOI or the library's input end-of-string."""
        if record.termchar_enabled:
            lib.setinputEOS(record.termchar)
        eos = lib.feature(gl.FEATURE_INPUT_EOS) & 0xFF
        buffer = ctypes.create_string_buffer(count + 1)
        stored, status = c_uint32(0), c_uint32(0)
        # With ATN mode on, the read takes control before it takes the last
        # byte from the chip: a read that ends at its count leaves the next
        # byte with the device for the next read, rather than losing it.
        atn_mode = lib.feature(gl.FEATURE_ATN_MODE)
        lib.setatnmode(1)
        try:
            result = lib.enter(buffer, count, byref(stored), record.address, byref(status))
        finally:
            lib.setatnmode(atn_mode)
        return self._ended(buffer.raw[: stored.value], count, result, record, eos)

    def _receive(self, lib, record, count):
        """The board's read as a listener addressed beforehand."""
        if record.termchar_enabled:
            lib.setinputEOS(record.termchar)
        eos = lib.feature(gl.FEATURE_INPUT_EOS) & 0xFF
        buffer = ctypes.create_string_buffer(count + 1)
        stored, status = c_uint32(0), c_uint32(0)
        result = lib.receive(buffer, count, byref(stored), byref(status))
        return self._ended(buffer.raw[: stored.value], count, result, record, eos)

    @staticmethod
    def _ended(data, count, result, record, eos):
        code = status_code(result)
        if code != StatusCode.success:
            return data, code
        if len(data) >= count:
            return data, StatusCode.success_max_count_read
        if not record.termchar_enabled:
            return data, StatusCode.success
        # The library keeps an end-of-string CR or LF out of the buffer; a
        # VISA read ends with it, and PyVISA strips it.
        if eos in (_CR, _LF) and not data.endswith(bytes([eos])):
            data += bytes([eos])
        return data, StatusCode.success_termination_character_read

    def _block_read(self, lib, record, count):
        """A read of exactly what the device sends, ended by EOI or count."""
        addressed = lib.run("UNL UNT TALK %s MLA" % record.addressing)
        if addressed:
            return b"", status_code(addressed)
        buffer = ctypes.create_string_buffer(count)
        stored, status = c_uint32(0), c_uint32(0)
        # On a native board, take control before the last byte leaves the
        # chip, as the enter does (on a foreign board the option would end
        # the read at the end-of-string character instead).
        native = not lib.is_foreign()
        tcse = lib.rarray_tcse[record.board]
        if native:
            lib.rarray_tcse[record.board] = 1
        try:
            result = lib.rarray(buffer, count, byref(stored), byref(status))
        finally:
            lib.rarray_tcse[record.board] = tcse
        lib.run("UNT UNL")
        data = buffer.raw[: stored.value]
        code = status_code(result)
        if code != StatusCode.success:
            return data, code
        if result & gl.STATUS_END or len(data) < count:
            return data, StatusCode.success
        return data, StatusCode.success_max_count_read

    # ---- device operations

    def _instrument_text(self, session, text):
        record = self._get(session)
        if record.kind != "INSTR":
            return self._finish(session, StatusCode.error_nonsupported_operation)
        with self._on_board(record) as lib:
            if lib is None:
                return self._finish(session, StatusCode.error_resource_not_found)
            return self._finish(session, status_code(lib.run(text % record.addressing)))

    def clear(self, session):
        return self._instrument_text(session, "UNL UNT LISTEN %s SDC UNL")

    def assert_trigger(self, session, protocol):
        return self._instrument_text(session, "UNL UNT LISTEN %s GET UNL")

    def gpib_pass_control(self, session, primary_address, secondary_address):
        record = self._get(session)
        target = _Session("", record.board, "INSTR", primary_address,
                          None if secondary_address == constants.VI_NO_SEC_ADDR else secondary_address)
        with self._on_board(record) as lib:
            if lib is None:
                return self._finish(session, StatusCode.error_resource_not_found)
            return self._finish(session, status_code(lib.run("UNL UNT TALK %s TCT" % target.addressing)))

    def read_stb(self, session):
        record = self._get(session)
        if record.kind != "INSTR":
            return 0, self._finish(session, StatusCode.error_nonsupported_operation)
        with self._on_board(record) as lib:
            if lib is None:
                return 0, self._finish(session, StatusCode.error_resource_not_found)
            if record.request_poll is not None:
                poll, record.request_poll = record.request_poll, None
                return poll, self._finish(session, StatusCode.success)
            poll, status = c_uint8(0), c_uint32(0)
            result = lib.spoll(record.address, byref(poll), byref(status))
        return poll.value, self._finish(session, status_code(result))

    # ---- bus control

    def gpib_control_ren(self, session, mode):
        record = self._get(session)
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
        with self._on_board(record) as lib:
            if lib is None:
                return self._finish(session, StatusCode.error_resource_not_found)
            if mode in (M.asrt, M.asrt_address, M.asrt_llo, M.asrt_address_llo):
                lib.ren(1)
            elif mode == M.deassert:
                lib.ren(0)
            text = texts[mode]
            result = 0 if text is None else lib.run(text % record.addressing if "%s" in text else text)
        return self._finish(session, status_code(result))

    def gpib_control_atn(self, session, mode):
        record = self._get(session)
        M = constants.ATNLineOperation
        take = {M.asrt: 1, M.asrt_immediate: 1, M.deassert: 0, M.deassert_handshake: 0}
        if mode not in take:
            return self._finish(session, StatusCode.error_invalid_mode)
        with self._on_board(record) as lib:
            if lib is None:
                return self._finish(session, StatusCode.error_resource_not_found)
            status = c_uint32(0)
            result = lib.atn(take[mode], byref(status))
        return self._finish(session, status_code(result))

    def gpib_send_ifc(self, session):
        record = self._get(session)
        with self._on_board(record) as lib:
            if lib is None:
                return self._finish(session, StatusCode.error_resource_not_found)
            result = lib.run("IFC")
        return self._finish(session, status_code(result))

    def gpib_command(self, session, data):
        record = self._get(session)
        data = bytes(data)
        with self._on_board(record) as lib:
            if lib is None:
                return 0, self._finish(session, StatusCode.error_resource_not_found)
            status = c_uint32(0)
            result = lib.commands(data, len(data), byref(status))
        code = status_code(result)
        return (len(data) if code == StatusCode.success else 0), self._finish(session, code)

    # ---- service requests

    def enable_event(self, session, event_type, mechanism, context=None):
        record = self._get(session)
        if event_type != constants.EventType.service_request or record.kind != "INSTR":
            return self._finish(session, StatusCode.error_invalid_event)
        if mechanism != constants.EventMechanism.queue:
            return self._finish(session, StatusCode.error_invalid_mechanism)
        record.events.add(event_type)
        return self._finish(session, StatusCode.success)

    def disable_event(self, session, event_type, mechanism):
        record = self._get(session)
        record.events.discard(event_type)
        return self._finish(session, StatusCode.success)

    def discard_events(self, session, event_type, mechanism):
        self._get(session)
        return self._finish(session, StatusCode.success)

    def wait_on_event(self, session, in_event_type, timeout):
        record = self._get(session)
        if in_event_type not in record.events:
            raise errors.VisaIOError(StatusCode.error_not_enabled)
        with self._on_board(record, _library_timeout(timeout)) as lib:
            if lib is None:
                raise errors.VisaIOError(StatusCode.error_resource_not_found)
            # This device's request, not any: the library polls it whenever
            # SRQ is asserted, until its status byte shows the request.
            poll, status = c_uint8(0), c_uint32(0)
            result = lib.waitSRQDevice(record.address, byref(poll), byref(status))
            if result == 0:
                record.request_poll = poll.value
        return in_event_type, None, self._finish(session, status_code(result))


class _BoardUse:
    """Holds a board for a few library calls: locked, selected, timed."""

    def __init__(self, backend, board, timeout):
        self.backend = backend
        self.board = board
        self.timeout = _library_timeout(timeout)

    def __enter__(self):
        backend = self.backend
        backend._board_locks[self.board].acquire()
        try:
            lib = backend.lib
            if not lib.select(self.board):
                return None
            if backend._board_timeouts[self.board] != self.timeout:
                lib.settimeout(self.timeout)
                backend._board_timeouts[self.board] = self.timeout
            return lib
        except BaseException:
            backend._board_locks[self.board].release()
            raise

    def __exit__(self, *exc):
        self.backend._board_locks[self.board].release()
        return False
