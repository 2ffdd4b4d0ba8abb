"""VISA events: service requests and I/O completions by queue and by
handler, and the watcher that finds which device requests service."""
import collections
import threading
import time
from ctypes import byref, c_uint8, c_uint32

from pyvisa import constants
from pyvisa.constants import StatusCode

from .boards import _BoardUse
from .sessions import (E, _ALL_EVENTS, _EVENT_TYPES, _MECHANISMS, _REQUEST_POLL_TIMEOUT_MS, _RQS, _SRQ_LOOK_S,
                       _Session, _wait_seconds)


class _EventContext:
    """What an event's context answers: its type and, for an I/O completion, its job."""

    def __init__(self, event_type, session, attributes):
        self.event_type = event_type
        self.session = session
        self.attributes = attributes


class Events:
    """VISA events: queues, handlers and the service-request watcher."""

    def _check_event(self, record, event_type, mechanism=None, allow_all=False):
        if not (event_type in _EVENT_TYPES[record.kind] or (allow_all and event_type == _ALL_EVENTS)):
            return StatusCode.error_invalid_event
        if mechanism is not None and (mechanism & ~constants.EventMechanism.all or mechanism == 0):
            return StatusCode.error_invalid_mechanism
        return None

    def _types(self, record, event_type):
        return _EVENT_TYPES[record.kind] if event_type == _ALL_EVENTS else (event_type,)

    def enable_event(self, session, event_type, mechanism, context=None):
        record = self._get(session)
        problem = self._check_event(record, event_type, mechanism, allow_all=True)
        M = constants.EventMechanism
        if problem is None and mechanism not in (M.queue, M.handler, M.suspend_handler, M.queue | M.handler,
                                                 M.queue | M.suspend_handler):
            problem = StatusCode.error_invalid_mechanism
        if problem is None and mechanism & (M.handler | M.suspend_handler):
            if not any(t in self._types(record, event_type) for t, _, _ in record.handlers):
                problem = StatusCode.error_handler_not_installed
        if problem is not None:
            return self._finish(session, problem)
        already = True
        release = []
        with self._events:
            for t in self._types(record, event_type):
                enabled = record.enabled.setdefault(t, set())
                wanted = {m for m in _MECHANISMS if mechanism & m}
                # Handler and suspended handler exclude each other.
                if M.handler in wanted:
                    enabled.discard(M.suspend_handler)
                    release.extend(e for e in record.suspended if e[0] == t)
                    record.suspended = collections.deque(e for e in record.suspended if e[0] != t)
                if M.suspend_handler in wanted:
                    enabled.discard(M.handler)
                already = already and wanted <= enabled
                enabled.update(wanted)
        for event_type_, attrs in release:
            self._call_handlers(session, record, event_type_, attrs)
        self._watch()
        return self._finish(session, StatusCode.success_event_already_enabled if already else StatusCode.success)

    def disable_event(self, session, event_type, mechanism):
        record = self._get(session)
        problem = self._check_event(record, event_type, mechanism, allow_all=True)
        if problem is not None:
            return self._finish(session, problem)
        was = False
        with self._events:
            for t in self._types(record, event_type):
                enabled = record.enabled.get(t, set())
                dropped = {m for m in _MECHANISMS if mechanism & m} & enabled
                was = was or bool(dropped)
                enabled -= dropped
        self._watch()
        return self._finish(session, StatusCode.success if was else StatusCode.success_event_already_disabled)

    def discard_events(self, session, event_type, mechanism):
        record = self._get(session)
        problem = self._check_event(record, event_type, mechanism, allow_all=True)
        if problem is not None:
            return self._finish(session, problem)
        types = self._types(record, event_type)
        M = constants.EventMechanism
        with self._events:
            if mechanism & M.queue:
                for t, handle in [e for e in record.queue if e[0] in types]:
                    self._sessions.pop(handle, None)
                record.queue = collections.deque(e for e in record.queue if e[0] not in types)
            if mechanism & M.suspend_handler:
                record.suspended = collections.deque(e for e in record.suspended if e[0] not in types)
        return self._finish(session, StatusCode.success)

    def wait_on_event(self, session, in_event_type, timeout):
        record = self._get(session)
        problem = self._check_event(record, in_event_type, allow_all=True)
        types = self._types(record, in_event_type)
        if problem is None and not any(constants.EventMechanism.queue in record.enabled.get(t, ())
                                       for t in types):
            problem = StatusCode.error_not_enabled
        if problem is not None:
            return None, None, self._finish(session, problem)
        wait = _wait_seconds(timeout)
        deadline = None if wait is None else time.monotonic() + wait
        with self._events:
            while True:
                for entry in record.queue:
                    if entry[0] in types:
                        record.queue.remove(entry)
                        return entry[0], entry[1], self._finish(session, StatusCode.success)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None, None, self._finish(session, StatusCode.error_timeout)
                self._events.wait(left)

    def install_handler(self, session, event_type, handler, user_handle):
        record = self._get(session)
        problem = self._check_event(record, event_type)
        if problem is not None:
            return handler, user_handle, handler, self._finish(session, problem)
        if not callable(handler):
            raise TypeError("the handler is not callable")
        with self._events:
            record.handlers.append((event_type, handler, user_handle))
        return handler, user_handle, handler, self._finish(session, StatusCode.success)

    def uninstall_handler(self, session, event_type, handler, user_handle=None):
        record = self._get(session)
        problem = self._check_event(record, event_type)
        if problem is not None:
            return self._finish(session, problem)
        with self._events:
            for entry in record.handlers:
                if entry[0] == event_type and entry[1] == handler and entry[2] == user_handle:
                    record.handlers.remove(entry)
                    break
            else:
                return self._finish(session, StatusCode.error_invalid_handler_reference)
            if not any(t == event_type for t, _, _ in record.handlers):
                record.enabled.get(event_type, set()).difference_update(
                    {constants.EventMechanism.handler, constants.EventMechanism.suspend_handler})
        self._watch()
        return self._finish(session, StatusCode.success)

    def _deliver(self, session, record, event_type, attributes):
        """Hands an event to a session by the mechanisms it has enabled."""
        M = constants.EventMechanism
        with self._events:
            if self._sessions.get(session) is not record:
                return  # closed meanwhile
            enabled = record.enabled.get(event_type, set())
            if M.queue in enabled and len(record.queue) < record.max_queue:
                handle = self._new_handle(_EventContext(event_type, session, attributes))
                record.queue.append((event_type, handle))
                self._events.notify_all()
            if M.suspend_handler in enabled and len(record.suspended) < record.max_queue:
                record.suspended.append((event_type, attributes))
            call = M.handler in enabled
        if call:
            self._call_handlers(session, record, event_type, attributes)

    def _call_handlers(self, session, record, event_type, attributes):
        for t, handler, user_handle in list(record.handlers):
            if t != event_type:
                continue
            context = self._new_handle(_EventContext(event_type, session, attributes))
            try:
                handler(session, event_type, context, user_handle)
            finally:
                with self._sessions_lock:
                    self._sessions.pop(context, None)

    # ---- the service-request watcher

    def _srq_sessions(self):
        """Sessions with a service-request mechanism enabled, by board."""
        boards = collections.defaultdict(list)
        with self._sessions_lock:
            records = [(h, r) for h, r in self._sessions.copy().items() if isinstance(r, _Session)]
        for handle, record in records:
            if record.enabled.get(E.service_request):
                boards[record.board].append((handle, record))
        return boards

    def _watch(self):
        """Starts the watcher when a session waits for service requests."""
        started = None
        with self._events:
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
        # resource's close (and with it _watch) before start returns.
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
        with _BoardUse(self, board, _REQUEST_POLL_TIMEOUT_MS) as lib:
            if lib is None or not lib.srq():
                return
            for address in sorted({r.address for _, r in sessions}):
                poll, status = c_uint8(0), c_uint32(0)
                self._addressed[board] = None
                if lib.spoll(address, byref(poll), byref(status)) == 0 and poll.value & _RQS:
                    found.append((address, poll.value))
        for address, poll in found:
            for handle, record in sessions:
                if record.address == address:
                    record.request_poll = poll
                    self._deliver(handle, record, E.service_request, {})
