"""Programs on top of the backend, each in a process of its own on the
test's bench: the PyMeasure example, pyvisa-shell, the installed package,
and what a program hears when no port driver answers."""
import os
import shutil
import subprocess
import sys

import pytest

from pyvisa_gpbus import simbench

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(PYTHON_DIR)
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def run(command, env=None, **kwargs):
    environment = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    environment.update(env or {})
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120, **kwargs)


def has_module(name):
    return run([PYTHON, "-c", "import " + name]).returncode == 0


def test_pymeasure_example_drives_the_meter(bench):
    if not has_module("pymeasure"):
        pytest.skip("Debian's python3-pymeasure is not installed (scripts/install-deps.sh installs it)")
    done = run([PYTHON, os.path.join(REPO, "examples", "pymeasure_meter.py")])
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["id: GPBUS SIM,DMM 100,SIM05,1.0", "source: 2.5", "voltage: 2.5"]


def test_pyvisa_shell_with_the_backend(bench):
    shell = shutil.which("pyvisa-shell") or "/usr/bin/pyvisa-shell"
    if not os.path.exists(shell):
        pytest.skip("pyvisa-shell is not installed")
    commands = ["list", "open GPIB0::5::INSTR", "termchar LF LF", "query *IDN?",
                "attr VI_ATTR_RSRC_MANF_NAME", "close", "exit"]
    done = run([shell, "-b", "gpbus"], input="\n".join(commands) + "\n")
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "GPIB0::5::INSTR" in out and "GPIB1::12::INSTR" in out
    assert "Response: GPBUS SIM,DMM 100,SIM05,1.0" in out
    assert "GPBUS\n" in out


def _no_port_driver(tmp_path, code):
    return run([PYTHON, "-c", "import pyvisa\nrm = pyvisa.ResourceManager('@gpbus')\n" + code],
               env={"GPBUS_PORTDEV": str(tmp_path / "no-port-driver"), "GPBUS_WINDIR": str(tmp_path),
                    "GPBUS_SYSDIR": str(tmp_path), "LD_LIBRARY_PATH": str(tmp_path)})


@pytest.mark.parametrize("code", ["rm.list_resources()", "rm.open_resource('GPIB0::5::INSTR')"])
def test_no_port_driver_answering_is_said(tmp_path, code):
    done = _no_port_driver(tmp_path, code)
    assert done.returncode != 0
    assert "VI_ERROR_RSRC_NFOUND" in done.stderr
    assert "port driver %s does not answer" % (tmp_path / "no-port-driver") in done.stderr


def _install(prefix, destdir=None):
    cmake = shutil.which("cmake")
    build = simbench.repository_build()
    if cmake is None or not os.path.exists(os.path.join(build, "cmake_install.cmake")):
        pytest.skip("no configured host build to install (%s)" % build)
    env = {"DESTDIR": str(destdir)} if destdir else {}
    done = run([cmake, "--install", build, "--prefix", str(prefix)], env=env)
    assert done.returncode == 0, done.stderr


def _python_path():
    done = run([PYTHON, "-c", "import sys; print('\\n'.join(sys.path))"], env={"PYTHONPATH": ""})
    return done.stdout.split()


@pytest.mark.parametrize("prefix, packages", [
    ("/usr", "lib/python3/dist-packages"),
    ("/usr/local", "lib/python%d.%d/dist-packages"),
])
def test_install_puts_the_backend_where_debians_python_looks(tmp_path, prefix, packages):
    version = run([PYTHON, "-c", "import sys; print('%d %d' % sys.version_info[:2])"]).stdout.split()
    packages = packages % tuple(int(v) for v in version) if "%" in packages else packages
    _install(prefix, destdir=tmp_path)
    installed = os.path.join(prefix, packages)
    assert installed in _python_path()
    assert os.path.exists(os.path.join(str(tmp_path) + installed, "pyvisa_gpbus", "highlevel.py"))


def test_installed_backend_loads_the_installed_library(tmp_path, bench):
    _install(tmp_path)
    version = run([PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).stdout.strip()
    packages = tmp_path / "lib" / ("python%s" % version) / "dist-packages"
    script = ("import pyvisa\nrm = pyvisa.ResourceManager('@gpbus')\nprint(rm.visalib.library_path.path)\n"
              "print(rm.open_resource('GPIB0::5::INSTR', read_termination='\\n').query('*IDN?'))\n")
    done = run([PYTHON, "-c", script], env={"PYTHONPATH": str(packages)}, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    library, identity = done.stdout.splitlines()
    assert library.startswith(str(tmp_path / "lib" / "libgpbus.so"))
    assert identity == "GPBUS SIM,DMM 100,SIM05,1.0"
