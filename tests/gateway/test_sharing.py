"""Several clients at once, and local programs beside them, with every
message whole and every byte where it belongs."""

import random
import subprocess
import threading

import pyvisa
from pyvisa_py.protocols import vxi11

from conftest import TOOL, BoardHolder, abort_call, core_client


def test_clients_and_local_programs_at_once(rm, gateway):
    failures = []

    def meter(name, idn, rounds):
        inst = rm.open_resource(name, read_termination="\n")
        for _ in range(rounds):
            answer = inst.query("*IDN?")
            if answer != idn:
                failures.append((name, answer))
        inst.close()

    def blocks(name, size, rounds, seed):
        rng = random.Random(seed)
        inst = rm.open_resource(name)
        inst.timeout = 60000
        for _ in range(rounds):
            sent = bytes(rng.randrange(256) for _ in range(size))
            inst.write_binary_values("DATA ", sent, datatype="B")
            inst.write("DATA:SUM?")
            if int(inst.read().strip()) != sum(sent) % 65536:
                failures.append((name, "sum"))
            inst.write("DATA:SIZE %d" % size)
            if inst.query_binary_values("DATA?", datatype="B", container=bytes) != bytes(i % 256 for i in range(size)):
                failures.append((name, "block"))
        inst.close()

    # Local programs, one after another, on board 1 while the clients share
    # board 0: a program's query is two library calls (send, then enter),
    # which only a board lock held across both keeps together.
    def local(rounds):
        for _ in range(rounds):
            done = subprocess.run([TOOL, "--board", "1", "query", "7", "*IDN?"], env=gateway.env,
                                  capture_output=True, text=True, timeout=60)
            if '"GPBUS SIM,BLK 200,FIFO7,1.0\\n" (28 bytes, ended by end-of-string \\n)' not in done.stdout:
                failures.append(("local", done.stdout + done.stderr))

    threads = [
        threading.Thread(target=meter, args=("TCPIP::127.0.0.1::gpib0,5::INSTR", "GPBUS SIM,DMM 100,SIM05,1.0", 40)),
        threading.Thread(target=meter, args=("TCPIP::127.0.0.1::gpib0,12,3::INSTR", "GPBUS SIM,DMM 100,SEC3,1.0", 40)),
        threading.Thread(target=blocks, args=("TCPIP::127.0.0.1::gpib0,7::INSTR", 120, 6, 1)),
        threading.Thread(target=local, args=(15,)),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_a_board_another_program_keeps_is_an_io_time_out(gateway):
    """While a local program holds board 0, every call on it ends at its
    io_timeout with error 15 (the gateway's rule; it was 17), or at an
    abort with 23; once the program lets go, the next call is served."""
    E = vxi11.ErrorCodes
    holder = BoardHolder(gateway.env, 0)
    client = core_client(gateway)
    _, link, abort_port, _ = client.create_link(1, 0, 0, "gpib0,5")
    assert client.device_write(link, 200, 0, vxi11.OP_FLAG_END, b"*IDN?\n") == (E.io_timeout, 0)
    assert client.device_read(link, 100, 200, 0, 0, 0) == (E.io_timeout, 0, b"")
    assert client.device_read_stb(link, 0, 0, 200)[0] == E.io_timeout
    assert client.device_clear(link, 0, 0, 200) == E.io_timeout
    # An abort ends the wait for the board (it waited for the program or the io_timeout).
    result = []
    caller = threading.Thread(target=lambda: result.append(client.device_read(link, 100, 60000, 0, 0, 0)[0]))
    caller.start()
    while caller.is_alive():
        assert abort_call(abort_port, link) == 0
        caller.join(0.05)
    assert result == [E.abort]
    holder.release()
    assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"*IDN?\n") == (0, 6)
    assert client.device_read(link, 100, 2000, 0, 0, 0)[2] == b"GPBUS SIM,DMM 100,SIM05,1.0\n"
    holder.close()
    client.close()
