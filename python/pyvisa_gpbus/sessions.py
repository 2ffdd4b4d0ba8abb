"""Sessions: what every session of the backend has (its resource's board,
the settings VISA gives every session, its events and its lock), and its
attributes, each a row of a table that says how to get it and how to set
it. The GPIB session types (gpib.py) add their operations and rows."""
from pyvisa import constants
from pyvisa.constants import StatusCode

from . import locks
from .boards import VISA_DEFAULT_TIMEOUT_MS

A = constants.ResourceAttribute
TRUE, FALSE = constants.VI_TRUE, constants.VI_FALSE
MAX_QUEUE_LENGTH = 50

MANUFACTURER_NAME = "GPBUS"
MANUFACTURER_ID = 0x3FFF  # no registered VISA vendor number
IMPL_VERSION = 0x00100000  # 1.0.0
SPEC_VERSION = 0x00500800  # VISA 5.8


class BoardKept(Exception):
    """An attribute the board answers, while another program keeps the board."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def boolean(value):
    return TRUE if value else FALSE


def flag(name):
    """The row of a VI_TRUE/VI_FALSE attribute kept in the field name."""
    return (lambda s: boolean(getattr(s, name)), lambda s, value: setattr(s, name, bool(value)))


def read_only(get):
    return (get, None)


def constant(value):
    return read_only(lambda s: value)


def only(value, get=None):
    """The row of an attribute that takes one value, which it reads back."""
    def set_(s, state):
        return None if state == value else StatusCode.error_nonsupported_attribute_state
    return (get or (lambda s: value), set_)


def _set_timeout(s, value):
    # Read back as set; immediate (0) as 1 ms, as the reference libraries
    # give it. The library's own shortest, 2 ms, is BoardUse's business.
    if value is None or value >= constants.VI_TMO_INFINITE:
        s.timeout = constants.VI_TMO_INFINITE
    else:
        s.timeout = max(1, int(value))


def _set_termchar(s, value):
    if not 0 <= int(value) <= 0xFF:
        return StatusCode.error_nonsupported_attribute_state
    s.termchar = int(value)
    return None


def _set_max_queue(s, value):
    # VISA: read-only once events were enabled on the session.
    if s.events is not None and s.events.ever_enabled:
        return StatusCode.error_attribute_read_only
    if int(value) < 1:
        return StatusCode.error_nonsupported_attribute_state
    s.max_queue = int(value)
    return None


class ResourceManagerSession:
    """The resource manager's session: no resource, but events (the
    exception event, by handler) as every session has them."""

    kind = "RM"
    event_types = ()

    def __init__(self, events):
        self.events = events
        self.max_queue = MAX_QUEUE_LENGTH


class Session:
    """One session of a resource on a board. `kind` is its resource class;
    ATTRIBUTES its rows: attribute: (get, set), get(session) giving the
    value (or raising BoardKept), set(session, value) giving None or an
    error status, set None for a read-only attribute."""

    kind = None
    #: The event types besides the exception event every session has.
    event_types = ()

    ATTRIBUTES = {
        A.timeout_value: (lambda s: s.timeout, _set_timeout),
        A.termchar: (lambda s: s.termchar, _set_termchar),
        A.termchar_enabled: flag("termchar_enabled"),
        A.send_end_enabled: flag("send_end"),
        A.dma_allow_enabled: flag("dma_allowed"),
        A.file_append_enabled: flag("file_append"),
        A.max_queue_length: (lambda s: s.max_queue, _set_max_queue),
        A.io_prot: only(constants.IOProtocol.normal),
        A.trigger_id: only(constants.VI_TRIG_SW),
        A.interface_number: read_only(lambda s: s.board),
        A.resource_name: read_only(lambda s: s.canonical_name),
        A.resource_class: read_only(lambda s: s.kind),
        A.resource_manufacturer_name: constant(MANUFACTURER_NAME),
        A.resource_manufacturer_id: constant(MANUFACTURER_ID),
        A.resource_impl_version: constant(IMPL_VERSION),
        A.resource_spec_version: constant(SPEC_VERSION),
        A.resource_lock_state: read_only(lambda s: s.lock.state() if s.lock else locks.NO_LOCK),
    }

    def __init__(self, boards, name, board):
        self.boards = boards
        self.lib = boards.lib
        self.name = name
        self.board = board
        self.timeout = VISA_DEFAULT_TIMEOUT_MS
        self.termchar = 0x0A
        self.termchar_enabled = False
        self.send_end = True
        self.dma_allowed = False
        self.file_append = False
        self.max_queue = MAX_QUEUE_LENGTH
        self.events = None  # events.SessionEvents, given by the backend
        self.lock = None

    def on_board(self, timeout=None):
        """The session's board held for a few calls, with its time-out set."""
        return self.boards.use(self.board, self.timeout if timeout is None else timeout)

    def locked_out(self):
        """Whether another session's VISA lock keeps this one from the resource."""
        return self.lock is not None and self.lock.locked_out()

    # ---- attributes

    def get_attribute(self, attribute):
        """(value, status) of an attribute."""
        row = self.ATTRIBUTES.get(attribute)
        if row is None:
            return None, StatusCode.error_nonsupported_attribute
        try:
            return row[0](self), StatusCode.success
        except BoardKept as kept:
            return None, kept.code

    def set_attribute(self, attribute, value):
        row = self.ATTRIBUTES.get(attribute)
        if row is None:
            return StatusCode.error_nonsupported_attribute
        if row[1] is None:
            return StatusCode.error_attribute_read_only
        return row[1](self, value) or StatusCode.success

    # ---- what a session type that has no such operation answers

    def _not_supported(self, *args):
        return StatusCode.error_nonsupported_operation

    clear = assert_trigger = _not_supported

    def read_stb(self):
        return 0, StatusCode.error_nonsupported_operation
