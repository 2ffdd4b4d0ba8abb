"""VISA events: service requests and I/O completions by queue and by
handler, and the watcher that finds which device requests service.

A service request is delivered to the sessions of the device that asked for
it: while SRQ is asserted the watcher serial-polls the devices of the
sessions that have service-request events enabled, and a device whose
status byte has RQS gets the event on each of its sessions.
"""
import collections
import threading
import time
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants
from pyvisa.constants import StatusCode

E = constants.EventType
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

    @staticmethod
    def _check(record, event_type, mechanism=None, allow_all=False):
        if not (event_type in record.event_types or (allow_all and event_type == ALL_EVENTS)):
            return StatusCode.error_invalid_event
        if mechanism is not None and (mechanism & ~M.all or mechanism == 0):
            return StatusCode.error_invalid_mechanism
        return None

    @staticmethod
    def _types(record, event_type):
        return record.event_types if event_type == ALL_EVENTS else (event_type,)

    def enable(self, session, record, event_type, mechanism):
        events = record.events
        problem = self._check(record, event_type, mechanism, allow_all=True)
        if problem is None and mechanism not in _ENABLED_TOGETHER:
            problem = StatusCode.error_invalid_mechanism
        if problem is None and mechanism & (M.handler | M.suspend_handler):
            if not any(t in self._types(record, event_type) for t, _, _ in events.handlers):
                problem = StatusCode.error_handler_not_installed
        if problem is not None:
            return problem
        already = True
        release = []
        with self.lock:
            for t in self._types(record, event_type):
                enabled = events.enabled.setdefault(t, set())
                wanted = {m for m in _MECHANISMS if mechanism & m}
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
        """(handler, user handle, handler, status) of viInstallHandler."""
        problem = self._check(record, event_type)
        if problem is not None:
            return handler, user_handle, handler, problem
        if not callable(handler):
            raise TypeError("the handler is not callable")
        with self.lock:
            record.events.handlers.append((event_type, handler, user_handle))
        return handler, user_handle, handler, StatusCode.success

    def uninstall(self, record, event_type, handler, user_handle):
        events = record.events
        problem = self._check(record, event_type)
        if problem is not None:
            return problem
        with self.lock:
            for entry in events.handlers:
                if entry[0] == event_type and entry[1] == handler and entry[2] == user_handle:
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
                handler(session, event_type, context, user_handle)
            finally:
                with self.lock:
                    self.backend.sessions.pop(context, None)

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
                self._look_for_requests(board, sessions)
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
