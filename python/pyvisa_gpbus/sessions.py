"""The backend's session records and what every part of it shares: the
chip's registers the backend reaches itself, GPIB resource names, the
library's status in VISA's terms, time-outs."""
import collections
import re

from pyvisa import constants
from pyvisa.constants import StatusCode

from . import library as gl

# Registers of the uPD7210, for what no operation answers. Read: 4 address
# status, 6 the first address register (low five bits: the own address).
# Write: 3 serial poll mode (the board's status byte), 5 auxiliary mode,
# 7 end-of-string.
_REG_ADDRESS_STATUS = 4
_ADDRESS_STATUS_CIC = 0x80
_ADDRESS_STATUS_NOT_ATN = 0x40
_ADDRESS_STATUS_LISTENER = 0x04
_ADDRESS_STATUS_TALKER = 0x02
_REG_ADDRESS_0 = 6
_ADDRESS_MASK = 0x1F
_REG_SERIAL_POLL_MODE = 3
_REG_AUX_MODE = 5
_REG_EOS = 7
# Auxiliary register A: end on the end-of-string byte, compared on 8 bits.
_AUX_REG_A = 0x80
_AUX_A_END_ON_EOS = 0x04 | 0x10

_MAX_PRIMARY = 30
_MAX_SECONDARY = 30
_SECONDARY_BYTE = 0x60  # a secondary address on the bus: 0x60 + 0 to 30
_MIN_TIMEOUT_MS = 2  # the library's shortest time-out
_VISA_DEFAULT_TIMEOUT_MS = 2000
# The time-out of the serial polls that find devices on a board whose
# listener probe cannot tell: long enough for any device to answer a poll.
_POLL_PROBE_TIMEOUT_MS = 20
# The time-out of the polls that find which device requests service.
_REQUEST_POLL_TIMEOUT_MS = 100
_RQS = 0x40
# How often the service-request watcher looks at SRQ (the library's own
# waits look every 10 ms).
_SRQ_LOOK_S = 0.005
_MAX_QUEUE_LENGTH = 50
_DRAIN_CHUNK = 4096

_MANUFACTURER_NAME = "GPBUS"
_MANUFACTURER_ID = 0x3FFF  # no registered VISA vendor number
_IMPL_VERSION = 0x00100000  # 1.0.0
_SPEC_VERSION = 0x00500800  # VISA 5.8

_INSTR = re.compile(r"^GPIB(\d*)::(\d+)(?:::(\d+))?(?:::INSTR)?$", re.IGNORECASE)
_INTFC = re.compile(r"^GPIB(\d*)::INTFC$", re.IGNORECASE)

A = constants.ResourceAttribute
E = constants.EventType
_TRUE, _FALSE = constants.VI_TRUE, constants.VI_FALSE
_EVENT_TYPES = {
    "INSTR": (E.service_request, E.io_completion),
    "INTFC": (E.io_completion,),
}
_ALL_EVENTS = constants.VI_ALL_ENABLED_EVENTS
_MECHANISMS = (constants.EventMechanism.queue, constants.EventMechanism.handler,
               constants.EventMechanism.suspend_handler)


class _Session:
    def __init__(self, name, board, kind, primary=None, secondary=None):
        self.name = name
        self.board = board
        self.kind = kind  # "INSTR" or "INTFC"
        self.primary = primary
        self.secondary = secondary  # None: no secondary address
        self.timeout = _VISA_DEFAULT_TIMEOUT_MS
        self.termchar = 0x0A
        self.termchar_enabled = False
        self.send_end = True
        self.suppress_end = False
        self.unaddress = False
        self.readdress = True
        self.dma_allowed = False
        self.file_append = False
        self.max_queue = _MAX_QUEUE_LENGTH
        # A read that stopped at its count before the message's end: the
        # rest waits with the device (what flush(VI_READ_BUF) drops).
        self.partial = False
        self.enabled = {}  # event type: set of mechanisms
        self.queue = collections.deque()  # (event type, context handle)
        self.suspended = collections.deque()
        self.handlers = []  # (event type, handler, user handle)
        self.request_poll = None  # the status byte of the poll that found a request
        self.lock = None

    @property
    def address(self):
        """The library's device address: primary, or primary * 100 + secondary."""
        return self.primary if self.secondary is None else self.primary * 100 + self.secondary

    @property
    def addressing(self):
        """The command text words that name the device."""
        words = str(self.primary)
        return words if self.secondary is None else "%s SEC %d" % (words, self.secondary)

    @property
    def canonical_name(self):
        """GPIB0::5::INSTR; a secondary address 0 as its bus byte (96), which
        PyVISA 1.11 reads back as 0 where it would read 0 as none."""
        if self.kind == "INTFC":
            return "GPIB%d::INTFC" % self.board
        if self.secondary is None:
            return "GPIB%d::%d::INSTR" % (self.board, self.primary)
        secondary = self.secondary or _SECONDARY_BYTE
        return "GPIB%d::%d::%d::INSTR" % (self.board, self.primary, secondary)

    @property
    def resource_key(self):
        if self.kind == "INTFC":
            return "GPIB%d::INTFC" % self.board
        return "GPIB%d::%d::%s::INSTR" % (self.board, self.primary,
                                          "-" if self.secondary is None else self.secondary)


def parse_gpib_name(name):
    """(board, kind, primary, secondary) of a GPIB resource name, or None."""
    match = _INTFC.match(name)
    if match:
        return int(match.group(1) or 0), "INTFC", None, None
    match = _INSTR.match(name)
    if not match:
        return None
    primary = int(match.group(2))
    secondary = int(match.group(3) or 0)
    # PyVISA 1.11 writes every GPIB name with a secondary address, 0 when
    # none was given: so 0 stands for none, and a secondary address 0 is
    # given as its bus byte, 96 (96 to 126 are 0 to 30).
    if secondary >= _SECONDARY_BYTE:
        secondary -= _SECONDARY_BYTE
    elif secondary == 0:
        secondary = None
    elif secondary > _MAX_SECONDARY:
        return None
    if primary > _MAX_PRIMARY or (secondary is not None and secondary > _MAX_SECONDARY):
        return None
    return int(match.group(1) or 0), "INSTR", primary, secondary


def status_code(status):
    """The VISA status of a library status word."""
    if status & ~gl.STATUS_END == 0:
        return StatusCode.success
    if status & gl.STATUS_NOT_CONTROLLER:
        return StatusCode.error_not_cic
    if status & gl.STATUS_TIMEOUT:
        return StatusCode.error_timeout
    if status & gl.STATUS_NOT_ADDRESSED:
        return StatusCode.error_no_listeners
    return StatusCode.error_io


def _library_timeout(ms):
    if ms is None or ms >= constants.VI_TMO_INFINITE:
        return constants.VI_TMO_INFINITE
    return max(_MIN_TIMEOUT_MS, int(ms))


def _wait_seconds(ms):
    return None if ms is None or ms >= constants.VI_TMO_INFINITE else max(0, ms) / 1000.0


def _boolean(value):
    return _TRUE if value else _FALSE
