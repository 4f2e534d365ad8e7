#!/usr/bin/env python3
"""Runs a command with its standard output on a pipe of 4 KiB that nobody
reads until the command's run journal has every outcome, or 60 s have passed.
Prints "complete while unread" or "stalled at N of M outcomes", then reads
the pipe to its end and exits with the command's status.
Usage: unreadpipe.py JOURNAL TARGETS COMMAND [ARGUMENT...]"""
import fcntl
import os
import subprocess
import sys
import time

F_SETPIPE_SZ = 1031


def outcomes(path):
    try:
        with open(path, encoding="utf-8") as journal:
            lines = journal.read().splitlines()[1:]
    except OSError:
        return 0
    return sum(1 for line in lines if ",Planned," not in line)


def main():
    journal, targets, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    process = subprocess.Popen(command, stdout=write_end)
    os.close(write_end)
    deadline = time.monotonic() + 60
    while outcomes(journal) < targets and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.1)
    done = outcomes(journal)
    verdict = "complete while unread" if done == targets else "stalled at %d of %d outcomes" % (done, targets)
    with os.fdopen(read_end, "rb") as pipe:
        output = pipe.read()
    status = process.wait()
    print(verdict)
    sys.stderr.write(output.decode("utf-8", "replace")[-2000:])
    sys.exit(status)


if __name__ == "__main__":
    main()
