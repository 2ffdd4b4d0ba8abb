"""Message exchange through the gateway, as a remote PyVISA sees it."""

import pytest
import pyvisa
from pyvisa import constants
from pyvisa_py.protocols import vxi11

from conftest import BusTrace, InterruptServer, bench_report, core_client, create_intr_chan

METER = "TCPIP::127.0.0.1::gpib0,5::INSTR"
BLOCK = "TCPIP::127.0.0.1::gpib0,7::INSTR"
FIFO_BLOCK = "TCPIP::127.0.0.1::gpib1,7::INSTR"
SILENT = "TCPIP::127.0.0.1::gpib0,9::INSTR"
HUNG = "TCPIP::127.0.0.1::gpib0,11::INSTR"
SECONDARY = "TCPIP::127.0.0.1::gpib0,12,3::INSTR"


@pytest.mark.parametrize("name, idn", [
    (METER, "GPBUS SIM,DMM 100,SIM05,1.0"),
    (BLOCK, "GPBUS SIM,BLK 200,SIM07,1.0"),
    (FIFO_BLOCK, "GPBUS SIM,BLK 200,FIFO7,1.0"),
    (SECONDARY, "GPBUS SIM,DMM 100,SEC3,1.0"),
    ("TCPIP::127.0.0.1::inst0::INSTR", "GPBUS SIM,DMM 100,SIM05,1.0"),
])
def test_every_instrument_answers_its_identity(rm, name, idn):
    inst = rm.open_resource(name, read_termination="\n")
    assert inst.query("*IDN?") == idn
    inst.close()


@pytest.mark.parametrize("name, size", [(BLOCK, 1), (BLOCK, 700), (FIFO_BLOCK, 3000), (FIFO_BLOCK, 70000)])
def test_binary_blocks_both_ways(rm, name, size):
    inst = rm.open_resource(name)
    inst.timeout = 60000
    inst.write("DATA:SIZE %d" % size)
    block = inst.query_binary_values("DATA?", datatype="B", container=bytes)
    assert block == bytes(i % 256 for i in range(size))
    sent = bytes((i * 7 + 3) % 256 for i in range(size))
    inst.write_binary_values("DATA ", sent, datatype="B")
    inst.read_termination = "\n"
    assert int(inst.query("DATA:COUNT?")) == size
    assert int(inst.query("DATA:SUM?")) == sum(sent) % 65536
    inst.close()


@pytest.mark.parametrize("name", [BLOCK, FIFO_BLOCK])
def test_binary_block_with_read_termination(rm, name):
    """With a termination character every LF in the block ends a read (the
    chip's end-of-string detection), and the next read goes on from the
    byte after it."""
    inst = rm.open_resource(name, read_termination="\n")
    inst.timeout = 60000
    inst.write("DATA:SIZE 3000")
    block = inst.query_binary_values("DATA?", datatype="B", container=bytes)
    assert block == bytes(i % 256 for i in range(3000))
    assert inst.query("*IDN?").startswith("GPBUS SIM,BLK 200")
    inst.close()


@pytest.mark.parametrize("name", ["gpib0,7", "gpib1,7"])
def test_every_read_with_a_termination_character_ends_at_the_first(gateway, name):
    """Each read of a block whose every 256th byte is LF ends right after
    the next LF, also where the LF is the last byte of a chunk the gateway
    asked of the board (a FIFO board tells END there only for EOI)."""
    client = core_client(gateway)
    _, link, _, _ = client.create_link(1, 0, 0, name)
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"DATA:SIZE 3000;DATA?\n")[0] == 0
    whole = b"#43000" + bytes(i % 256 for i in range(3000)) + b"\n"
    data = b""
    while len(data) < len(whole):
        error, reason, chunk = client.device_read(link, 20480, 2000, 0, vxi11.OP_FLAG_TERMCHAR_SET, ord("\n"))
        assert error == 0 and reason & vxi11.RX_CHR and chunk.index(b"\n") == len(chunk) - 1
        data += chunk
    assert data == whole
    client.close()


def test_read_termination_character_count_and_end(gateway):
    """A read stops right after the termination character (reason CHR), at its
    count (REQCNT) or at END, and what it leaves is read next."""
    client = core_client(gateway)
    error, link, _, _ = client.create_link(1, 0, 0, "gpib0,7")
    assert error == 0
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"DATA:SIZE 20;DATA?\n") == (0, 19)
    # The block is #220 and bytes 0 to 19: byte 10 is LF.
    error, reason, data = client.device_read(link, 100, 2000, 0, vxi11.OP_FLAG_TERMCHAR_SET, ord("\n"))
    assert (error, reason, data) == (0, vxi11.RX_CHR, b"#220" + bytes(range(11)))
    error, reason, data = client.device_read(link, 4, 2000, 0, 0, 0)
    assert (error, reason, data) == (0, vxi11.RX_REQCNT, bytes(range(11, 15)))
    error, reason, data = client.device_read(link, 100, 2000, 0, 0, 0)
    assert error == 0 and reason & vxi11.RX_END and data == bytes(range(15, 20)) + b"\n"
    client.destroy_link(link)
    client.close()


@pytest.mark.parametrize("name, idn", [("gpib0,5", b"GPBUS SIM,DMM 100,SIM05,1.0\n"),
                                       ("gpib1,7", b"GPBUS SIM,BLK 200,FIFO7,1.0\n")])
def test_a_read_of_nothing_moves_nothing(gateway, name, idn):
    """requestSize 0 is the count reached at once: no byte leaves the
    device (two such reads lost "GP" of the answer)."""
    client = core_client(gateway)
    _, link, _, _ = client.create_link(1, 0, 0, name)
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"*IDN?\n")[0] == 0
    for flags in (0, vxi11.OP_FLAG_TERMCHAR_SET):
        assert client.device_read(link, 0, 2000, 0, flags, ord("\n")) == (0, vxi11.RX_REQCNT, b"")
    assert client.device_read(link, 100, 2000, 0, 0, 0) == (0, vxi11.RX_END, idn)
    client.close()


def test_reasons_as_the_protocol_defines_them(gateway):
    """END and CHR together for a termination character sent with EOI;
    REQCNT only when requestSize bytes came, not when a longer request
    filled maxRecvSize (a 1,048,586-byte answer read with requestSize
    0x7FFFFFFF came back as 1 MiB with REQCNT)."""
    client = core_client(gateway)
    _, meter, _, _ = client.create_link(1, 0, 0, "gpib0,5")
    assert client.device_write(meter, 2000, 0, vxi11.OP_FLAG_END, b"*IDN?\n")[0] == 0
    error, reason, data = client.device_read(meter, 100, 2000, 0, vxi11.OP_FLAG_TERMCHAR_SET, ord("\n"))
    assert (error, reason, data) == (0, vxi11.RX_END | vxi11.RX_CHR, b"GPBUS SIM,DMM 100,SIM05,1.0\n")
    _, blocks, _, _ = client.create_link(2, 0, 0, "gpib1,7")
    assert client.device_write(blocks, 2000, 0, vxi11.OP_FLAG_END, b"DATA:SIZE 1048576;DATA?\n")[0] == 0
    error, reason, first = client.device_read(blocks, 0x7FFFFFFF, 600000, 0, 0, 0)
    assert (error, reason, len(first)) == (0, 0, 1 << 20)
    error, reason, rest = client.device_read(blocks, 0x7FFFFFFF, 600000, 0, 0, 0)
    assert (error, reason) == (0, vxi11.RX_END)
    assert first + rest == b"#71048576" + bytes(i % 256 for i in range(1 << 20)) + b"\n"
    client.close()


def test_query_with_read_termination(rm):
    meter = rm.open_resource(METER, read_termination="\n", write_termination="\n")
    assert meter.query("VAL?").startswith("+")
    assert meter.query("*IDN?").endswith("SIM05,1.0")
    meter.close()


@pytest.mark.parametrize("name, action", [(SILENT, "read"), (HUNG, "write")])
def test_time_outs(rm, name, action):
    inst = rm.open_resource(name)
    inst.timeout = 300
    with pytest.raises(pyvisa.VisaIOError) as raised:
        if action == "read":
            inst.write("*IDN?")
            inst.read()
        else:
            inst.write("*IDN?")
    assert raised.value.error_code == constants.StatusCode.error_timeout
    inst.close()


def test_device_write_time_out_is_the_protocols_error(gateway):
    client = core_client(gateway)
    error, link, _, _ = client.create_link(1, 0, 0, "gpib0,11")
    error, size = client.device_write(link, 200, 0, vxi11.OP_FLAG_END, b"*IDN?\n")
    assert (error, size) == (vxi11.ErrorCodes.io_timeout, 0)
    client.close()


def test_status_byte(rm):
    meter = rm.open_resource(METER, read_termination="\n")
    assert meter.read_stb() & 0x40 == 0
    meter.write("*SRE 16;MEAS?")
    assert meter.read_stb() == 0x50  # MAV and the request
    assert meter.read().startswith("+")
    assert meter.read_stb() == 0x00
    meter.close()


def test_service_request_through_the_interrupt_channel(gateway):
    """pyvisa-py has no SRQ events on TCPIP resources: its own RPC client
    opens the interrupt channel and enables the requests."""
    server = InterruptServer()
    client = core_client(gateway)
    error, link, _, _ = client.create_link(1, 0, 0, "gpib0,5")
    assert create_intr_chan(client, server.port) == 0
    assert create_intr_chan(client, server.port) == vxi11.ErrorCodes.channel_already_established
    assert client.device_enable_srq(link, True, b"meter-5") == 0
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"*SRE 16;MEAS?\n")[0] == 0
    assert server.handles.get(timeout=60) == b"meter-5"
    # The poll that found the request answers the next readstb.
    assert client.device_read_stb(link, 0, 0, 2000) == (0, 0x50)
    error, reason, data = client.device_read(link, 100, 2000, 0, 0, 0)
    assert error == 0 and data.startswith(b"+")
    assert client.device_enable_srq(link, False, b"") == 0
    assert client.destroy_intr_chan() == 0
    assert client.destroy_intr_chan() == vxi11.ErrorCodes.channel_not_established
    client.close()
    server.close()


def polls_of(lines, primary):
    """Serial polls of the device at primary in trace lines: SPE, then its talk address."""
    talk = "TAD %d" % primary
    return sum(1 for before, line in zip(lines, lines[1:]) if "SPE" in before and line.endswith(talk))


def test_service_requests_are_polled_once_for_each_change(gateway):
    """A device no link enabled holds SRQ: the devices whose links enabled
    requests are polled once, not every 10 ms for as long as it holds it
    (another device's query took twice as long); a board link's request is
    any device's, told once; a call to an enabled device has it polled
    again, and its request is found."""
    server = InterruptServer()
    client = core_client(gateway)
    assert create_intr_chan(client, server.port) == 0
    _, meter, _, _ = client.create_link(1, 0, 0, "gpib0,5")
    _, other, _, _ = client.create_link(2, 0, 0, "gpib0,12,3")
    _, board, _, _ = client.create_link(3, 0, 0, "gpib0")
    _, blocks, _, _ = client.create_link(4, 0, 0, "gpib0,7")
    # The meter at 12,3 asks for service and keeps asking: nobody polls it.
    assert client.device_write(other, 2000, 0, vxi11.OP_FLAG_END, b"*SRE 16;MEAS?\n")[0] == 0
    assert client.device_enable_srq(board, True, b"board") == 0
    assert server.handles.get(timeout=60) == b"board"
    trace = BusTrace(gateway)
    assert client.device_enable_srq(meter, True, b"meter-5") == 0
    lines = []
    for _ in range(20):
        assert client.device_write(blocks, 2000, 0, vxi11.OP_FLAG_END, b"*IDN?\n")[0] == 0
        assert client.device_read(blocks, 100, 2000, 0, 0, 0)[2].startswith(b"GPBUS SIM,BLK 200")
        lines += trace.take()
    assert polls_of(lines, 5) <= 1
    assert polls_of(lines, 12) == 0
    # The meter's own request, after a call to it.
    assert client.device_write(meter, 2000, 0, vxi11.OP_FLAG_END, b"*SRE 16;MEAS?\n")[0] == 0
    assert server.handles.get(timeout=60) == b"meter-5"
    assert client.device_read_stb(meter, 0, 0, 2000) == (0, 0x50)
    assert client.device_read(meter, 100, 2000, 0, 0, 0)[2].startswith(b"+")
    client.close()
    server.close()


def test_trigger_takes_a_reading(rm):
    # The meter's readings count up by one: a trigger takes the next.
    meter = rm.open_resource(METER, read_termination="\n")
    first = float(meter.query("READ?"))
    meter.assert_trigger()
    assert float(meter.query("FETC?")) == pytest.approx(first + 1)
    meter.close()


def test_clear_drops_the_pending_answer(rm):
    meter = rm.open_resource(METER, read_termination="\n")
    meter.timeout = 300
    meter.write("*IDN?")
    meter.clear()
    with pytest.raises(pyvisa.VisaIOError):
        meter.read()
    meter.close()


def test_remote_and_local(gateway):
    client = core_client(gateway)
    _, link, _, _ = client.create_link(1, 0, 0, "gpib0,7")
    assert client.device_remote(link, 0, 0, 2000) == 0
    assert "block at 7: GPBUS SIM,BLK 200,SIM07,1.0\n  remote" in bench_report(gateway.env)
    assert client.device_local(link, 0, 0, 2000) == 0
    assert "block at 7: GPBUS SIM,BLK 200,SIM07,1.0\n  local" in bench_report(gateway.env)
    client.close()
