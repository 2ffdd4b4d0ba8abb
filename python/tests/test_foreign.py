"""A board driven through the foreign GPIB library, through the same PyVISA
resources: the simulated foreign library in a process of its own, since the
loader's path is fixed when a process starts."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from pyvisa_gpbus import simbench

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def foreign_result(tmp_path):
    built = simbench.repository_build("sim", "gpibsim-accepted.so")
    if not os.path.exists(built):
        pytest.skip("the simulated foreign library is not built (%s)" % built)
    on_path = tmp_path / "XGPIB-32.DLL"
    shutil.copy(built, on_path)
    env = dict(os.environ, LD_LIBRARY_PATH=str(tmp_path), GPBUS_WINDIR=str(tmp_path),
               GPBUS_SYSDIR=str(tmp_path), GPBUS_PORTDEV=str(tmp_path / "no-port-driver"))
    run = subprocess.run([sys.executable, os.path.join(HERE, "foreign_board.py"), str(on_path)],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_foreign_board(foreign_result):
    assert foreign_result == {
        "resources": ["GPIB0::INTFC", "GPIB0::5::INSTR"],
        "query": "1.25",
        "exact": [["a\rb\r\n", ""], ["\r1;2\r\n", ""], ["x\r", "y\n"], ["p\0", "q\n"],
                  ["a\rb\r\n", ""]],
        "pieces": ["ab", "cde", "f\n"],
        "heard": "MEAS?\r\n",
        "stb_after": 0x01,
        "silent": "VI_ERROR_TMO",
        "absent": "VI_ERROR_RSRC_NFOUND",
    }
