"""VISA events: service requests and I/O completions by queue and by
handler, exceptions by handler on every session, and the watcher that finds
which device requests service.

A service request is delivered to the sessions of the device that asked for
it: while SRQ is asserted the watcher serial-polls the devices of the
sessions that have service-request events enabled, and a device whose
status byte has RQS gets the event on each of its sessions.
"""
import collections
import ctypes
import threading
import time
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants, logger
from pyvisa.constants import StatusCode

E = constants.EventType
EA = constants.EventAttribute
M = constants.EventMechanism
ALL_EVENTS = constants.VI_ALL_ENABLED_EVENTS
_MECHANISMS = (M.queue, M.handler, M.suspend_handler)
_ENABLED_TOGETHER = (M.queue, M.handler, M.suspend_handler, M.queue | M.handler, M.queue | M.suspend_handler)
# The time-out of the polls that find which device requests service.
REQUEST_POLL_TIMEOUT_MS = 100
_RQS = 0x40
# How often the service-request watcher looks at SRQ (the library's own
# waits look every 10 ms).
_SRQ_LOOK_S = 0.005


def user_handle_value(handle):
    """A user handle as the reference ctypes backend hands it to handlers
    (and back from install_handler): an int as c_long, a float as c_double,
    a str as c_wchar_p, a list as an array of c_long (all ints) or c_double,
    a ctypes object as it is; TypeError for anything else."""
    if handle is None:
        return None
    if isinstance(handle, int):
        return ctypes.c_long(handle)
    if isinstance(handle, float):
        return ctypes.c_double(handle)
    if isinstance(handle, str):
        return ctypes.c_wchar_p(handle)
    if isinstance(handle, list):
        kind = ctypes.c_long if all(isinstance(e, int) for e in handle) else ctypes.c_double
        return (kind * len(handle))(*handle)
    try:
        ctypes.byref(handle)
    except TypeError:
        raise TypeError("Type not allowed as user handle: %s" % type(handle)) from None
    return handle


def _wait_seconds(ms):
    return None if ms is None or ms >= constants.VI_TMO_INFINITE else max(0, ms) / 1000.0


class SessionEvents:
    """One session's events: the mechanisms enabled for each type, its
    queue of (type, context handle), the events held for a suspended
    handler, and its handlers (type, handler, user handle)."""

    def __init__(self):
        self.enabled = {}
        self.queue = collections.deque()
        self.suspended = collections.deque()
        self.handlers = []
        # viEnableEvent was called: the queue's length is fixed from then on.
        self.ever_enabled = False


class EventContext:
    """What an event's context answers: its type and, for an I/O completion, its job."""

    def __init__(self, event_type, session, attributes):
        self.event_type = event_type
        self.session = session
        self.attributes = attributes

    def get_attribute(self, attribute):
        if attribute == constants.EventAttribute.event_type:
            return self.event_type, StatusCode.success
        if attribute in self.attributes:
            return self.attributes[attribute], StatusCode.success
        return None, StatusCode.error_nonsupported_attribute


class Events:
    """The events of every session of one backend. Event contexts are
    handles in the backend's table of sessions, which shares the lock."""

    def __init__(self, backend):
        self.backend = backend
        self.lock = backend.table_lock
        self._watcher = None
        self._watcher_stop = threading.Event()
        # Set while this thread runs exception handlers: an operation that
        # fails inside one raises no exception event of its own.
        self._handling = threading.local()

    @staticmethod
    def _known(record):
        """The event types of a session: its own, and the exception event."""
        return record.event_types + (E.exception,)

    @classmethod
    def _check(cls, record, event_type, mechanism=None, allow_all=False):
        if not (event_type in cls._known(record) or (allow_all and event_type == ALL_EVENTS)):
            return StatusCode.error_invalid_event
        if mechanism is not None and (mechanism & ~M.all or mechanism == 0):
            return StatusCode.error_invalid_mechanism
        return None

    @classmethod
    def _types(cls, record, event_type, mechanism=M.handler):
        """The types an event type names, for a mechanism: exceptions come
        by handler alone."""
        if event_type != ALL_EVENTS:
            return (event_type,)
        return tuple(t for t in cls._known(record) if t != E.exception or mechanism & M.handler)

    def enable(self, session, record, event_type, mechanism):
        events = record.events
        problem = self._check(record, event_type, mechanism, allow_all=True)
        if problem is None and (mechanism not in _ENABLED_TOGETHER
                                or event_type == E.exception and mechanism != M.handler):
            problem = StatusCode.error_invalid_mechanism
        types = self._types(record, event_type, mechanism)
        if problem is None and mechanism & (M.handler | M.suspend_handler):
            if not any(t in types for t, _, _ in events.handlers):
                problem = StatusCode.error_handler_not_installed
        if problem is not None:
            return problem
        already = True
        release = []
        with self.lock:
            events.ever_enabled = True
            for t in types:
                enabled = events.enabled.setdefault(t, set())
                wanted = {m for m in _MECHANISMS if mechanism & m and (t != E.exception or m == M.handler)}
                # Handler and suspended handler exclude each other.
                if M.handler in wanted:
                    enabled.discard(M.suspend_handler)
                    release.extend(e for e in events.suspended if e[0] == t)
                    events.suspended = collections.deque(e for e in events.suspended if e[0] != t)
                if M.suspend_handler in wanted:
                    enabled.discard(M.handler)
                already = already and wanted <= enabled
                enabled.update(wanted)
        for event_type_, attrs in release:
            self._call_handlers(session, record, event_type_, attrs)
        self.watch()
        return StatusCode.success_event_already_enabled if already else StatusCode.success

    def disable(self, record, event_type, mechanism):
        problem = self._check(record, event_type, mechanism, allow_all=True)
        if problem is not None:
            return problem
        was = False
        with self.lock:
            for t in self._types(record, event_type):
                enabled = record.events.enabled.get(t, set())
                dropped = {m for m in _MECHANISMS if mechanism & m} & enabled
                was = was or bool(dropped)
                enabled -= dropped
        self.watch()
        return StatusCode.success if was else StatusCode.success_event_already_disabled

    def discard(self, record, event_type, mechanism):
        problem = self._check(record, event_type, mechanism, allow_all=True)
        if problem is not None:
            return problem
        events = record.events
        types = self._types(record, event_type)
        with self.lock:
            if mechanism & M.queue:
                for t, handle in [e for e in events.queue if e[0] in types]:
                    self.backend.sessions.pop(handle, None)
                events.queue = collections.deque(e for e in events.queue if e[0] not in types)
            if mechanism & M.suspend_handler:
                events.suspended = collections.deque(e for e in events.suspended if e[0] not in types)
        return StatusCode.success

    def wait(self, record, in_event_type, timeout):
        """(event type, context handle, status) of viWaitOnEvent."""
        events = record.events
        problem = self._check(record, in_event_type, allow_all=True)
        types = self._types(record, in_event_type)
        if problem is None and not any(M.queue in events.enabled.get(t, ()) for t in types):
            problem = StatusCode.error_not_enabled
        if problem is not None:
            return None, None, problem
        wait = _wait_seconds(timeout)
        deadline = None if wait is None else time.monotonic() + wait
        with self.lock:
            while True:
                for entry in events.queue:
                    if entry[0] in types:
                        events.queue.remove(entry)
                        return entry[0], entry[1], StatusCode.success
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None, None, StatusCode.error_timeout
                self.lock.wait(left)

    def install(self, record, event_type, handler, user_handle):
        """(handler, the user handle as handlers get it, handler, status) of
        viInstallHandler; TypeError for a handler that cannot be called or
        a user handle of no ctypes kind, before anything else is looked at."""
        if not callable(handler):
            raise TypeError("the handler is not callable: %r" % (handler,))
        user_handle = user_handle_value(user_handle)
        problem = self._check(record, event_type)
        if problem is not None:
            return handler, user_handle, handler, problem
        with self.lock:
            record.events.handlers.append((event_type, handler, user_handle))
        return handler, user_handle, handler, StatusCode.success

    def uninstall(self, record, event_type, handler, user_handle):
        """The user handle is the one install gave back."""
        events = record.events
        problem = self._check(record, event_type)
        if problem is not None:
            return problem
        with self.lock:
            for entry in events.handlers:
                if entry[0] == event_type and entry[1] == handler and entry[2] is user_handle:
                    events.handlers.remove(entry)
                    break
            else:
                return StatusCode.error_invalid_handler_reference
            if not any(t == event_type for t, _, _ in events.handlers):
                events.enabled.get(event_type, set()).difference_update({M.handler, M.suspend_handler})
        self.watch()
        return StatusCode.success

    def forget(self, record):
        """A closed session's events: its queued contexts go."""
        with self.lock:
            record.events.enabled.clear()
            for _, context in record.events.queue:
                self.backend.sessions.pop(context, None)
            record.events.queue.clear()

    def deliver(self, session, record, event_type, attributes):
        """Hands an event to a session by the mechanisms it has enabled."""
        events = record.events
        with self.lock:
            if self.backend.sessions.get(session) is not record:
                return  # closed meanwhile
            enabled = events.enabled.get(event_type, set())
            if M.queue in enabled and len(events.queue) < record.max_queue:
                handle = self.backend.new_handle(EventContext(event_type, session, attributes))
                events.queue.append((event_type, handle))
                self.lock.notify_all()
            if M.suspend_handler in enabled and len(events.suspended) < record.max_queue:
                events.suspended.append((event_type, attributes))
            call = M.handler in enabled
        if call:
            self._call_handlers(session, record, event_type, attributes)

    def _call_handlers(self, session, record, event_type, attributes):
        for t, handler, user_handle in list(record.events.handlers):
            if t != event_type:
                continue
            context = self.backend.new_handle(EventContext(event_type, session, attributes))
            try:
                answer = handler(session, event_type, context, user_handle)
            finally:
                with self.lock:
                    self.backend.sessions.pop(context, None)
            if answer == constants.VI_SUCCESS_NCHAIN:
                return  # the handler says: no other handler of this session

    def exception(self, session, record, status, operation):
        """An operation of the session failed with status: its exception
        handlers, when enabled, are called on this thread before the
        operation returns (a handler that raises makes the operation raise
        that instead of the error)."""
        if M.handler not in record.events.enabled.get(E.exception, ()) or getattr(self._handling, "on", False):
            return
        self._handling.on = True
        try:
            self._call_handlers(session, record, E.exception, {EA.status: status, EA.operation_name: operation})
        finally:
            self._handling.on = False

    # ---- the service-request watcher

    def _srq_sessions(self):
        """Sessions with a service-request mechanism enabled, by board."""
        boards = collections.defaultdict(list)
        for handle, record in self.backend.open_sessions():
            if record.events.enabled.get(E.service_request):
                boards[record.board].append((handle, record))
        return boards

    def watch(self):
        """Starts the watcher when a session waits for service requests."""
        started = None
        with self.lock:
            wanted = bool(self._srq_sessions())
            # A watcher made but not started yet (no ident) counts as running.
            running = self._watcher is not None and (self._watcher.ident is None or self._watcher.is_alive())
            if wanted and not running:
                self._watcher_stop = threading.Event()  # each watcher its own
                started = self._watcher = threading.Thread(target=self._watch_loop, args=(self._watcher_stop,),
                                                           daemon=True, name="gpbus SRQ")
            elif not wanted and self._watcher is not None:
                self._watcher_stop.set()
                self._watcher = None
        # Started outside the lock: the new thread may run a collected
        # resource's close (and with it watch) before start returns.
        if started is not None:
            started.start()

    def _watch_loop(self, stop):
        while not stop.is_set():
            for board, sessions in self._srq_sessions().items():
                try:
                    self._look_for_requests(board, sessions)
                except Exception:  # a handler's: the other sessions still get their events
                    logger.exception("a service-request handler raised")
            stop.wait(_SRQ_LOOK_S)

    def _look_for_requests(self, board, sessions):
        """Polls the devices of the sessions waiting on the board while SRQ
        is asserted; a device that requests service gets its event. Other
        devices are not polled: their requests stay for their own sessions."""
        found = []
        boards = self.backend.boards
        with boards.use(board, REQUEST_POLL_TIMEOUT_MS) as lib:
            if lib is None or not lib.srq():
                return
            for address in sorted({r.address for _, r in sessions}):
                poll, status = c_uint8(0), c_uint32(0)
                boards.addressed[board] = None
                if lib.spoll(address, byref(poll), byref(status)) == 0 and poll.value & _RQS:
                    found.append((address, poll.value))
        for address, poll in found:
            for handle, record in sessions:
                if record.address == address:
                    record.request_poll = poll
                    self.deliver(handle, record, E.service_request, {})
