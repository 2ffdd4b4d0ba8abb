"""Every byte both ways, through the loop-back device on the plain and the
FIFO board: what a write sends comes back as it went, and a read returns it
exactly, up to and including the termination character or the byte with
END, or up to its count, leaving the rest for the next read."""
import warnings

import pytest
from pyvisa import constants
from pyvisa.constants import BufferOperation, StatusCode


def loop_back(resource, payload, send_end=True):
    """Sends payload for the device to send back; without END it takes len(payload) bytes."""
    resource.write("LOOP" if send_end else "LOOP %d" % len(payload))
    resource.send_end = send_end
    try:
        resource.write_raw(payload)
    finally:
        resource.send_end = True


def raw_read(resource, count):
    """One read of the backend: (bytes, status)."""
    with resource.ignore_warning(StatusCode.success_max_count_read):
        return resource.visalib.read(resource.session, count)


# (read termination, the message, what one read_raw returns; the rest
# follows with the next read).
TERMINATIONS = [
    ("\n", b"abc\n", b"abc\n"),
    ("\n", b"\r1;2;3;4;5\r\n", b"\r1;2;3;4;5\r\n"),  # CRs inside and before the LF stay
    ("\r\n", b"a\rb\r\n", b"a\rb\r\n"),
    ("\r", b"a\rb\r\n", b"a\r"),
    ("\r", b"no CR here\n", b"no CR here\n"),        # END ends it
    ("\0", b"ab\0cd\n", b"ab\0"),
    ("\x7f", b"\x00\x80\x7f\xff", b"\x00\x80\x7f"),   # any byte, on all 8 bits
    ("\xff", b"\x7f\xff\n", b"\x7f\xff"),
    (None, b"a\rb\r\n\0\n", b"a\rb\r\n\0\n"),          # none: END alone
]


@pytest.mark.parametrize("termination, message, first", TERMINATIONS)
def test_read_raw_returns_the_bytes_up_to_the_termination(loop, termination, message, first):
    loop_back(loop, message)
    loop.read_termination = termination
    assert loop.read_raw() == first
    rest = message[len(first):]
    if rest:
        loop.read_termination = None
        assert loop.read_raw() == rest


@pytest.mark.parametrize("termination, message, text", [
    ("\r\n", b"test\r\n", "test"),
    ("\r\n", b"a\rb\r\n", "a\rb"),
    ("\n", b"\r1;2;3;4;5\r\n", "\r1;2;3;4;5\r"),
    ("\r", b"1.5\r", "1.5"),
    ("\0", b"x y\0", "x y"),
])
def test_read_strips_exactly_the_termination_without_warning(loop, termination, message, text):
    loop_back(loop, message)
    loop.read_termination = termination
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # "doesn't end with termination characters"
        assert loop.read() == text


@pytest.mark.parametrize("counts", [(1, 1, 1, 6), (3, 1, 5), (8, 1), (2, 7)])
def test_reads_that_stop_at_their_count_leave_the_next_byte(loop, counts):
    message = b"ab\rcd\nef\n"
    loop_back(loop, message)
    pieces, at = [], 0
    for count in counts:
        data, status = raw_read(loop, count)
        at += len(data)
        pieces.append(data)
        assert status == (StatusCode.success if at == len(message) else StatusCode.success_max_count_read)
    assert b"".join(pieces) == message
    assert [len(p) for p in pieces] == [min(c, len(message) - sum(counts[:i])) for i, c in enumerate(counts)]


# The device may send its first byte as soon as it is addressed: the chip
# must stop on the termination character by then.
@pytest.mark.parametrize("termination, message, counts, pieces", [
    ("\n", b"\n\nx\n", [10, 10, 10], [b"\n", b"\n", b"x\n"]),
    ("\r", b"ab\rcd\n", [2, 10, 10], [b"ab", b"\r", b"cd\n"]),  # after a read at its count
    ("\0", b"\0", [10], [b"\0"]),
])
def test_a_read_that_begins_with_the_termination_ends_there(loop, termination, message, counts, pieces):
    loop_back(loop, message)
    loop.read_termination = termination
    assert [raw_read(loop, count)[0] for count in counts] == pieces


@pytest.mark.parametrize("termination, chunk, stop, expected", [
    (None, 2, False, b"ab\rcd\nef\n"),
    (None, 3, True, b"ab\rcd\nef\n"),       # no termination: only END stops it early
    ("\n", 2, False, b"ab\rcd\nef\n"),      # the termination ends chunks, not the count
    ("\n", 4, True, b"ab\rcd\n"),
    ("\r", 1, True, b"ab\r"),
])
def test_read_bytes_chunk_size_and_break_on_termchar(loop, termination, chunk, stop, expected):
    message = b"ab\rcd\nef\n"
    loop_back(loop, message)
    loop.read_termination = termination
    assert loop.read_bytes(len(message), chunk_size=chunk, break_on_termchar=stop) == expected
    rest = message[len(expected):]
    if rest:
        loop.read_termination = None
        assert loop.read_raw() == rest


# A read that ends with the termination character: VI_SUCCESS when END came
# with it (the reference libraries' status), VI_SUCCESS_TERM_CHAR when it
# came alone or END does not end reads.
@pytest.mark.parametrize("termination, pieces, suppress, first, status", [
    ("\n", [b"ab\n"], False, b"ab\n", StatusCode.success),
    ("\n", [b"ab\ncd"], False, b"ab\n", StatusCode.success_termination_character_read),
    ("\n", [b"ab\n", b"cd\n"], False, b"ab\n", StatusCode.success),
    ("\r", [b"ab\r"], False, b"ab\r", StatusCode.success),
    ("\n", [b"ab\n"], True, b"ab\n", StatusCode.success_termination_character_read),
    (None, [b"ab\n"], False, b"ab\n", StatusCode.success),
])
def test_end_with_the_termination_character_is_success(loop, termination, pieces, suppress, first, status):
    loop.write("LOOP %d" % sum(len(p) for p in pieces))
    for piece in pieces:
        loop.write_raw(piece)  # END on its last byte
    loop.read_termination = termination
    loop.set_visa_attribute(constants.VI_ATTR_SUPPRESS_END_EN, suppress)
    try:
        assert raw_read(loop, 20) == (first, status)
    finally:
        loop.set_visa_attribute(constants.VI_ATTR_SUPPRESS_END_EN, False)
    if sum(len(p) for p in pieces) > len(first):
        loop.read_termination = None
        loop.read_raw()  # the rest


@pytest.mark.parametrize("send_end", [True, False])
@pytest.mark.parametrize("payload", [b"plain", b"a\rb\r\n", b"\r\n\r\n", b"\0\0\n\0", bytes(range(256))])
def test_writes_send_exactly_the_bytes_with_end_as_send_end_says(loop, payload, send_end):
    loop_back(loop, payload, send_end)
    data, status = raw_read(loop, len(payload))
    assert data == payload
    # The device sends EOI back on the last byte only if it came with it.
    assert status == (StatusCode.success if send_end else StatusCode.success_max_count_read)


@pytest.mark.parametrize("termination, suppress, pieces, rest", [
    ("\n", False, [b"ab", b"c\r", b"d\n"], b""),   # END ends each read
    ("\n", True, [b"abc\rd\n"], b""),              # END suppressed: on to the termination
    ("\r", True, [b"abc\r"], b"d\n"),
])
def test_suppress_end(loop, termination, suppress, pieces, rest):
    # One loop of three pieces, END on the last byte of each.
    loop.write("LOOP 6")
    for piece in (b"ab", b"c\r", b"d\n"):
        loop.write_raw(piece)
    loop.read_termination = termination
    loop.set_visa_attribute(constants.VI_ATTR_SUPPRESS_END_EN, suppress)
    try:
        assert [loop.read_raw() for _ in pieces] == pieces
    finally:
        loop.set_visa_attribute(constants.VI_ATTR_SUPPRESS_END_EN, False)
    if rest:
        loop.read_termination = None
        assert loop.read_raw() == rest


@pytest.mark.parametrize("mask, rest", [
    (BufferOperation.discard_read_buffer, None),          # reads the message to its END
    (BufferOperation.discard_read_buffer_no_io, b"cdef\n"),  # no I/O: the rest stays
    (BufferOperation.discard_receive_buffer, b"cdef\n"),
    (BufferOperation.flush_write_buffer, b"cdef\n"),
    (BufferOperation.discard_write_buffer, b"cdef\n"),
    (BufferOperation.discard_read_buffer | BufferOperation.flush_write_buffer, None),
])
def test_flush(loop, mask, rest):
    loop_back(loop, b"abcdef\n")
    assert loop.read_bytes(2) == b"ab"
    loop.flush(mask)
    if rest is None:
        assert loop.read_stb() & 0x10 == 0  # nothing left to send
    else:
        assert loop.read_raw() == rest


def test_flush_of_an_unknown_mask_fails(loop):
    from pyvisa import VisaIOError

    with pytest.raises(VisaIOError) as raised:
        loop.flush(0x100)
    assert raised.value.error_code == StatusCode.error_invalid_mask


def test_query_with_the_usual_cr_lf_setting(rm):
    with rm.open_resource("GPIB1::12::INSTR", read_termination="\r\n", write_termination="\r\n") as meter:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert meter.query("*IDN?") == "GPBUS SIM,DMM 100,SIM12,1.0"
