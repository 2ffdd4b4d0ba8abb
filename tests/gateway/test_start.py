"""Starting the gateway: its own bench when no port driver answers, a bench
file, the options it refuses."""

import signal
import socket
import subprocess
import threading

import pytest
import pyvisa
from pyvisa_py.protocols import vxi11

from conftest import BENCH, GATEWAY, START_LIMIT_S, BusTrace, Gateway, core_client, data_bytes, no_driver_env, \
    run_tool, use_gateway


def test_default_bench_when_no_port_driver_answers(tmp_path, monkeypatch):
    gw = Gateway(no_driver_env(tmp_path), ["--no-register"])
    try:
        assert "gpbus-vxi11d: no port driver; running on the simulated bench (default bench)" in gw.lines
        use_gateway(monkeypatch, gw)
        rm = pyvisa.ResourceManager("@py")
        meter = rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR", read_termination="\n")
        assert meter.query("*IDN?") == "GPBUS SIM,DMM 100,SIM05,1.0"
        # No board 1 on the default bench.
        with pytest.raises(Exception):
            rm.open_resource("TCPIP::127.0.0.1::gpib1,7::INSTR")
        # A local program shares the gateway's bench.
        assert run_tool(gw.env, "query", "9", "*IDN?", "--report").stdout.count("silent at 9") == 1
        rm.close()
    finally:
        gw.stop()
    assert gw.lines[-1] == "gpbus-vxi11d: stopped"


def test_bench_file_and_a_port_driver_that_answers(tmp_path, monkeypatch):
    first = Gateway(no_driver_env(tmp_path), ["--no-register", "--bench", BENCH])
    # A second gateway on the first one's bench: a driver answers, so it starts none.
    second = Gateway(first.env, ["--no-register"])
    try:
        assert f"gpbus-vxi11d: no port driver; running on the simulated bench ({BENCH})" in first.lines
        assert not any("simulated bench" in line for line in second.lines)
        assert "gpbus-vxi11d: board 1: gpib1" in second.lines
        use_gateway(monkeypatch, second)
        rm = pyvisa.ResourceManager("@py")
        block = rm.open_resource("TCPIP::127.0.0.1::gpib1,7::INSTR", read_termination="\n")
        assert block.query("*IDN?") == "GPBUS SIM,BLK 200,FIFO7,1.0"
        rm.close()
    finally:
        second.stop()
        first.stop()


@pytest.mark.parametrize("args, message", [
    (["--listen", "localhost"], "bad listen address"),
    (["--port", "70000"], "bad port"),
    (["--inst0", "gpib9,5"], "bad device"),
    # inst0 may not stand for itself, in any case.
    (["--inst0", "inst0"], "bad device"),
    (["--inst0", "INST0"], "bad device"),
    (["--bench"], "needs a value"),
    (["--record-time", "5"], "bad record time"),
    (["--record-time", "ten"], "bad record time"),
    (["--frobnicate"], "unknown option"),
])
def test_refused_options(tmp_path, args, message):
    done = subprocess.run([GATEWAY, *args], env=no_driver_env(tmp_path), capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and message in done.stderr


def test_a_bench_file_that_does_not_load(tmp_path):
    bad = tmp_path / "bad.bench"
    bad.write_text("board 7 plain port=0x2B8\n")
    done = subprocess.run([GATEWAY, "--no-register", "--bench", str(bad)], env=no_driver_env(tmp_path),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 3 and "the simulated bench (%s) did not start" % bad in done.stderr


def test_it_listens_where_it_is_told(tmp_path, monkeypatch):
    gw = Gateway(no_driver_env(tmp_path), ["--no-register", "--listen", "127.0.0.2"])
    try:
        assert "serving VXI-11 at 127.0.0.2:" in gw.lines[-1]
        use_gateway(monkeypatch, gw)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", gw.core_port)).close()
        client = vxi11.CoreClient("127.0.0.2")
        assert client.create_link(1, 0, 0, "gpib0,5")[0] == 0
        client.close()
    finally:
        gw.stop()


def test_stopped_during_a_call_it_ends_the_call_first(tmp_path, monkeypatch):
    """SIGTERM while a 1 MB read moves: the gateway aborts the call and
    exits only once its worker let the board go, so a local program on the
    same port driver is served right after (it exited after 5 s with the
    worker still in its call, the board's lock held)."""
    bench = Gateway(no_driver_env(tmp_path), ["--no-register", "--bench", BENCH])
    gw = Gateway(bench.env, ["--no-register"])
    try:
        use_gateway(monkeypatch, gw)
        client = core_client(gw)
        _, link, _, _ = client.create_link(1, 0, 0, "gpib0,7")
        assert client.device_write(link, 2000, 0, vxi11.OP_FLAG_END, b"DATA:SIZE 1000000;DATA?\n")[0] == 0
        trace = BusTrace(gw)
        threading.Thread(target=lambda: client.device_read(link, 1 << 20, 600000, 0, 0, 0), daemon=True).start()
        trace.until(lambda lines: data_bytes(lines) >= 100, "read under way")
        gw.proc.send_signal(signal.SIGTERM)
        assert gw.proc.wait(START_LIMIT_S) == 0
        done = run_tool(bench.env, "query", "5", "*IDN?")
        assert '"GPBUS SIM,DMM 100,SIM05,1.0\\n" (28 bytes' in done.stdout, done.stdout + done.stderr
    finally:
        try:
            gw.stop()
        finally:
            bench.stop()  # also when the gateway ended badly
