"""VISA events through PyVISA: service requests by queue and by handler,
each delivered to the session of the device that asked, and the completion
of asynchronous reads and writes."""
import ctypes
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

    # Handlers get the user handle as the reference ctypes backend gives it.
    def plain(session, event_type, context, user_handle):
        seen.append(("plain", session == meter.session, event_type, user_handle.value))

    def wrapped(resource, event, user_handle):
        seen.append(("wrapped", resource is meter, event.event_type, user_handle.value))
        done.set()

    handle_7 = meter.install_handler(SRQ, plain, 7)
    handle = meter.install_handler(SRQ, meter.wrap_handler(wrapped), "w")
    meter.enable_event(SRQ, EventMechanism.handler)
    meter.write("*SRE 16;MEAS?")
    assert done.wait(WAIT_MS / 1000)
    assert sorted(seen) == [("plain", True, SRQ, 7), ("wrapped", True, SRQ, "w")]
    assert meter.read() == "+1.500000E+00"
    meter.disable_event(SRQ, EventMechanism.handler)
    meter.uninstall_handler(SRQ, plain, handle_7)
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


# ---- exceptions: every session, by handler

EXCEPTION = EventType.exception
A = constants.ResourceAttribute


# (resource, an operation that fails, its status, its VISA name)
FAILURES = [
    ("GPIB0::20::INSTR", lambda r: r.write("*IDN?"), StatusCode.error_no_listeners, "viWrite"),
    ("GPIB0::9::INSTR", lambda r: r.read(), StatusCode.error_timeout, "viRead"),
    ("GPIB0::5::INSTR", lambda r: r.wait_on_event(SRQ, 0), StatusCode.error_not_enabled, "viWaitOnEvent"),
    ("GPIB0::INTFC", lambda r: r.set_visa_attribute(A.gpib_cic_state, 1), StatusCode.error_attribute_read_only,
     "viSetAttribute"),
    ("GPIB0::INTFC", lambda r: r.control_ren(0x99), StatusCode.error_invalid_mode, "viGpibControlREN"),
]


@pytest.mark.parametrize("name, fail, status, operation", FAILURES)
def test_a_failed_operation_calls_the_exception_handler_and_still_fails(rm, name, fail, status, operation):
    seen = []

    def handler(resource, event, user_handle):
        seen.append((event.event_type, event.status, event.operation_name, user_handle.value))

    with rm.open_resource(name, timeout=30) as resource:
        handle = resource.install_handler(EXCEPTION, resource.wrap_handler(handler), 3)
        resource.enable_event(EXCEPTION, EventMechanism.handler)
        with pytest.raises(VisaIOError) as raised:
            fail(resource)
        assert raised.value.error_code == status
        assert seen == [(EXCEPTION, status, operation, 3)]
        resource.disable_event(EXCEPTION, EventMechanism.handler)
        with pytest.raises(VisaIOError):
            fail(resource)
        assert len(seen) == 1  # disabled: no call
        resource.uninstall_handler(EXCEPTION, resource.visalib.handlers[resource.session][0][0], handle)


class Stop(Exception):
    pass


def test_an_exception_handler_that_raises_is_what_the_operation_raises(rm):
    def handler(resource, event, user_handle):
        raise Stop(event.operation_name)

    with rm.open_resource("GPIB0::20::INSTR") as nobody:
        nobody.install_handler(EXCEPTION, nobody.wrap_handler(handler))
        nobody.enable_event(EXCEPTION, EventMechanism.handler)
        with pytest.raises(Stop) as raised:
            nobody.write("*IDN?")
        assert raised.value.args == ("viWrite",)


@pytest.mark.parametrize("first_answer, called", [
    (StatusCode.success, ["first", "second"]),
    (constants.VI_SUCCESS_NCHAIN, ["first"]),  # no other handler of the session after it
])
def test_an_exception_handler_may_end_the_chain(rm, first_answer, called):
    calls = []

    def first(session, event_type, context, user_handle):
        calls.append("first")
        return first_answer

    def second(session, event_type, context, user_handle):
        calls.append("second")
        return StatusCode.success

    with rm.open_resource("GPIB0::20::INSTR") as nobody:
        nobody.install_handler(EXCEPTION, first)
        nobody.install_handler(EXCEPTION, second)
        nobody.enable_event(EXCEPTION, EventMechanism.handler)
        with pytest.raises(VisaIOError):
            nobody.write("*IDN?")
    assert calls == called


def test_the_resource_managers_session_has_exception_events(rm):
    seen = []
    lib, session = rm.visalib, rm.session

    def handler(session_, event_type, context, user_handle):
        seen.append((session_, lib.get_attribute(context, constants.EventAttribute.operation_name)[0]))

    lib.install_visa_handler(session, EXCEPTION, handler)
    lib.enable_event(session, EXCEPTION, EventMechanism.handler)
    try:
        with pytest.raises(VisaIOError):
            rm.open_resource("GPIB2::INTFC")  # no such board
    finally:
        lib.disable_event(session, EXCEPTION, EventMechanism.handler)
        lib.uninstall_visa_handler(session, EXCEPTION, handler)
    assert seen == [(session, "viOpen")]


@pytest.mark.parametrize("mechanism, error", [
    (EventMechanism.queue, StatusCode.error_invalid_mechanism),           # exceptions come by handler alone
    (EventMechanism.suspend_handler, StatusCode.error_invalid_mechanism),
    (EventMechanism.handler, StatusCode.error_handler_not_installed),
])
def test_exception_event_mechanisms(meter, mechanism, error):
    with pytest.raises(VisaIOError) as raised:
        meter.enable_event(EXCEPTION, mechanism)
    assert raised.value.error_code == error


# A handler that cannot be called, or a user handle of no C type, is a type
# error before anything else is looked at: also for an event type the
# session does not have.
@pytest.mark.parametrize("event_type", [EXCEPTION, SRQ, EventType.trig])
@pytest.mark.parametrize("handler, user_handle", [(1, None), (print, object())])
def test_an_uncallable_handler_or_a_bad_handle_is_a_type_error(meter, event_type, handler, user_handle):
    with pytest.raises(errors.VisaTypeError):
        meter.install_handler(event_type, handler, user_handle)
    assert not meter.visalib.handlers[meter.session]


class Point(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int)]


# What a handler gets as its user handle: the value install_handler gave
# back, in the reference ctypes backend's C types.
@pytest.mark.parametrize("handle, value", [
    (1, lambda h: (type(h), h.value) == (ctypes.c_long, 1)),
    (1.0, lambda h: (type(h), h.value) == (ctypes.c_double, 1.0)),
    ("1", lambda h: (type(h), h.value) == (ctypes.c_wchar_p, "1")),
    ([1, 2], lambda h: (h._type_, list(h)) == (ctypes.c_long, [1, 2])),
    ([1, 2.5], lambda h: (h._type_, list(h)) == (ctypes.c_double, [1.0, 2.5])),
    (Point(1, 2), lambda h: (type(h), h.x, h.y) == (Point, 1, 2)),
    (None, lambda h: h is None),
])
def test_handlers_get_the_user_handle_as_c_types(rm, handle, value):
    got = []
    done = threading.Event()

    def handler(session, event_type, context, user_handle):
        got.append(user_handle)
        done.set()

    with rm.open_resource("GPIB1::4::INSTR", timeout=1000) as loop:
        returned = loop.install_handler(DONE, handler, handle)
        loop.enable_event(DONE, EventMechanism.handler)
        loop.write("LOOP")
        loop.visalib.write_asynchronously(loop.session, b"x\n")
        assert done.wait(WAIT_MS / 1000)
        loop.disable_event(DONE, EventMechanism.handler)
        loop.uninstall_handler(DONE, handler, returned)
        loop.read_raw()
    assert got == [returned] and got[0] is returned
    assert value(returned)


# The event queue holds VI_ATTR_MAX_QUEUE_LENGTH events: a queue of 1 that
# gets two keeps the first. The length is fixed once events are enabled.
def test_a_queue_of_one_keeps_one_event(rm):
    completed = []
    both = threading.Event()

    def handler(session, event_type, context, user_handle):
        completed.append(rm.visalib.get_attribute(context, constants.EventAttribute.job_id)[0])
        if len(completed) == 2:
            both.set()

    with rm.open_resource("GPIB1::4::INSTR", timeout=1000) as loop:
        loop.set_visa_attribute(A.max_queue_length, 1)
        loop.install_handler(DONE, handler)
        loop.enable_event(DONE, EventMechanism.queue | EventMechanism.handler)
        with pytest.raises(VisaIOError) as raised:
            loop.set_visa_attribute(A.max_queue_length, 5)
        assert raised.value.error_code == StatusCode.error_attribute_read_only
        for _ in range(2):  # in either order
            loop.visalib.write_asynchronously(loop.session, b"*CLS\n")
        assert both.wait(WAIT_MS / 1000)
        first = loop.wait_on_event(DONE, constants.VI_TMO_IMMEDIATE)
        assert first.event.job_id == completed[0]
        assert loop.wait_on_event(DONE, constants.VI_TMO_IMMEDIATE, capture_timeout=True).timed_out
        loop.disable_event(DONE, EventMechanism.all)
