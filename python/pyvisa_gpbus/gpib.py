"""The GPIB session types: GPIBn::ADDR[::SECONDARY]::INSTR, a device on a
board, and GPIBn::INTFC, the board itself, with their operations and
attribute tables.

Reads take exactly the bytes the device sends: the block receive, with the
chip's own end-of-string detection set to the session's termination
character, stops at that byte, at END or at the count, and drops nothing.
A read that stops before the device's message ends leaves the next byte
with the device: on a plain chip the chip holds the talker off after the
byte with END and the block receive at the count, on a FIFO board the block
receive takes control before the last byte; either way the board takes
control before it is let go, so that the hold-off ends under ATN, where the
talker keeps its byte.

A device is addressed with its command bytes (ieee488_commands), ATN kept
until the block transfer releases it; on a board a foreign library drives,
with the command text.
"""
import ctypes
import functools
import re
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants
from pyvisa.constants import StatusCode

from . import library as gl
from . import locks
from .boards import (ADDRESS_MASK, ADDRESS_STATUS_CIC, ADDRESS_STATUS_LISTENER, ADDRESS_STATUS_NOT_ATN,
                     ADDRESS_STATUS_TALKER, MAX_PRIMARY, REG_ADDRESS_0, REG_ADDRESS_STATUS, status_code)
from .sessions import A, TRUE, BoardKept, Session, boolean, constant, flag, read_only

E = constants.EventType

# Registers of the uPD7210 the backend writes itself: 3 serial poll mode
# (the board's status byte), 5 auxiliary mode, 7 end-of-string.
REG_SERIAL_POLL_MODE = 3
# Read: 7 address register 1, whose top bit is EOI of the last byte received.
REG_ADDRESS_1 = 7
ADDRESS_1_EOI = 0x80
REG_AUX_MODE = 5
REG_EOS = 7
# Auxiliary register A: end on the end-of-string byte, compared on 8 bits;
# hold the hand-shake off after a byte with END. Auxiliary command 0x03
# finishes a hand-shake held off.
AUX_REG_A = 0x80
AUX_A_END_ON_EOS = 0x04 | 0x10
AUX_A_HOLD_OFF_ON_END = 0x02
AUX_FINISH_HANDSHAKE = 0x03

MAX_SECONDARY = 30
# Command bytes: unlisten, untalk, and the bases of the addresses.
UNL = 0x3F
UNT = 0x5F
LISTEN_ADDRESS = 0x20
TALK_ADDRESS = 0x40
SECONDARY_BYTE = 0x60  # a secondary address on the bus: 0x60 + 0 to 30
DRAIN_CHUNK = 4096

_INSTR = re.compile(r"^GPIB(\d*)::(\d+)(?:::(\d+))?(?:::INSTR)?$", re.IGNORECASE)
_INTFC = re.compile(r"^GPIB(\d*)::INTFC$", re.IGNORECASE)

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
    if secondary >= SECONDARY_BYTE:
        secondary -= SECONDARY_BYTE
    elif secondary == 0:
        secondary = None
    elif secondary > MAX_SECONDARY:
        return None
    if primary > MAX_PRIMARY or (secondary is not None and secondary > MAX_SECONDARY):
        return None
    return int(match.group(1) or 0), "INSTR", primary, secondary


def addressing(primary, secondary):
    """The command text words that name a device."""
    return str(primary) if secondary is None else "%d SEC %d" % (primary, secondary)


# The statuses of a read that ended well.
_READ_ENDED = (StatusCode.success, StatusCode.success_termination_character_read, StatusCode.success_max_count_read)

_STATUS_ONLY = object()


def guarded(failed=_STATUS_ONLY):
    """An operation that another session's VISA lock on the resource
    refuses at once: VI_ERROR_RSRC_LOCKED, with failed as its value when
    the operation gives one."""
    def wrap(operation):
        @functools.wraps(operation)
        def run(self, *args):
            if self.locked_out():
                locked = StatusCode.error_resource_locked
                return locked if failed is _STATUS_ONLY else (failed, locked)
            return operation(self, *args)
        return run
    return wrap


def _ren_state(s):
    ren = s.boards.ren[s.board]
    return constants.LineState.unknown if ren is None else int(ren)


class GpibSession(Session):
    """What INSTR and INTFC sessions share: reads and writes, flush, bus
    control, VISA locks. An INTFC session reads and writes as the board is
    addressed; an INSTR session addresses its device first."""

    ATTRIBUTES = {
        **Session.ATTRIBUTES,
        A.interface_type: constant(constants.InterfaceType.gpib),
        A.interface_instrument_name: read_only(lambda s: "GPIB%d (gpbus)" % s.board),
        A.gpib_hs488_cable_length: constant(constants.VI_GPIB_HS488_NIMPL),
        A.gpib_ren_state: read_only(_ren_state),
    }

    #: Whether the session names a device (INSTR) rather than the board.
    device = False

    def __init__(self, boards, name, board):
        super().__init__(boards, name, board)
        self.suppress_end = False
        self.unaddress = False
        # A read that stopped at its count before the message's end: the
        # rest waits with the device (what flush(VI_READ_BUF) drops).
        self.partial = False

    # ---- addressing

    @property
    def addressed(self):
        """The device the board last addressed and how, while it is held."""
        return self.boards.addressed[self.board]

    @addressed.setter
    def addressed(self, value):
        self.boards.addressed[self.board] = value

    def _address(self, lib, role):
        """Makes the board listen ("talk") or talk ("listen"): here nothing,
        the board is used as the bus has it addressed."""
        self.addressed = None
        return 0

    def _unaddress(self, lib):
        if self.unaddress:
            self.addressed = None
            lib.run("UNT UNL")

    def _on_bus(self, run):
        """The status of run(lib), a bus operation that leaves the bus
        addressed as nobody here knows."""
        use = self.on_board()
        with use as lib:
            if lib is None:
                return use.failure
            self.addressed = None
            return status_code(run(lib))

    # ---- message exchange

    @guarded(0)
    def write(self, data):
        return self.write_bytes(data)

    def write_bytes(self, data):
        """(count, status) of a write, whatever VISA locks say."""
        if not data:
            return 0, StatusCode.success
        use = self.on_board()
        with use as lib:
            if lib is None:
                return 0, use.failure
            # The chip's error bit tells a byte no listener took from a
            # time-out (both are status 8): this write's own, from here on.
            lib.flags[self.board] &= ~gl.FLAGS_OUTPUT_ERROR
            code = status_code(self._send(lib, data))
            if code == StatusCode.error_timeout and (
                    lib.flags[self.board] & gl.FLAGS_OUTPUT_ERROR
                    or self.device and lib.probe_tells() and not lib.listener_present(self.address)):
                code = StatusCode.error_no_listeners
        return (len(data) if code == StatusCode.success else 0), code

    def _send(self, lib, data):
        """Sends data exactly, EOI on its last byte when send_end is on."""
        status = c_uint32(0)
        addressed = self._address(lib, "listen")
        if addressed:
            self.addressed = None
            return addressed
        if lib.tarray is not None:
            result = lib.tarray(data, len(data), 1 if self.send_end else 0, byref(status))
        else:
            # Without the block transmit: the bytes as data numbers of a command text.
            numbers = " ".join(str(b) for b in data[:-1])
            last = ("EOI %d" if self.send_end else "%d") % data[-1]
            result = lib.run("DATA %s %s" % (numbers, last))
        if result:
            self.addressed = None
        else:
            self._unaddress(lib)
        return result

    @guarded(b"")
    def read(self, count):
        return self.read_bytes(count)

    def read_bytes(self, count):
        """(data, status) of a read, whatever VISA locks say."""
        use = self.on_board()
        with use as lib:
            if lib is None:
                return b"", use.failure
            # The device is addressed with ATN kept: it sends nothing before
            # the block receive releases ATN, when the chip watches for the
            # termination character. (The board, brought up by then, knows
            # its kind.)
            addressed = self._address(lib, "talk")
            if addressed:
                return b"", status_code(addressed)
            blocks = lib.rarray is not None
            eos_mode = AUX_A_END_ON_EOS if self.termchar_enabled and blocks else 0
            # A device's read on a plain chip: the chip holds the talker off
            # after the byte with END by itself (released under ATN below),
            # so that the block receive needs no take-control, which would
            # make it read the address status for every byte, and reads
            # through the port driver's single-byte request.
            hold_on_end = self.device and blocks and self.boards.plain(self.board)
            handshake = AUX_A_HOLD_OFF_ON_END if hold_on_end else 0
            if eos_mode:
                lib.outp(REG_EOS, self.termchar)
            lib.outp(REG_AUX_MODE, AUX_REG_A | eos_mode | handshake)
            code = StatusCode.error_io
            try:
                data = b""
                while True:
                    chunk, code, end = self._block_read(lib, count - len(data), eos_mode, not hold_on_end)
                    data += chunk
                    # With END suppressed only the termination character or
                    # the count ends the read.
                    if (code == StatusCode.success and self.suppress_end and len(data) < count
                            and not (self.termchar_enabled and data.endswith(bytes([self.termchar])))):
                        if end and hold_on_end:
                            lib.outp(REG_AUX_MODE, AUX_FINISH_HANDSHAKE)  # the device goes on
                        continue
                    break
            finally:
                if hold_on_end and code in _READ_ENDED:
                    # The talker held off (after END, or by the block
                    # receive at the count): released under ATN, where it
                    # keeps the byte it was held off with, and the board is
                    # left in no hold-off another program would not know of.
                    lib.atn(1, byref(c_uint32(0)))
                    lib.outp(REG_AUX_MODE, AUX_FINISH_HANDSHAKE)
                elif (code == StatusCode.success_max_count_read and self.device
                      and not self.boards.foreign[self.board]):
                    # The block receive held the talker off at the count, as
                    # only this process knows: taking control releases it.
                    lib.atn(1, byref(c_uint32(0)))
                if eos_mode or handshake:
                    lib.outp(REG_AUX_MODE, AUX_REG_A)
            if code in _READ_ENDED:
                self._unaddress(lib)
            else:
                self.addressed = None
        self.partial = code == StatusCode.success_max_count_read
        return data, code

    def _block_read(self, lib, count, eos_mode, take_control):
        """(data, status, END came) of up to count bytes exactly as they
        come, ended by END, the termination character (when the chip
        watches for it: eos_mode) or the count."""
        if lib.rarray is None:
            return self._receive(lib, count)
        buffer = self.boards.buffer(self.board, count)
        stored, status = c_uint32(0), c_uint32(0)
        # Take control before the last byte leaves the chip (a device's read
        # not held off by the chip), stop on the end-of-string character as
        # set (foreign). The board's own read leaves ATN as its session set it.
        take_control = take_control and (self.device or (eos_mode and self.boards.foreign[self.board]))
        tcse = lib.rarray_tcse[self.board]
        lib.rarray_tcse[self.board] = 1 if take_control else 0
        try:
            result = lib.rarray(buffer, count, byref(stored), byref(status))
        finally:
            lib.rarray_tcse[self.board] = tcse
        return self._outcome(lib, buffer, stored.value, count, result)

    def _outcome(self, lib, buffer, stored, count, result):
        """(data, status, END came) of a read that stored bytes in buffer."""
        data = ctypes.string_at(buffer, stored)
        code = status_code(result)
        end = bool(result & gl.STATUS_END)
        if code != StatusCode.success:
            return data, code, end
        return data, self._ending(lib, data, count, end), end

    def _ending(self, lib, data, count, end):
        """The status of a read that ended well. The chip shows END for the
        termination character too; whether its byte came with EOI, address
        register 1 tells (a foreign board answers 0: not known)."""
        if self.termchar_enabled and data.endswith(bytes([self.termchar])):
            if end and not self.suppress_end and lib.inp(REG_ADDRESS_1) & ADDRESS_1_EOI:
                return StatusCode.success  # END came with it, as the reference libraries say
            return StatusCode.success_termination_character_read
        if end:
            return StatusCode.success
        return StatusCode.success_max_count_read if len(data) >= count else StatusCode.success

    def _receive(self, lib, count):
        """The board's read without the block receive: ends at END or at the
        library's input end-of-string (whose CR or LF it keeps out)."""
        if self.termchar_enabled:
            lib.setinputEOS(self.termchar)
        buffer = self.boards.buffer(self.board, count + 1)
        stored, status = c_uint32(0), c_uint32(0)
        result = lib.receive(buffer, count, byref(stored), byref(status))
        return self._outcome(lib, buffer, stored.value, count, result)

    @guarded()
    def flush(self, mask):
        actions = []
        left = int(mask)
        for bit, action in _BUFFER_MASKS.items():
            if left & bit:
                actions.append(action)
                left &= ~bit
        if left or not actions:
            return StatusCode.error_invalid_mask
        # Writes go out at once: no write buffer holds anything.
        code = StatusCode.success
        if "drain" in actions and self.partial and self.device:
            # The rest of the message a read stopped in, up to its END.
            saved = self.suppress_end, self.termchar_enabled
            self.suppress_end = self.termchar_enabled = False
            # One hold for every chunk: no other program's call between them.
            use = self.on_board()
            try:
                with use as lib:
                    code = use.failure if lib is None else StatusCode.success_max_count_read
                    while code == StatusCode.success_max_count_read:
                        _, code = self.read_bytes(DRAIN_CHUNK)
            finally:
                self.suppress_end, self.termchar_enabled = saved
            if code == StatusCode.success_termination_character_read:
                code = StatusCode.success
        self.partial = False
        return code

    # ---- bus control

    @guarded()
    def gpib_pass_control(self, primary_address, secondary_address):
        secondary = None if secondary_address == constants.VI_NO_SEC_ADDR else secondary_address
        return self._on_bus(lambda lib: lib.run("UNL UNT TALK %s TCT" % addressing(primary_address, secondary)))

    @guarded()
    def gpib_control_ren(self, mode):
        M = constants.RENLineOperation
        device = self.device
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
            return StatusCode.error_invalid_mode

        def run(lib):
            if mode in (M.asrt, M.asrt_address, M.asrt_llo, M.asrt_address_llo):
                lib.ren(1)
                self.boards.ren[self.board] = True
            elif mode in (M.deassert, M.deassert_gtl):
                if mode == M.deassert:
                    lib.ren(0)
                self.boards.ren[self.board] = False
            text = texts[mode]
            return 0 if text is None else lib.run(text % self.addressing if "%s" in text else text)

        return self._on_bus(run)

    @guarded()
    def gpib_control_atn(self, mode):
        M = constants.ATNLineOperation
        take = {M.asrt: 1, M.asrt_immediate: 1, M.deassert: 0, M.deassert_handshake: 0}
        if mode not in take:
            return StatusCode.error_invalid_mode
        return self._on_bus(lambda lib: lib.atn(take[mode], byref(c_uint32(0))))

    @guarded()
    def gpib_send_ifc(self):
        return self._on_bus(lambda lib: lib.run("IFC"))

    @guarded(0)
    def gpib_command(self, data):
        code = self._on_bus(lambda lib: lib.commands(data, len(data), byref(c_uint32(0))))
        return (len(data) if code == StatusCode.success else 0), code

    # ---- VISA locks

    def lock_resource(self, lock_type, timeout, requested_key=None):
        """(access key or None, status) of viLock."""
        if lock_type not in (constants.Lock.exclusive, constants.Lock.shared):
            return None, StatusCode.error_invalid_lock_type
        kind = locks.EXCLUSIVE if lock_type == constants.Lock.exclusive else locks.SHARED
        wait = None if timeout is None or timeout >= constants.VI_TMO_INFINITE else max(0, int(timeout))
        try:
            key, nested = self.lock.acquire(kind, wait, requested_key if kind == locks.SHARED else None)
        except TimeoutError:
            return None, StatusCode.error_timeout
        except KeyError:
            return None, StatusCode.error_invalid_access_key
        if nested:
            code = StatusCode.success_nested_exclusive if kind == locks.EXCLUSIVE else StatusCode.success_nested_shared
        else:
            code = StatusCode.success
        return key, code

    def unlock_resource(self):
        return StatusCode.success if self.lock.release() else StatusCode.error_session_not_locked


def _secondary_address(s):
    return constants.VI_NO_SEC_ADDR if s.secondary is None else s.secondary


def _set_primary_address(s, value):
    if not 0 <= int(value) <= MAX_PRIMARY:
        return StatusCode.error_nonsupported_attribute_state
    s.primary = int(value)
    return None


def _set_secondary_address(s, value):
    if value == constants.VI_NO_SEC_ADDR:
        s.secondary = None
    elif 0 <= int(value) <= MAX_SECONDARY:
        s.secondary = int(value)
    else:
        return StatusCode.error_nonsupported_attribute_state
    return None


class GpibInstr(GpibSession):
    """A device on a board: GPIBn::ADDR[::SECONDARY]::INSTR."""

    kind = "INSTR"
    event_types = (E.service_request, E.io_completion)
    device = True

    ATTRIBUTES = {
        **GpibSession.ATTRIBUTES,
        A.suppress_end_enabled: flag("suppress_end"),
        A.gpib_primary_address: (lambda s: s.primary, _set_primary_address),
        A.gpib_secondary_address: (_secondary_address, _set_secondary_address),
        A.gpib_unadress_enable: flag("unaddress"),
        A.gpib_readdress_enabled: flag("readdress"),
    }

    def __init__(self, boards, name, board, primary, secondary):
        super().__init__(boards, name, board)
        self.primary = primary
        self.secondary = secondary  # None: no secondary address
        self.readdress = True
        self.request_poll = None  # the status byte of the poll that found a request

    @property
    def address(self):
        """The library's device address: primary, or primary * 100 + secondary."""
        return self.primary if self.secondary is None else self.primary * 100 + self.secondary

    @property
    def addressing(self):
        """The command text words that name the device."""
        return addressing(self.primary, self.secondary)

    @property
    def canonical_name(self):
        """GPIB0::5::INSTR; a secondary address 0 as its bus byte (96), which
        PyVISA 1.11 reads back as 0 where it would read 0 as none."""
        if self.secondary is None:
            return "GPIB%d::%d::INSTR" % (self.board, self.primary)
        return "GPIB%d::%d::%d::INSTR" % (self.board, self.primary, self.secondary or SECONDARY_BYTE)

    @property
    def resource_key(self):
        return "GPIB%d::%d::%s::INSTR" % (self.board, self.primary, "-" if self.secondary is None else self.secondary)

    def _address(self, lib, role):
        """Addresses the device to talk (the board listens) or to listen
        (with REN): UNL, UNT, the device's address, the board's own. ATN
        stays asserted: the block transfer that follows releases it."""
        if role != "talk":
            self.boards.ren[self.board] = True
        if not self.readdress and self.addressed == (self.address, role):
            return 0
        if self.boards.foreign[self.board]:
            words = ("UNL UNT TALK %s MLA" if role == "talk" else "REN UNL UNT LISTEN %s MTA") % self.addressing
            result = lib.run(words)
        else:
            # The command bytes themselves: the command text's executor
            # reads the chip far more for the same bytes.
            own = lib.inp(REG_ADDRESS_0) & ADDRESS_MASK
            device, board = (TALK_ADDRESS, LISTEN_ADDRESS) if role == "talk" else (LISTEN_ADDRESS, TALK_ADDRESS)
            commands = [UNL, UNT, device | self.primary]
            if self.secondary is not None:
                commands.append(SECONDARY_BYTE | self.secondary)
            commands.append(board | own)
            if role != "talk":
                lib.ren(1)
            result = lib.commands(bytes(commands), len(commands), byref(c_uint32(0)))
        self.addressed = (self.address, role) if result == 0 else None
        return result

    # ---- device operations

    @guarded()
    def clear(self):
        self.partial = False
        return self._on_bus(lambda lib: lib.run("UNL UNT LISTEN %s SDC UNL" % self.addressing))

    @guarded()
    def assert_trigger(self, protocol):
        return self._on_bus(lambda lib: lib.run("UNL UNT LISTEN %s GET UNL" % self.addressing))

    @guarded(0)
    def read_stb(self):
        use = self.on_board()
        with use as lib:
            if lib is None:
                return 0, use.failure
            if self.request_poll is not None:
                poll, self.request_poll = self.request_poll, None
                return poll, StatusCode.success
            poll = c_uint8(0)
            self.addressed = None
            result = lib.spoll(self.address, byref(poll), byref(c_uint32(0)))
        return poll.value, status_code(result)


def _board_state(s, attribute):
    """A line or address state of the board, from the board itself."""
    use = s.on_board()
    with use as lib:
        if lib is None:
            raise BoardKept(use.failure)
        if attribute == A.gpib_srq_state:
            return int(constants.LineState.asserted if lib.srq() else constants.LineState.unasserted)
        if attribute == A.gpib_primary_address:
            return 0 if lib.is_foreign() else lib.inp(REG_ADDRESS_0) & ADDRESS_MASK
        status = lib.inp(REG_ADDRESS_STATUS)
    if attribute == A.gpib_cic_state:
        return boolean(status & ADDRESS_STATUS_CIC)
    if attribute == A.gpib_atn_state:
        return int(constants.LineState.unasserted if status & ADDRESS_STATUS_NOT_ATN else constants.LineState.asserted)
    if status & ADDRESS_STATUS_TALKER:
        return int(constants.AddressState.talker)
    if status & ADDRESS_STATUS_LISTENER:
        return int(constants.AddressState.listenr)
    return int(constants.AddressState.unaddressed)


def _from_board(attribute):
    return read_only(lambda s: _board_state(s, attribute))


def _set_system_controller(s, value):
    # The board is always system controller.
    return None if value else StatusCode.error_nonsupported_attribute_state


def _set_status_byte(s, value):
    use = s.on_board()
    with use as lib:
        if lib is None:
            return use.failure
        lib.outp(REG_SERIAL_POLL_MODE, int(value) & 0xFF)
        s.status_byte = int(value) & 0xFF
    return None


class GpibInterface(GpibSession):
    """The board itself: GPIBn::INTFC."""

    kind = "INTFC"
    event_types = (E.io_completion,)

    ATTRIBUTES = {
        **GpibSession.ATTRIBUTES,
        A.gpib_secondary_address: constant(constants.VI_NO_SEC_ADDR),
        A.gpib_system_controller: (lambda s: TRUE, _set_system_controller),
        A.gpib_ndac_state: constant(constants.LineState.unknown),  # the chip does not show NDAC
        A.device_status_byte: (lambda s: s.status_byte, _set_status_byte),
        **{a: _from_board(a) for a in (A.gpib_primary_address, A.gpib_cic_state, A.gpib_atn_state,
                                       A.gpib_address_state, A.gpib_srq_state)},
    }

    def __init__(self, boards, name, board):
        super().__init__(boards, name, board)
        self.status_byte = 0

    @property
    def canonical_name(self):
        return "GPIB%d::INTFC" % self.board

    resource_key = canonical_name


def open_session(boards, name):
    """A session of the GPIB resource name, not yet checked on the bus; None
    for a name that is no GPIB resource."""
    parsed = parse_gpib_name(name)
    if parsed is None:
        return None
    board, kind, primary, secondary = parsed
    if kind == "INTFC":
        return GpibInterface(boards, name, board)
    return GpibInstr(boards, name, board, primary, secondary)
