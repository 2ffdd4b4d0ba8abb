"""Writing to and reading from instruments through PyVISA's GPIB resources."""
import threading

import pytest
from pyvisa import VisaIOError
from pyvisa.constants import StatusCode


def test_lists_the_devices_of_both_boards(rm):
    assert set(rm.list_resources()) == {
        "GPIB0::4::INSTR", "GPIB0::5::INSTR", "GPIB0::7::INSTR", "GPIB0::9::INSTR",
        "GPIB1::4::INSTR", "GPIB1::5::INSTR", "GPIB1::8::INSTR", "GPIB1::12::INSTR",
    }
    assert set(rm.list_resources("GPIB?*::INTFC")) == {"GPIB0::INTFC", "GPIB1::INTFC"}


@pytest.mark.parametrize("name, identity", [
    ("GPIB0::5::INSTR", "GPBUS SIM,DMM 100,SIM05,1.0"),
    ("GPIB0::7::INSTR", "GPBUS SIM,BLK 200,SIM07,1.0"),
    ("GPIB1::5::INSTR", "GPBUS SIM,DMM 100,B1,1.0"),
    # Secondary addresses: 0 written as its bus byte, 96 (0 alone means none).
    ("GPIB1::3::96::INSTR", "GPBUS SIM,DMM 100,S0,1.0"),
    ("GPIB1::3::5::INSTR", "GPBUS SIM,DMM 100,S5,1.0"),
])
def test_identifies_each_instrument(rm, name, identity):
    with rm.open_resource(name, read_termination="\n") as instrument:
        assert instrument.query("*IDN?") == identity


def test_reads_a_value(meter):
    assert meter.query_ascii_values("MEAS?") == [1.5]
    meter.write("VAL -0.25")
    assert float(meter.query("READ?")) == -0.25


def test_write_sends_the_message_once_with_eoi_on_its_last_byte(bench, meter):
    bench.clear_trace()
    meter.write("*CLS")
    data = [line for line in bench.trace().splitlines() if line.startswith("DAB")]
    assert data[-2:] == ["DAB 0D", "DAB 0A END"]
    assert len(data) == len("*CLS\r\n")


@pytest.mark.parametrize("send_end, message, lines", [
    (True, b"A\x00B", ["DAB 41 'A'", "DAB 00", "DAB 42 'B' END"]),  # NUL included
    (True, b"AB\n", ["DAB 41 'A'", "DAB 42 'B'", "DAB 0A END"]),
    (False, b"AB\n", ["DAB 41 'A'", "DAB 42 'B'", "DAB 0A"]),
])
def test_write_raw_sends_the_bytes_given(bench, meter, send_end, message, lines):
    meter.send_end = send_end
    bench.clear_trace()
    meter.write_raw(message)
    assert [line for line in bench.trace().splitlines() if line.startswith("DAB")] == lines


@pytest.mark.parametrize("termination, answer", [
    ("\r\n", "+1.234500E+00"),
    ("\n", "+1.234500E+00\r"),  # the CR is the device's: it stays
])
def test_read_termination_of_a_device_ending_with_cr_lf(rm, termination, answer):
    with rm.open_resource("GPIB1::12::INSTR", read_termination=termination) as meter:
        assert meter.query("MEAS?") == answer


def test_read_raw_keeps_the_end_of_the_message(meter, needs_block_transfers):
    meter.read_termination = None
    meter.write("*IDN?")
    assert meter.read_raw() == b"GPBUS SIM,DMM 100,SIM05,1.0\n"


@pytest.mark.parametrize("termination", ["\n", None])
def test_read_bytes_in_pieces_loses_no_byte(meter, block_transfers, termination):
    if termination is None and not block_transfers:
        pytest.skip("the library does not export ieee488_tarray and ieee488_rarray")
    meter.read_termination = termination
    meter.write("*IDN?")
    assert [meter.read_bytes(n) for n in (6, 4, 1)] == [b"GPBUS ", b"SIM,", b"D"]


def test_silent_device_times_out(rm):
    with rm.open_resource("GPIB0::9::INSTR", timeout=50) as silent:
        with pytest.raises(VisaIOError) as raised:
            silent.query("*IDN?")
    assert raised.value.error_code == StatusCode.error_timeout


@pytest.mark.parametrize("name, error", [
    ("GPIB1::6::INSTR", StatusCode.error_resource_not_found),  # no device: the probe tells
    ("GPIB2::INTFC", StatusCode.error_resource_not_found),     # no such board
    ("GPIB1::3::INSTR", StatusCode.error_resource_not_found),  # only with a secondary address
    ("GPIB1::3::7::INSTR", StatusCode.error_resource_not_found),
    ("GPIB0::31::INSTR", StatusCode.error_invalid_resource_name),
    ("GPIB0::5::31::INSTR", StatusCode.error_invalid_resource_name),
])
def test_missing_resources(rm, name, error):
    with pytest.raises(VisaIOError) as raised:
        rm.open_resource(name)
    assert raised.value.error_code == error


def test_two_resources_on_two_boards(rm):
    with rm.open_resource("GPIB0::5::INSTR", read_termination="\n") as first, \
            rm.open_resource("GPIB1::5::INSTR", read_termination="\n") as second:
        first.write("VAL 1.5")
        second.write("VAL 7.25")
        for _ in range(3):
            assert first.query_ascii_values("MEAS?") == [1.5]
            assert second.query_ascii_values("MEAS?") == [7.25]


def test_timeout_is_the_sessions_own(rm):
    with rm.open_resource("GPIB0::9::INSTR", timeout=40) as silent, \
            rm.open_resource("GPIB0::5::INSTR", timeout=3000, read_termination="\n") as meter:
        assert (silent.timeout, meter.timeout) == (40, 3000)
        with pytest.raises(VisaIOError):
            silent.read()
        assert meter.query("*IDN?").startswith("GPBUS SIM,DMM")


# A plain board's probe cannot tell, so the name opens; its write gives
# VI_ERROR_NLISTENERS at once, from the chip's error bit (the time-out is
# long: the test would wait it out otherwise). On the FIFO board a session
# whose address was changed to nobody's shows the same. A read from nobody
# is a time-out: no byte comes.
@pytest.mark.parametrize("name, primary", [("GPIB0::20::INSTR", None), ("GPIB1::5::INSTR", 6)],
                         ids=["plain", "fifo"])
def test_a_write_nobody_listens_to_is_no_listeners_at_once(bench, rm, name, primary):
    with rm.open_resource(name, timeout=60000) as nobody:
        if primary is not None:
            nobody.primary_address = primary
        for _ in range(2):  # the second from a chip that reported the first
            bench.clear_trace()
            with pytest.raises(VisaIOError) as raised:
                nobody.write("*IDN?")
            assert raised.value.error_code == StatusCode.error_no_listeners
            assert [line for line in bench.trace().splitlines() if line.startswith("DAB")][-1].endswith(
                "no listener")
        nobody.timeout = 50
        with pytest.raises(VisaIOError) as raised:
            nobody.read()
        assert raised.value.error_code == StatusCode.error_timeout


def test_two_boards_from_two_threads(rm):
    # Each thread selects its own board in the library; neither waits for the other.
    answers = {}

    def run(name, value):
        with rm.open_resource(name, read_termination="\n") as meter:
            meter.write("VAL %s" % value)
            answers[name] = {float(meter.query("MEAS?")) for _ in range(20)}

    threads = [threading.Thread(target=run, args=args)
               for args in (("GPIB0::5::INSTR", "1.5"), ("GPIB1::5::INSTR", "7.25"))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == {"GPIB0::5::INSTR": {1.5}, "GPIB1::5::INSTR": {7.25}}


def test_a_query_makes_fewer_port_driver_requests_than_send_and_enter(bench, rm, meter):
    # Counted by the bench, not timed: the query through PyVISA against the
    # library's own send and enter of the same bytes (the benchmark times them).
    import ctypes

    lib = rm.visalib.lib
    before = bench.request_count()
    assert meter.query("*IDN?") == "GPBUS SIM,DMM 100,SIM05,1.0"
    through_pyvisa = bench.request_count() - before
    buffer, count, status = ctypes.create_string_buffer(64), ctypes.c_uint32(0), ctypes.c_uint32(0)
    lib.boardselect(0)
    before = bench.request_count()
    lib.send(5, b"*IDN?", 5, ctypes.byref(status))
    lib.enter(buffer, 63, ctypes.byref(count), 5, ctypes.byref(status))
    through_c = bench.request_count() - before
    assert buffer.raw[: count.value] == b"GPBUS SIM,DMM 100,SIM05,1.0"
    assert through_pyvisa < through_c
