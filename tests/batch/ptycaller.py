#!/usr/bin/env python3
"""A terminal whose session leader is the caller of pellmore-batch, as
ansible-runner or a pty harness makes it. Opens a pty, starts CALLER as the
leader of a new session on it (the pty its controlling terminal, CALLER's
process group the foreground one) and becomes the subreaper of what CALLER
starts. CALLER writes the process ID of pellmore-batch, which it starts in
its own process group, to PIDFILE.

Protocol on standard input and output, one line each:
  prints "batch PID" once PIDFILE names it;
  reads "ctrl-c": types Ctrl-C on the terminal, which sends SIGINT to the
  foreground process group, the caller and pellmore-batch alike;
  prints "caller exited" once the caller has ended, then closes the
  terminal's master side, so that writes to the terminal fail (EIO);
  prints "batch status N" (-N: ended by signal N) once pellmore-batch has
  ended, and exits. Every wait is bounded: on a timeout, or when its
  standard input ends before, it says so, kills what it started and exits
  with status 1.

Usage: ptycaller.py PIDFILE CALLER [ARGUMENT...]
       ptycaller.py --caller PIDFILE COMMAND [ARGUMENT...]
The second form is a plain caller: it starts COMMAND, writes its process ID
and exits when Ctrl-C reaches it, once COMMAND has taken its own SIGINT (so
that the order of the two signals COMMAND gets is that of the field: SIGINT,
then SIGHUP)."""
import ctypes
import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time

PR_SET_CHILD_SUBREAPER = 36
WAIT_S = 120
SIGINT_TAKEN_WITHIN_S = 10


def write_pid(path, pid):
    with open(path + ".new", "w", encoding="utf-8") as file:
        file.write("%d\n" % pid)
    os.rename(path + ".new", path)


def sigint_pending(pid):
    """Whether SIGINT sent to the process group still waits to be taken."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as status:
            for line in status:
                if line.startswith(("ShdPnd:", "SigPnd:")) and int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)):
                    return True
    except OSError:
        return False
    return False


def plain_caller(pidfile, command):
    child = subprocess.Popen(command)
    write_pid(pidfile, child.pid)

    def on_interrupt(number, frame):
        deadline = time.monotonic() + SIGINT_TAKEN_WITHIN_S
        while sigint_pending(child.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        os._exit(130)

    signal.signal(signal.SIGINT, on_interrupt)
    child.wait()
    return child.returncode


def read_pid(path):
    try:
        with open(path, encoding="utf-8") as file:
            text = file.read().strip()
        return int(text) if text else 0
    except (OSError, ValueError):
        return 0


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Terminal:
    def __init__(self, pidfile, caller):
        self.pidfile = pidfile
        self.master, slave = os.openpty()
        self.caller = os.fork()
        if self.caller == 0:
            try:
                os.close(self.master)
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(slave, fd)
                if slave > 2:
                    os.close(slave)
                os.execvp(caller[0], caller)
            finally:
                os._exit(127)
        os.close(slave)
        self.statuses = {}
        self.asked = b""
        os.set_blocking(0, False)

    def drain(self, timeout):
        """Reads what the terminal shows, so that no writer waits for it."""
        if self.master < 0:
            time.sleep(timeout)
            return
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                os.read(self.master, 65536)
            except OSError:
                pass

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.statuses[pid] = os.waitstatus_to_exitcode(status)

    def read_input(self):
        """False once standard input has ended: the test gave up."""
        try:
            chunk = os.read(0, 100)
        except BlockingIOError:
            return True
        self.asked += chunk
        return bool(chunk)

    def wait_until(self, predicate, what):
        deadline = time.monotonic() + WAIT_S
        while not predicate():
            if time.monotonic() > deadline or not self.read_input():
                say("timeout: " + what if time.monotonic() > deadline else "given up: " + what)
                self.kill_all()
                sys.exit(1)
            self.drain(0.05)
            self.reap()

    def kill_all(self):
        for pid in (self.caller, read_pid(self.pidfile)):
            if pid > 0 and pid not in self.statuses:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.reap()

    def close_master(self):
        os.close(self.master)
        self.master = -1


def main():
    if sys.argv[1] == "--caller":
        return plain_caller(sys.argv[2], sys.argv[3:])
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    terminal = Terminal(sys.argv[1], sys.argv[2:])
    terminal.wait_until(lambda: read_pid(terminal.pidfile) > 0, "no process ID of pellmore-batch")
    batch = read_pid(terminal.pidfile)
    say("batch %d" % batch)
    terminal.wait_until(lambda: b"\n" in terminal.asked, "no line on standard input")
    if terminal.asked.strip() != b"ctrl-c":
        terminal.kill_all()
        return 1
    os.write(terminal.master, b"\x03")
    terminal.wait_until(lambda: terminal.caller in terminal.statuses, "the caller goes on")
    say("caller exited")
    terminal.close_master()
    terminal.wait_until(lambda: batch in terminal.statuses, "pellmore-batch goes on")
    say("batch status %d" % terminal.statuses[batch])
    return 0


if __name__ == "__main__":
    sys.exit(main())
