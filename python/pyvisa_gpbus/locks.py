"""VISA locks on GPIB resources, between the sessions of one process and
between processes.

Each resource has a lock file; each session opens it for itself and takes
open-file-description locks on it (Linux's F_OFD_*), which belong to the
open file, not to the process: two sessions of one process exclude each
other exactly as two processes do. Byte 0 is the access lock: an exclusive
VISA lock holds it for writing, every holder of a shared VISA lock for
reading. Byte 1 is a short guard held while a shared lock is taken, and the
shared lock's access key is written from byte 2 on, so that only sessions
that give that key join the holders.

The lock files are named from the resource and the port driver the library
talks to ($GPBUS_PORTDEV), so that benches of their own never share one;
they live beside the port driver's socket when its directory is writable
(a simulated bench's: they go with it), else in the temporary directory.
Where the system has no such locks (Windows), or the lock file cannot be
made, locks hold between the sessions of the process only.
"""
import hashlib
import os
import secrets
import struct
import sys
import tempfile
import threading
import time

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
if not sys.platform.startswith("linux"):
    fcntl = None  # open-file-description locks are Linux's

_ACCESS = 0
_GUARD = 1
_KEY_AT = 2
_KEY_BYTES = 64
_RETRY_S = 0.002
_DEFAULT_PORTDEV = "/run/gpbus/ZanPortDev"

_OFD_GETLK = getattr(fcntl, "F_OFD_GETLK", 36)
_OFD_SETLK = getattr(fcntl, "F_OFD_SETLK", 37)
_OFD_SETLKW = getattr(fcntl, "F_OFD_SETLKW", 38)

NO_LOCK, EXCLUSIVE, SHARED = 0, 1, 2


def _portdev():
    return os.path.abspath(os.environ.get("GPBUS_PORTDEV", _DEFAULT_PORTDEV))


def lock_directory():
    beside = os.path.dirname(_portdev())
    if os.access(beside, os.W_OK | os.X_OK):
        return os.path.join(beside, "visa-locks")
    return os.path.join(tempfile.gettempdir(), "gpbus-visa-locks-%d" % os.getuid())


def lock_file_name(resource_key):
    """The lock file of a resource ("GPIB0::5::-::INSTR") on this port driver."""
    portdev = _portdev()
    digest = hashlib.sha256(("%s\0%s" % (portdev, resource_key)).encode()).hexdigest()[:32]
    return os.path.join(lock_directory(), digest + ".lock")


def _flock(kind, start, length=1):
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for OFD locks).
    return struct.pack("@hhqqi4x", kind, os.SEEK_SET, start, length, 0)


class _Fallback:
    """Per-process lock state where the system has no OFD locks."""

    guard = threading.Lock()
    holders = {}  # resource key: (kind, key, set of lock objects)


class ResourceLock:
    """One session's lock on one resource."""

    def __init__(self, resource_key):
        self.resource_key = resource_key
        self.kind = NO_LOCK
        self.key = None
        self.depth = {EXCLUSIVE: 0, SHARED: 0}
        self._fd = None
        if fcntl is not None:
            try:
                os.makedirs(lock_directory(), mode=0o700, exist_ok=True)
                self._fd = os.open(lock_file_name(resource_key), os.O_RDWR | os.O_CREAT, 0o600)
            except OSError:
                self._fd = None

    def close(self):
        self.release_all()
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    # ---- the file's locks

    def _set(self, kind, start, wait=False):
        """True when the lock was set; False when another holds a conflicting one."""
        try:
            fcntl.fcntl(self._fd, _OFD_SETLKW if wait else _OFD_SETLK, _flock(kind, start))
            return True
        except (BlockingIOError, PermissionError):
            return False
        except OSError as error:
            if error.errno in (11, 13):  # EAGAIN, EACCES
                return False
            raise

    def _conflict(self, kind, start):
        """The type of a lock another holds that would refuse kind (F_UNLCK: none)."""
        answer = fcntl.fcntl(self._fd, _OFD_GETLK, _flock(kind, start))
        return struct.unpack("@hhqqi4x", answer)[0]

    def _read_key(self):
        raw = os.pread(self._fd, _KEY_BYTES, _KEY_AT)
        return raw.split(b"\0", 1)[0].decode("utf-8", "replace")

    def _write_key(self, key):
        raw = key.encode("utf-8")[: _KEY_BYTES - 1]
        os.pwrite(self._fd, raw.ljust(_KEY_BYTES, b"\0"), _KEY_AT)

    # ---- one attempt of each kind

    def _try_exclusive(self):
        if self._fd is None:
            return self._fallback_try(EXCLUSIVE, None)
        # A session's own shared lock is converted in place, when it is the only holder.
        return self._set(fcntl.F_WRLCK, _ACCESS)

    def _try_shared(self, key):
        if self._fd is None:
            return self._fallback_try(SHARED, key)
        self._set(fcntl.F_WRLCK, _GUARD, wait=True)
        try:
            held = self._conflict(fcntl.F_WRLCK, _ACCESS)
            if held == fcntl.F_UNLCK:
                if not self._set(fcntl.F_RDLCK, _ACCESS):
                    return False
                self._write_key(key)
                return True
            if held == fcntl.F_RDLCK and self._read_key() == key:
                return self._set(fcntl.F_RDLCK, _ACCESS)
            return False
        finally:
            self._set(fcntl.F_UNLCK, _GUARD)

    def _share_under_exclusive(self, key):
        if self._fd is not None:
            self._write_key(key)
            return
        with _Fallback.guard:
            _, _, owners = _Fallback.holders[self.resource_key]
            _Fallback.holders[self.resource_key] = (EXCLUSIVE, key, owners)

    def _fallback_try(self, kind, key):
        with _Fallback.guard:
            held_kind, held_key, owners = _Fallback.holders.get(self.resource_key, (NO_LOCK, None, set()))
            others = owners - {self}
            if not others or (kind == SHARED and held_kind == SHARED and held_key == key):
                _Fallback.holders[self.resource_key] = (kind, key, others | {self})
                return True
            return False

    # ---- VISA's lock and unlock

    def acquire(self, kind, timeout_ms, requested_key=None):
        """Takes the lock; (key or None, nested) or raises TimeoutError.
        timeout_ms None: wait for ever."""
        if kind == EXCLUSIVE and self.depth[EXCLUSIVE]:
            self.depth[EXCLUSIVE] += 1
            return None, True
        if kind == SHARED and self.depth[SHARED]:
            if requested_key is not None and requested_key != self.key:
                raise KeyError(requested_key)
            self.depth[SHARED] += 1
            return self.key, True
        key = None
        if kind == SHARED:
            key = requested_key or "gpbus-" + secrets.token_hex(12)
            if self.depth[EXCLUSIVE]:
                # Inside the session's own exclusive lock: the access lock
                # stays exclusive (a shared lock set on the same open file
                # would turn it shared); the key lets sharers in once the
                # exclusive lock goes.
                self._share_under_exclusive(key)
                self.depth[SHARED] = 1
                self.key = key
                return key, False
        deadline = None if timeout_ms is None else time.monotonic() + timeout_ms / 1000.0
        while True:
            if (self._try_exclusive() if kind == EXCLUSIVE else self._try_shared(key)):
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError()
            time.sleep(_RETRY_S)
        self.depth[kind] = 1
        if kind == SHARED:
            self.key = key
        self.kind = EXCLUSIVE if self.depth[EXCLUSIVE] else SHARED
        return key, False

    def release(self):
        """Gives up the innermost lock; False when the session held none."""
        kind = EXCLUSIVE if self.depth[EXCLUSIVE] else SHARED if self.depth[SHARED] else NO_LOCK
        if kind == NO_LOCK:
            return False
        self.depth[kind] -= 1
        if self.depth[kind] == 0:
            self._drop(kind)
        return True

    def release_all(self):
        for kind in (EXCLUSIVE, SHARED):
            if self.depth[kind]:
                self.depth[kind] = 0
                self._drop(kind)

    def _drop(self, kind):
        remaining = SHARED if kind == EXCLUSIVE and self.depth[SHARED] else NO_LOCK
        if kind == SHARED:
            self.key = None
        self.kind = remaining
        if self._fd is None:
            with _Fallback.guard:
                held_kind, held_key, owners = _Fallback.holders.get(self.resource_key, (NO_LOCK, None, set()))
                if remaining == SHARED:
                    _Fallback.holders[self.resource_key] = (SHARED, self.key, owners)
                elif owners - {self}:
                    _Fallback.holders[self.resource_key] = (held_kind, held_key, owners - {self})
                else:
                    _Fallback.holders.pop(self.resource_key, None)
            return
        # Back to the shared lock the session still holds, or none.
        self._set(fcntl.F_RDLCK if remaining == SHARED else fcntl.F_UNLCK, _ACCESS)

    # ---- what others hold

    def state(self):
        """The resource's lock state: this session's, else any other's."""
        if self.kind != NO_LOCK:
            return self.kind
        if self._fd is None:
            with _Fallback.guard:
                held_kind, _, owners = _Fallback.holders.get(self.resource_key, (NO_LOCK, None, set()))
                return held_kind if owners else NO_LOCK
        held = self._conflict(fcntl.F_WRLCK, _ACCESS)
        if held == fcntl.F_UNLCK:
            return NO_LOCK
        return EXCLUSIVE if held == fcntl.F_WRLCK else SHARED

    def locked_out(self):
        """Whether another session's lock keeps this one from the resource."""
        if self.kind != NO_LOCK:
            return False
        return self.state() != NO_LOCK
