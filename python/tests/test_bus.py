"""Service requests, device commands and the board's own resource."""
import pytest
from pyvisa import VisaIOError
from pyvisa.constants import ATNLineOperation, EventMechanism, EventType, RENLineOperation, StatusCode


def trace_lines(bench, prefix="ATN"):
    return [line for line in bench.trace().splitlines() if line.startswith(prefix)]


def test_service_request(meter):
    meter.write("*SRE 16")  # request service when a message is available
    meter.write("MEAS?")
    meter.wait_for_srq(timeout=2000)
    assert meter.read() == "+1.500000E+00"


def test_waits_for_its_own_devices_request(meter, block):
    block.write("*SRE 16;*IDN?")  # the block device holds SRQ
    try:
        meter.enable_event(EventType.service_request, EventMechanism.queue)
        with pytest.raises(VisaIOError) as raised:
            meter.wait_on_event(EventType.service_request, 50)
        assert raised.value.error_code == StatusCode.error_timeout
        meter.write("*SRE 16;MEAS?")
        meter.wait_for_srq(timeout=2000)
        assert block.read_stb() == 0x50  # still requesting: only the meter was served
        assert block.read().startswith("GPBUS SIM,BLK")
        assert meter.read() == "+1.500000E+00"
    finally:
        block.write("*SRE 0")


def test_read_stb_after_the_request_answers_the_poll_that_found_it(meter):
    meter.write("*SRE 16;MEAS?")
    meter.enable_event(EventType.service_request, EventMechanism.queue)
    meter.wait_on_event(EventType.service_request, 2000)
    assert meter.read_stb() == 0x50
    assert meter.read_stb() == 0x10  # the request itself was polled away


def test_waiting_for_a_request_that_never_comes_times_out(meter):
    with pytest.raises(VisaIOError) as raised:
        meter.wait_for_srq(timeout=30)
    assert raised.value.error_code == StatusCode.error_timeout


def test_read_stb_without_request(meter):
    assert meter.read_stb() == 0
    meter.write("MEAS?")
    assert meter.read_stb() == 0x10


def test_clear_sends_sdc_and_drops_the_answer(bench, meter):
    meter.write("MEAS?")
    bench.clear_trace()
    meter.clear()
    assert "ATN 04 SDC" in trace_lines(bench)
    meter.timeout = 50
    with pytest.raises(VisaIOError):
        meter.read()


def test_assert_trigger_takes_a_reading(bench, meter):
    meter.write("VAL 2.5")
    bench.clear_trace()
    meter.assert_trigger()
    assert trace_lines(bench)[-2:] == ["ATN 08 GET", "ATN 3F UNL"]
    assert meter.query("FETC?") == "+2.500000E+00"


@pytest.mark.parametrize("mode, lines", [
    (RENLineOperation.deassert, ["REN off"]),
    (RENLineOperation.asrt, ["REN on"]),
    (RENLineOperation.asrt_address, ["REN on", "ATN 3F UNL", "ATN 25 LAD 5"]),
    (RENLineOperation.asrt_llo, ["REN on", "ATN 11 LLO"]),
    (RENLineOperation.address_gtl, ["ATN 3F UNL", "ATN 25 LAD 5", "ATN 01 GTL", "ATN 3F UNL"]),
])
def test_control_ren(bench, meter, mode, lines):
    # From the other state of REN, so that each change shows in the trace.
    before = RENLineOperation.asrt if mode == RENLineOperation.deassert else RENLineOperation.deassert
    meter.control_ren(before)
    bench.clear_trace()
    meter.control_ren(mode)
    assert [line for line in bench.trace().splitlines() if line.startswith(("ATN", "REN"))] == lines


@pytest.fixture
def board(rm):
    with rm.open_resource("GPIB0::INTFC") as interface:
        yield interface


def test_interface_commands_and_atn(bench, board):
    bench.clear_trace()
    assert board.send_command(b"\x3f\x5f") == (2, StatusCode.success)
    assert board.control_atn(ATNLineOperation.deassert) == StatusCode.success
    assert trace_lines(bench) == ["ATN 3F UNL", "ATN 5F UNT"]


def test_interface_ifc(bench, board):
    bench.clear_trace()
    board.send_ifc()
    assert any(line.startswith("IFC") for line in bench.trace().splitlines())
    assert board.is_controller_in_charge


def test_group_execute_trigger(rm, board, meter):
    meter.write("VAL 4.0")
    board.group_execute_trigger(meter)
    board.control_atn(ATNLineOperation.deassert)
    assert meter.query("FETC?") == "+4.000000E+00"


def test_interface_talks_and_listens_as_addressed(rm, board):
    with rm.open_resource("GPIB0::5::INSTR") as meter:
        meter.write("*RST")
    board.send_command(bytes([0x3F, 0x5F, 0x25, 0x55]))  # UNL UNT, meter listens, board talks
    board.control_atn(ATNLineOperation.deassert)
    board.write_raw(b"*IDN?\n")
    board.send_command(bytes([0x3F, 0x5F, 0x45, 0x35]))  # meter talks, board listens
    board.control_atn(ATNLineOperation.deassert)
    board.read_termination = "\n"
    assert board.read() == "GPBUS SIM,DMM 100,SIM05,1.0"
    board.send_command(bytes([0x5F, 0x3F]))
    board.control_atn(ATNLineOperation.deassert)
