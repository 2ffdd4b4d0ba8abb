"""A PyVISA backend over GPBUSLIB, the GPIB library: select it with
``pyvisa.ResourceManager("@gpbus")``.

Resources: ``GPIBn::ADDR[::SECONDARY]::INSTR`` for the devices on board n
and ``GPIBn::INTFC`` for the board itself. The library is loaded from
``$GPBUS_LIBRARY`` (the file or its directory), else next to this package,
else along the loader's path.
"""
import warnings

import pyvisa

from .highlevel import GpbusVisaLibrary

__version__ = "1.0"

#: The PyVISA versions this backend is built and tested for: the backend
#: interface of 1.11, the version Debian ships (python3-pyvisa).
SUPPORTED_PYVISA = "1.11.x"


def _supported(version):
    try:
        major, minor = (int(part) for part in version.split(".")[:2])
    except ValueError:
        return False
    return (major, minor) == (1, 11)


if not _supported(pyvisa.__version__):
    warnings.warn("pyvisa_gpbus supports PyVISA %s, not %s" % (SUPPORTED_PYVISA, pyvisa.__version__))

WRAPPER_CLASS = GpbusVisaLibrary
