"""The operations of the GPIB sessions: reads and writes of exact bytes,
device operations, bus control and VISA locks."""
import ctypes
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants
from pyvisa.constants import StatusCode

from . import library as gl
from . import locks
from .sessions import (_AUX_A_END_ON_EOS, _AUX_REG_A, _DRAIN_CHUNK, _REG_AUX_MODE, _REG_EOS, _Session,
                       status_code)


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


class GpibOperations:
    """The operations of the GPIB sessions: message exchange, device operations, bus control, locks."""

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
