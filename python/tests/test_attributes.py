"""The VISA attributes of GPIB::INSTR and GPIB::INTFC, as PyVISA reads and
writes them: a get returns what was set, or the value in force."""
import pytest
from pyvisa import VisaIOError, constants
from pyvisa.constants import RENLineOperation, StatusCode

A = constants.ResourceAttribute


@pytest.fixture
def board(rm):
    with rm.open_resource("GPIB0::INTFC") as interface:
        yield interface


# (attribute, a value to set, what a get then returns)
SETTABLE = [
    (A.timeout_value, 1234, 1234),
    (A.timeout_value, constants.VI_TMO_IMMEDIATE, 1),  # as the reference libraries read it back
    (A.timeout_value, 1, 1),
    (A.timeout_value, constants.VI_TMO_INFINITE, constants.VI_TMO_INFINITE),
    (A.termchar, 0x0D, 0x0D),
    (A.termchar, 0x00, 0x00),
    (A.termchar_enabled, constants.VI_TRUE, constants.VI_TRUE),
    (A.send_end_enabled, constants.VI_FALSE, constants.VI_FALSE),
    (A.io_prot, constants.IOProtocol.normal, constants.IOProtocol.normal),
    (A.dma_allow_enabled, constants.VI_TRUE, constants.VI_TRUE),
    (A.file_append_enabled, constants.VI_TRUE, constants.VI_TRUE),
    (A.max_queue_length, 5, 5),
    (A.trigger_id, constants.VI_TRIG_SW, constants.VI_TRIG_SW),
]
INSTR_SETTABLE = SETTABLE + [
    (A.suppress_end_enabled, constants.VI_TRUE, constants.VI_TRUE),
    (A.gpib_unadress_enable, constants.VI_TRUE, constants.VI_TRUE),
    (A.gpib_readdress_enabled, constants.VI_FALSE, constants.VI_FALSE),
]


@pytest.mark.parametrize("attribute, value, got", INSTR_SETTABLE)
def test_instr_get_returns_what_was_set(rm, attribute, value, got):
    with rm.open_resource("GPIB0::5::INSTR") as meter:
        meter.set_visa_attribute(attribute, value)
        assert meter.get_visa_attribute(attribute) == got


@pytest.mark.parametrize("attribute, value, got", SETTABLE + [
    (A.gpib_system_controller, constants.VI_TRUE, constants.VI_TRUE),
])
def test_intfc_get_returns_what_was_set(board, attribute, value, got):
    board.set_visa_attribute(attribute, value)
    assert board.get_visa_attribute(attribute) == got


@pytest.mark.parametrize("name, values", [
    ("GPIB0::5::INSTR", {
        A.gpib_primary_address: 5, A.gpib_secondary_address: constants.VI_NO_SEC_ADDR,
        A.resource_class: "INSTR", A.resource_name: "GPIB0::5::INSTR",
        A.interface_number: 0, A.interface_type: constants.InterfaceType.gpib,
        A.termchar: 0x0A, A.termchar_enabled: constants.VI_FALSE, A.send_end_enabled: constants.VI_TRUE,
        A.suppress_end_enabled: constants.VI_FALSE, A.gpib_unadress_enable: constants.VI_FALSE,
        A.gpib_readdress_enabled: constants.VI_TRUE, A.io_prot: constants.IOProtocol.normal,
        A.timeout_value: 2000, A.resource_lock_state: constants.AccessModes.no_lock,
    }),
    ("GPIB1::3::5::INSTR", {A.gpib_primary_address: 3, A.gpib_secondary_address: 5, A.interface_number: 1}),
    ("GPIB1::3::96::INSTR", {A.gpib_primary_address: 3, A.gpib_secondary_address: 0}),
    ("GPIB0::INTFC", {
        A.resource_class: "INTFC", A.gpib_primary_address: 21, A.gpib_secondary_address: constants.VI_NO_SEC_ADDR,
        A.gpib_system_controller: constants.VI_TRUE, A.gpib_ndac_state: constants.LineState.unknown,
    }),
])
def test_values_after_open(rm, name, values):
    with rm.open_resource(name) as resource:
        assert {a: resource.get_visa_attribute(a) for a in values} == values


@pytest.mark.parametrize("name", ["GPIB0::5::INSTR", "GPIB0::INTFC"])
def test_resource_identity(rm, name):
    with rm.open_resource(name) as resource:
        assert resource.resource_manufacturer_name == "GPBUS"
        assert resource.get_visa_attribute(A.resource_manufacturer_id) == 0x3FFF
        assert resource.implementation_version == 0x00100000
        assert resource.spec_version == 0x00500800
        assert resource.resource_info.interface_type == constants.InterfaceType.gpib


def test_primary_and_secondary_address_of_an_instr_session_name_another_device(rm):
    with rm.open_resource("GPIB1::5::INSTR", read_termination="\n") as session:
        session.primary_address = 3
        session.secondary_address = 5
        assert session.query("*IDN?") == "GPBUS SIM,DMM 100,S5,1.0"
        session.secondary_address = constants.VI_NO_SEC_ADDR
        session.primary_address = 5
        assert session.query("*IDN?") == "GPBUS SIM,DMM 100,B1,1.0"


@pytest.mark.parametrize("mode, state", [
    (RENLineOperation.asrt, constants.LineState.asserted),
    (RENLineOperation.deassert, constants.LineState.unasserted),
    (RENLineOperation.asrt_address, constants.LineState.asserted),
    (RENLineOperation.deassert_gtl, constants.LineState.unasserted),
])
def test_ren_state_follows_the_line(rm, board, mode, state):
    with rm.open_resource("GPIB0::5::INSTR") as meter:
        meter.control_ren(mode)
        assert meter.remote_enabled == state
        assert board.remote_enabled == state


def test_interface_line_and_address_states(board):
    from pyvisa.constants import ATNLineOperation

    board.control_atn(ATNLineOperation.asrt)
    assert (board.atn_state, board.is_controller_in_charge) == (constants.LineState.asserted, True)
    board.send_command(bytes([0x3F, 0x5F, 0x35]))  # UNL UNT, the board (21) listens
    assert board.address_state == constants.AddressState.listenr
    board.send_command(bytes([0x3F, 0x5F, 0x55]))  # the board talks
    assert board.address_state == constants.AddressState.talker
    board.send_command(bytes([0x3F, 0x5F]))
    board.control_atn(ATNLineOperation.deassert)
    assert board.atn_state == constants.LineState.unasserted
    assert board.address_state == constants.AddressState.unaddressed
    assert board.get_visa_attribute(A.gpib_srq_state) == constants.LineState.unasserted


@pytest.mark.parametrize("name, attribute, value, error", [
    ("GPIB0::5::INSTR", A.asrl_baud_rate, None, StatusCode.error_nonsupported_attribute),
    ("GPIB0::5::INSTR", A.gpib_atn_state, None, StatusCode.error_nonsupported_attribute),
    ("GPIB0::5::INSTR", A.read_buffer_size, None, StatusCode.error_nonsupported_attribute),
    ("GPIB0::INTFC", A.suppress_end_enabled, None, StatusCode.error_nonsupported_attribute),
    ("GPIB0::5::INSTR", A.asrl_baud_rate, 9600, StatusCode.error_nonsupported_attribute),
    ("GPIB0::5::INSTR", A.resource_name, "GPIB0::6::INSTR", StatusCode.error_attribute_read_only),
    ("GPIB0::5::INSTR", A.io_prot, constants.IOProtocol.hs488, StatusCode.error_nonsupported_attribute_state),
    ("GPIB0::5::INSTR", A.gpib_primary_address, 31, StatusCode.error_nonsupported_attribute_state),
    ("GPIB0::5::INSTR", A.termchar, 256, StatusCode.error_nonsupported_attribute_state),
    ("GPIB0::INTFC", A.gpib_system_controller, constants.VI_FALSE, StatusCode.error_nonsupported_attribute_state),
    ("GPIB0::INTFC", A.gpib_cic_state, constants.VI_TRUE, StatusCode.error_attribute_read_only),
])
def test_attributes_not_supported(rm, name, attribute, value, error):
    with rm.open_resource(name) as resource:
        with pytest.raises(VisaIOError) as raised:
            if value is None:
                resource.get_visa_attribute(attribute)
            else:
                resource.set_visa_attribute(attribute, value)
    assert raised.value.error_code == error


def test_unaddressing_sends_unt_unl_after_each_transfer(bench, rm):
    with rm.open_resource("GPIB0::5::INSTR", read_termination="\n") as meter:
        bench.clear_trace()
        meter.write("*CLS")
        assert [l for l in bench.trace().splitlines() if l.startswith("ATN")][-1] != "ATN 3F UNL"
        meter.set_visa_attribute(A.gpib_unadress_enable, constants.VI_TRUE)
        bench.clear_trace()
        meter.write("*CLS")
        assert [l for l in bench.trace().splitlines() if l.startswith("ATN")][-2:] == ["ATN 5F UNT", "ATN 3F UNL"]


# The rest of a message a read stopped in (5000 bytes) is drained in two
# reads under one hold of the board: without readdressing the second
# addresses nobody. Between operations the board is free for other programs,
# so each operation addresses anew (test_sharing.py).
@pytest.mark.parametrize("readdress, talk_addressings", [(True, 2), (False, 1)])
def test_without_readdressing_a_held_read_addresses_once(bench, rm, needs_block_transfers, readdress,
                                                         talk_addressings):
    with rm.open_resource("GPIB1::8::INSTR", timeout=1000) as block:
        block.set_visa_attribute(A.gpib_readdress_enabled, readdress)
        block.write("DATA?")
        block.read_bytes(10)
        bench.clear_trace()
        block.flush(constants.BufferOperation.discard_read_buffer)
        assert [l for l in bench.trace().splitlines() if l.startswith("ATN")].count("ATN 48 TAD 8") == talk_addressings
        assert block.read_stb() & 0x10 == 0  # nothing left to send


def test_device_status_byte_of_the_board(board):
    board.set_visa_attribute(A.device_status_byte, 0x12)
    assert board.get_visa_attribute(A.device_status_byte) == 0x12
    board.set_visa_attribute(A.device_status_byte, 0)
