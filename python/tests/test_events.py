"""VISA events through PyVISA: service requests by queue and by handler,
each delivered to the session of the device that asked, and the completion
of asynchronous reads and writes."""
import threading

import pytest
from pyvisa import VisaIOError, constants, errors
from pyvisa.constants import EventMechanism, EventType, StatusCode

SRQ = EventType.service_request
DONE = EventType.io_completion
# Long enough for any request on the bench: tests end on the event, never on this.
WAIT_MS = 5000


@pytest.fixture
def second(rm):
    """The block device on board 0, the meter's neighbour on the cable."""
    with rm.open_resource("GPIB0::7::INSTR", timeout=1000, read_termination="\n") as resource:
        resource.write("*RST;*CLS;*SRE 0")
        yield resource
        resource.write("*SRE 0")


def test_queue_with_and_without_a_time_out(meter):
    meter.enable_event(SRQ, EventMechanism.queue)
    with pytest.raises(VisaIOError) as raised:
        meter.wait_on_event(SRQ, constants.VI_TMO_IMMEDIATE)
    assert raised.value.error_code == StatusCode.error_timeout
    assert meter.wait_on_event(SRQ, 20, capture_timeout=True).timed_out
    meter.write("*SRE 16;MEAS?")
    response = meter.wait_on_event(SRQ, constants.VI_TMO_INFINITE)
    assert (response.event.event_type, response.timed_out) == (SRQ, False)
    assert meter.read_stb() == 0x50
    assert meter.read() == "+1.500000E+00"
    meter.disable_event(SRQ, EventMechanism.queue)


def test_each_device_gets_its_own_request(meter, second):
    for resource in (meter, second):
        resource.enable_event(SRQ, EventMechanism.queue)
    second.write("*SRE 16;*IDN?")
    second.wait_on_event(SRQ, WAIT_MS)
    assert meter.wait_on_event(SRQ, constants.VI_TMO_IMMEDIATE, capture_timeout=True).timed_out
    meter.write("*SRE 16;MEAS?")
    meter.wait_on_event(SRQ, WAIT_MS)
    assert second.wait_on_event(SRQ, constants.VI_TMO_IMMEDIATE, capture_timeout=True).timed_out
    assert (meter.read_stb(), second.read_stb()) == (0x50, 0x50)
    assert second.read().startswith("GPBUS SIM,BLK")
    assert meter.read() == "+1.500000E+00"


def test_a_request_of_a_device_without_a_session_waiting_stays_with_it(meter, second):
    second.write("*SRE 16;*IDN?")  # nobody waits for the block device
    meter.enable_event(SRQ, EventMechanism.queue)
    meter.write("*SRE 16;MEAS?")
    meter.wait_on_event(SRQ, WAIT_MS)
    assert second.read_stb() == 0x50  # still requesting: not polled away
    second.read()
    meter.read()


@pytest.fixture
def meter_again(rm, meter):
    """A second session of the meter, opened after the first: an event
    reaches the first before it reaches this one."""
    with rm.open_resource("GPIB0::5::INSTR", timeout=1000, read_termination="\n") as resource:
        resource.enable_event(SRQ, EventMechanism.queue)
        yield resource


def test_every_session_of_the_device_gets_the_event_and_discard_events_empties_a_queue(meter, meter_again):
    meter.enable_event(SRQ, EventMechanism.queue)
    meter.write("*SRE 16;MEAS?")
    meter_again.wait_on_event(SRQ, WAIT_MS)
    meter.discard_events(SRQ, EventMechanism.queue)
    assert meter.wait_on_event(SRQ, constants.VI_TMO_IMMEDIATE, capture_timeout=True).timed_out
    assert meter.read() == "+1.500000E+00"


def test_handlers_plain_and_wrapped(meter):
    seen = []
    done = threading.Event()

    def plain(session, event_type, context, user_handle):
        seen.append(("plain", session == meter.session, event_type, user_handle))

    def wrapped(resource, event, user_handle):
        seen.append(("wrapped", resource is meter, event.event_type, user_handle))
        done.set()

    meter.install_handler(SRQ, plain, 7)
    handle = meter.install_handler(SRQ, meter.wrap_handler(wrapped), "w")
    meter.enable_event(SRQ, EventMechanism.handler)
    meter.write("*SRE 16;MEAS?")
    assert done.wait(WAIT_MS / 1000)
    assert sorted(seen) == [("plain", True, SRQ, 7), ("wrapped", True, SRQ, "w")]
    assert meter.read() == "+1.500000E+00"
    meter.disable_event(SRQ, EventMechanism.handler)
    meter.uninstall_handler(SRQ, plain, 7)
    meter.uninstall_handler(SRQ, meter.visalib.handlers[meter.session][0][0], handle)


def test_suspended_handler_gets_the_events_when_enabled(meter, meter_again):
    calls = []
    meter.install_handler(SRQ, lambda *args: calls.append(args[1]))
    meter.enable_event(SRQ, EventMechanism.suspend_handler)
    meter.write("*SRE 16;MEAS?")
    meter_again.wait_on_event(SRQ, WAIT_MS)  # the first session has its event by now
    assert calls == []
    meter.enable_event(SRQ, EventMechanism.handler)
    assert calls == [SRQ]
    meter.disable_event(SRQ, EventMechanism.all)
    meter.read()


@pytest.mark.parametrize("call, error", [
    (lambda r: r.enable_event(EventType.trig, EventMechanism.queue), StatusCode.error_invalid_event),
    (lambda r: r.enable_event(SRQ, 0x20), StatusCode.error_invalid_mechanism),
    (lambda r: r.enable_event(SRQ, EventMechanism.handler), StatusCode.error_handler_not_installed),
    (lambda r: r.wait_on_event(SRQ, 10), StatusCode.error_not_enabled),
    (lambda r: r.install_handler(EventType.clear, lambda *a: None), StatusCode.error_invalid_event),
    (lambda r: r.visalib.uninstall_handler(r.session, SRQ, print, None), StatusCode.error_invalid_handler_reference),
])
def test_event_errors(meter, call, error):
    with pytest.raises(VisaIOError) as raised:
        call(meter)
    assert raised.value.error_code == error


def test_uninstalling_an_unknown_handler(meter):
    with pytest.raises(errors.UnknownHandler):
        meter.uninstall_handler(SRQ, print)


def test_service_requests_on_the_interface_are_no_event(board_session):
    with pytest.raises(VisaIOError) as raised:
        board_session.enable_event(SRQ, EventMechanism.queue)
    assert raised.value.error_code == StatusCode.error_invalid_event


@pytest.fixture
def board_session(rm):
    with rm.open_resource("GPIB0::INTFC") as interface:
        yield interface


def _completion(resource):
    """The next completion: status, count, job, operation and its buffer's bytes."""
    response = resource.wait_on_event(DONE, WAIT_MS)  # closes the event when dropped
    event = response.event
    return (event.status, event.return_count, event.job_id, event.operation_name,
            bytes(event.buffer[: event.return_count]))


def test_read_and_write_asynchronously(rm):
    with rm.open_resource("GPIB0::4::INSTR", timeout=1000) as loop:
        lib, session = loop.visalib, loop.session
        loop.enable_event(DONE, EventMechanism.queue)
        loop.write("LOOP")
        job, status = lib.write_asynchronously(session, b"a\rb\0\n")
        assert status == StatusCode.success
        written = _completion(loop)
        assert written[:4] == (StatusCode.success, 5, job, "viWriteAsync")

        buffer, job, status = lib.read_asynchronously(session, 16)
        assert status == StatusCode.success
        assert _completion(loop) == (StatusCode.success, 5, job, "viReadAsync", b"a\rb\0\n")
        assert lib.get_buffer_from_id(job) is buffer
        assert lib.get_buffer_from_id(12345) is None
        loop.disable_event(DONE, EventMechanism.queue)


def test_asynchronous_read_completion_by_handler(rm):
    got = []
    done = threading.Event()

    with rm.open_resource("GPIB1::4::INSTR", timeout=1000) as loop:
        def handler(resource, event, user_handle):
            got.append((event.status, bytes(event.buffer[: event.return_count])))
            done.set()

        loop.install_handler(DONE, loop.wrap_handler(handler))
        loop.enable_event(DONE, EventMechanism.handler)
        loop.write("LOOP")
        loop.write_raw(b"xyz\r\n")
        loop.visalib.read_asynchronously(loop.session, 3)
        assert done.wait(WAIT_MS / 1000)
        assert got == [(StatusCode.success_max_count_read, b"xyz")]
        assert loop.read_raw() == b"\r\n"  # the rest stays with the device
        loop.disable_event(DONE, EventMechanism.handler)
