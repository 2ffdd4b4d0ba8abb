"""Run by test_locks.py in a process of its own on the test's bench: one
session of the resource named first, driven by lines on stdin, one answer
line each on stdout:

    excl MS | shared MS KEY | unlock | write TEXT | state | exit

An answer is "ok", a shared lock's key, the lock state, or the VISA error's
abbreviation."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import pyvisa  # noqa: E402


def main():
    rm = pyvisa.ResourceManager("@gpbus")
    resource = rm.open_resource(sys.argv[1])
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        try:
            if words[0] == "excl":
                resource.lock_excl(timeout=int(words[1]))
                answer = "ok"
            elif words[0] == "shared":
                answer = resource.lock(timeout=int(words[1]), requested_key=None if words[2] == "-" else words[2])
            elif words[0] == "unlock":
                resource.unlock()
                answer = "ok"
            elif words[0] == "write":
                resource.write(" ".join(words[1:]))
                answer = "ok"
            elif words[0] == "state":
                answer = str(int(resource.lock_state))
            else:
                break
        except pyvisa.VisaIOError as error:
            answer = error.abbreviation
        print(answer, flush=True)
    rm.close()


if __name__ == "__main__":
    main()
