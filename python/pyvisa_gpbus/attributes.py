"""The VISA attributes of the GPIB sessions and of event contexts."""
from pyvisa import constants
from pyvisa.constants import StatusCode

from . import locks
from .events import _EventContext
from .sessions import (A, _ADDRESS_MASK, _ADDRESS_STATUS_CIC, _ADDRESS_STATUS_LISTENER, _ADDRESS_STATUS_NOT_ATN,
                       _ADDRESS_STATUS_TALKER, _IMPL_VERSION, _MANUFACTURER_ID, _MANUFACTURER_NAME,
                       _MAX_PRIMARY, _MAX_SECONDARY, _REG_ADDRESS_0, _REG_ADDRESS_STATUS, _REG_SERIAL_POLL_MODE,
                       _SPEC_VERSION, _TRUE, _boolean, _library_timeout)


class _BoardKept(Exception):
    """An attribute the board answers, while another program keeps the board."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class Attributes:
    """The VISA attributes of the sessions."""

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
