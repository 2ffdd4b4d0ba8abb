"""Run by test_sharing.py in a process of its own on the test's bench:
another program on the library, with no backend between, driven by lines
on stdin, one answer line each on stdout:

    run BOARD MS TEXT... | enter BOARD MS ADDRESS | hold BOARD | release BOARD | exit

run selects BOARD, sets the library's time-out (and with it its board-lock
wait) to MS and runs the command text; the answer is the status word. hold
takes the board's lock (as gpbus_hold_board does) and keeps it until
release; the answer is the lock's status, then nothing. enter reads from the
device at ADDRESS with ieee488_enter: the answer is the status word and the
bytes in hex. The library file is named first."""
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from pyvisa_gpbus import library  # noqa: E402


def main():
    lib = library.Library(sys.argv[1])
    # Opens the library (its start-up probes wait for the board locks as
    # long as it starts with) before the test holds a board.
    lib.boardselect(0)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words or words[0] not in ("run", "enter", "hold", "release"):
            break
        board = int(words[1])
        lib.boardselect(board)
        if words[0] == "hold":
            print(lib.hold_board(board, 0), flush=True)
        elif words[0] == "release":
            lib.release_board(board)
            print(0, flush=True)
        elif words[0] == "enter":
            lib.settimeout(int(words[2]))
            buffer, count, status = ctypes.create_string_buffer(256), ctypes.c_uint32(0), ctypes.c_uint32(0)
            result = lib.enter(buffer, 255, ctypes.byref(count), int(words[3]), ctypes.byref(status))
            print(result, buffer.raw[: count.value].hex(), flush=True)
        else:
            lib.settimeout(int(words[2]))
            print(lib.run(" ".join(words[3:])), flush=True)


if __name__ == "__main__":
    main()
