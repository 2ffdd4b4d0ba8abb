"""The core channel registered with the system's rpcbind (the test command
starts it), so that a VISA client finds the gateway by the plain resource
name.

Two test runs at once share the one rpcbind. A gateway does not take the
registration from another gateway that answers at the registered port, so
when another run holds it this test checks that refusal instead; it never
waits for the other run."""

import subprocess

import pyvisa
from pyvisa_py.protocols import vxi11

from conftest import BENCH, Gateway, core_client, no_driver_env, use_gateway


def registrations():
    listing = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True, timeout=60)
    assert listing.returncode == 0, "rpcbind does not answer: " + listing.stderr
    rows = [line.split() for line in listing.stdout.splitlines()[1:]]
    return {(int(r[0]), int(r[1]), r[2], int(r[3])) for r in rows if len(r) >= 4}


def test_rpcinfo_shows_the_registration(tmp_path, monkeypatch):
    gw = Gateway(no_driver_env(tmp_path), ["--bench", BENCH])
    ours = (vxi11.DEVICE_CORE_PROG, 1, "tcp", gw.core_port)
    try:
        said = [line for line in gw.lines if "rpcbind" in line]
        assert len(said) == 1
        if said[0].startswith("gpbus-vxi11d: registered with rpcbind"):
            assert ours in registrations()
            # The plain resource name, through the portmapper as pyvisa-py looks it up.
            rm = pyvisa.ResourceManager("@py")
            meter = rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR", read_termination="\n")
            assert meter.query("*IDN?") == "GPBUS SIM,DMM 100,SIM05,1.0"
            rm.close()
        else:
            # Another run's gateway holds the registration and answers: ours keeps serving without it.
            assert "is registered by a server at port" in said[0] and "that answers" in said[0]
            use_gateway(monkeypatch, gw)
            client = core_client(gw)
            assert client.create_link(1, 0, 0, "gpib0,5")[0] == 0
            client.close()
    finally:
        gw.stop()
    assert ours not in registrations()
