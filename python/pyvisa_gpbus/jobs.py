"""Asynchronous reads and writes, each on a thread of its own, ended by an
I/O-completion event whose status, return count, job id, operation name and
buffer PyVISA's event class reads."""
import itertools
import threading

from pyvisa import constants
from pyvisa.constants import StatusCode

E = constants.EventType
EA = constants.EventAttribute


class Job:
    def __init__(self, record, job_id, buffer, operation):
        self.record = record
        self.job_id = job_id
        self.buffer = buffer
        self.operation = operation


class Jobs:
    """The jobs of one backend, by id, until their session closes."""

    def __init__(self, events):
        self.events = events
        self._jobs = {}
        self._next_job = itertools.count(1)

    def _start(self, session, record, buffer, operation, run):
        job = Job(record, next(self._next_job), buffer, operation)
        self._jobs[job.job_id] = job

        def complete():
            code, count = run(job)
            self.events.deliver(session, record, E.io_completion, {
                EA.status: code, EA.job_id: job.job_id, EA.return_count: count,
                EA.operation_name: job.operation, EA.buffer: job.buffer,
            })

        threading.Thread(target=complete, daemon=True, name="gpbus %s %d" % (operation, job.job_id)).start()
        return job

    def read(self, session, record, count):
        """(buffer, job id, status) of viReadAsync."""
        if record.locked_out():
            return None, None, StatusCode.error_resource_locked

        def run(job):
            data, code = record.read_bytes(count)
            job.buffer[: len(data)] = data
            return code, len(data)

        job = self._start(session, record, bytearray(count), "viReadAsync", run)
        return job.buffer, job.job_id, StatusCode.success

    def write(self, session, record, data):
        """(job id, status) of viWriteAsync."""
        if record.locked_out():
            return None, StatusCode.error_resource_locked

        def run(job):
            count, code = record.write_bytes(data)
            return code, count

        job = self._start(session, record, data, "viWriteAsync", run)
        return job.job_id, StatusCode.success

    def buffer(self, job_id):
        job = self._jobs.get(job_id)
        return None if job is None else job.buffer

    def forget(self, record):
        """A closed session's jobs."""
        for job_id in [j for j, job in self._jobs.copy().items() if job.record is record]:
            self._jobs.pop(job_id, None)
