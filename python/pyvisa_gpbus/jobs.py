"""Asynchronous reads and writes, each on a thread of its own, ended by an
I/O-completion event."""
import threading

from pyvisa import constants
from pyvisa.constants import StatusCode

from .sessions import E


class _Job:
    def __init__(self, record, job_id, buffer, operation):
        self.record = record
        self.job_id = job_id
        self.buffer = buffer
        self.operation = operation


class Jobs:
    """Asynchronous reads and writes."""

    def read_asynchronously(self, session, count):
        record = self._get(session)
        if self._locked_out(record):
            return None, None, self._finish(session, StatusCode.error_resource_locked)
        job = _Job(record, next(self._next_job), bytearray(count), "viReadAsync")
        self._jobs[job.job_id] = job

        def run():
            data, code = self._read_bytes(record, count)
            job.buffer[: len(data)] = data
            self._complete(session, record, job, code, len(data))

        threading.Thread(target=run, daemon=True, name="gpbus read %d" % job.job_id).start()
        return job.buffer, job.job_id, self._finish(session, StatusCode.success)

    def write_asynchronously(self, session, data):
        record = self._get(session)
        if self._locked_out(record):
            return None, self._finish(session, StatusCode.error_resource_locked)
        data = bytes(data)
        job = _Job(record, next(self._next_job), data, "viWriteAsync")
        self._jobs[job.job_id] = job

        def run():
            count, code = self._write_bytes(record, data)
            self._complete(session, record, job, code, count)

        threading.Thread(target=run, daemon=True, name="gpbus write %d" % job.job_id).start()
        return job.job_id, self._finish(session, StatusCode.success)

    def get_buffer_from_id(self, job_id):
        job = self._jobs.get(job_id)
        return None if job is None else job.buffer

    def _complete(self, session, record, job, code, count):
        EA = constants.EventAttribute
        self._deliver(session, record, E.io_completion, {
            EA.status: code, EA.job_id: job.job_id, EA.return_count: count,
            EA.operation_name: job.operation, EA.buffer: job.buffer,
        })
