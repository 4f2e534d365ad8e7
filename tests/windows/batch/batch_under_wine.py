#!/usr/bin/env python3
"""pellmore-batch.exe under Wine against the Linux build's simulated devices.

    batch_under_wine.py CASE

Run inside tools/netns-run: the devices listen on the namespace's loopback,
and each run of the program gets a Wine prefix of its own (a copy of the
template of tools/wine-run), whose server is ended after it. Settings come
from the environment: PELLMORE_BATCH_EXE, PELLMORE_LINUX_BUILD,
PELLMORE_SOURCE_DIR. Each case prints what it checked and exits 0, or
fails with the reason (exit 1); a case that cannot run says why and exits
77, which ctest counts as skipped.
"""
import csv
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

EXE = os.environ["PELLMORE_BATCH_EXE"]
LINUX_BUILD = os.environ["PELLMORE_LINUX_BUILD"]
SOURCE = os.environ["PELLMORE_SOURCE_DIR"]
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tools", "windows"))
import winesupport  # noqa: E402
from winesupport import package_body, windows_path  # noqa: E402
DEVSIM = os.path.join(LINUX_BUILD, "tools", "pellmore-devsim")
SIGN = os.path.join(LINUX_BUILD, "tools", "pellmore-sign")
SKIP = 77
RUN_TIMEOUT_S = 180
USER, PASSWORD = "admin", "tamsk"
WORK = tempfile.mkdtemp(prefix="batch-wine.")


class Failed(Exception):
    pass


def check(condition, what, detail=""):
    if not condition:
        raise Failed(what + (": " + detail if detail else ""))
    print("ok:", what)


def wait_for(predicate, timeout_s, what):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise Failed("timed out waiting for " + what)


class Prefix:
    """A Wine prefix of this test's own, ended with its server."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="prefix.", dir=WORK)
        os.rmdir(self.path)
        self.env = winesupport.copy_prefix(self.path)
        self.env.pop("PELLMORE_PASSWORD", None)

    def end(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Run:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def json_lines(self):
        return [json.loads(line) for line in self.out.splitlines() if line.strip()]


def run_batch(arguments, env=None, stdin_bytes=None, stdout_to=None):
    """pellmore-batch.exe to its end; output through files (Wine's helpers
    keep inherited pipes open), standard input from bytes or nothing."""
    prefix = Prefix()
    try:
        out_path = os.path.join(prefix.path, "stdout")
        err_path = os.path.join(prefix.path, "stderr")
        child_env = dict(prefix.env, **(env or {}))
        stdin = subprocess.DEVNULL
        if stdin_bytes is not None:
            in_path = os.path.join(prefix.path, "stdin")
            with open(in_path, "wb") as f:
                f.write(stdin_bytes)
            stdin = open(in_path, "rb")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(["wine", EXE] + arguments, stdin=stdin,
                                       stdout=stdout_to if stdout_to is not None else out, stderr=err,
                                       env=child_env, cwd=WORK)
            try:
                status = process.wait(timeout=RUN_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=30)
                raise Failed("pellmore-batch.exe did not end within %d s" % RUN_TIMEOUT_S)
        if stdin is not subprocess.DEVNULL:
            stdin.close()
        with open(out_path, "rb") as f:
            out = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        with open(err_path, "rb") as f:
            err = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        return Run(status, out, err)
    finally:
        prefix.end()


class Devices:
    """One pellmore-devsim process (Linux), listening once it says so."""

    def __init__(self, *arguments):
        self.log = os.path.join(WORK, "devsim-%d.log" % len(os.listdir(WORK)))
        self.file = open(self.log, "wb")
        self.process = subprocess.Popen([DEVSIM] + list(arguments), stdin=subprocess.DEVNULL,
                                        stdout=self.file, stderr=subprocess.STDOUT)
        wait_for(lambda: "TCP on" in self.output() or "TFTP on" in self.output()
                 or self.process.poll() is not None, 30, "the simulator to listen")
        if self.process.poll() is not None:
            raise Failed("the simulator did not start: " + self.output())

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def reached(self, address):
        """A session of the device's: its connection or its outcome line."""
        return any(line.startswith(address + ":") or (address + " connected") in line
                   for line in self.output().splitlines())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
        self.file.close()


def make_package(name, size=200000):
    package = winesupport.make_signed_package(SIGN, WORK, name, size, "&PDU&wine&")
    with open(package, "rb") as f:
        return package, f.read()


def session_open(address):
    """A TCP connection to the device's port 30966 is established."""
    wanted = "%s:%04X" % ("".join("%02X" % int(part) for part in reversed(address.split("."))), 30966)
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2] == wanted and fields[3] == "01":
                return True
    return False


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def journal_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def last_results(rows):
    results = {}
    for row in rows:
        results[row["address"]] = row["result"]
    return results


def read_workbook(path):
    reader = os.path.join(SOURCE, "tests", "export", "read_workbook.py")
    # The Debian interpreter, which python3-openpyxl serves; one found first
    # on PATH (a virtualenv, pyenv) may lack the module.
    interpreter = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    done = subprocess.run([interpreter, reader, path], capture_output=True, timeout=60)
    if done.returncode != 0:
        raise Failed("the workbook cannot be read: " + done.stderr.decode("utf-8", "replace")[-600:])
    return json.loads(done.stdout)


# --- cases -----------------------------------------------------------------

def case_tcp_upgrade():
    """Two devices take the package byte for byte, one refuses the login;
    JSON lines, journal and workbook agree; --retry-failed takes the refused
    one again, now accepted."""
    good, good2, refusing = "127.0.18.10", "127.0.18.11", "127.0.18.12"
    package, package_bytes = make_package("pdu.bin")
    received = os.path.join(WORK, "received")
    os.mkdir(received)
    journal = os.path.join(WORK, "run.csv")
    workbook = os.path.join(WORK, "run.xlsx")
    devices = Devices("--tcp", good + "," + good2, "--user", USER, "--password", PASSWORD, "--save", received)
    refuser = Devices("--tcp", refusing, "--fault", "login-refused")
    try:
        run = run_batch(["--range", good, refusing, "--type", "upgrade-safely", "--user", USER,
                         "--package", windows_path(package), "--no-ping", "--at-once", "2", "--pause-ms", "0",
                         "--journal", windows_path(journal), "--export", windows_path(workbook), "--json"],
                        env={"PELLMORE_PASSWORD": PASSWORD})
    finally:
        refuser.stop()
    check(run.status == 1, "exit status 1 with a refused login", "%d\n%s" % (run.status, run.err))
    events = run.json_lines()
    check([e["event"] for e in events] == ["start", "device", "device", "device", "summary"],
          "JSON lines: start, one device event per target, summary", run.out)
    outcome = {e["address"]: e for e in events if e["event"] == "device"}
    check(outcome[good]["result"] == "Successful" and outcome[good2]["result"] == "Successful",
          "both accepting devices upgraded", run.out)
    check(outcome[refusing]["result"] == "Failure"
          and outcome[refusing]["reason"]["category"] == "login refused", "the refusing device failed", run.out)
    check(outcome[good]["bytes_sent"] > 0, "bytes sent counted", run.out)
    summary = events[-1]
    check(summary["exit_status"] == 1 and summary["counts"]["Successful"] == 2, "summary counts", run.out)
    check(events[0]["package"]["sha256"] == hashlib.sha256(package_bytes).hexdigest(),
          "the start event names the package's SHA-256", run.out)
    for address in (good, good2):
        check(read_file(os.path.join(received, address + ".bin")) == package_body(package_bytes),
              address + " received the package body byte for byte")
    check(("Journal: " + windows_path(journal)) in run.err, "the journal named with backslashes", run.err)
    rows = journal_rows(journal)
    check([r["result"] for r in rows[:3]] == ["Planned"] * 3, "the journal plans every target first")
    check(last_results(rows) == {good: "Successful", good2: "Successful", refusing: "Failure"},
          "the journal's outcomes", str(rows))
    check(all(r["time"][-6] in "+-" for r in rows), "journal times carry their offset", rows[0]["time"])
    check(("Exported: " + windows_path(workbook)) in run.err, "the export named with backslashes", run.err)
    book = read_workbook(workbook)
    header = [cell[0] for cell in book["rows"][0]] if book["rows"] else []
    check(header == ["number", "time", "address", "result", "reason"], "the workbook's first row names the columns",
          str(book))
    texts = sorted(row[2][0] for row in book["rows"][1:])
    check(texts == sorted([good, good2, refusing]), "the workbook lists the three devices", str(book))

    # The refused device accepts the login now: only it is tried again.
    retry_journal = os.path.join(WORK, "retry.csv")
    fixed = Devices("--tcp", refusing, "--user", USER, "--password", PASSWORD, "--save", received)
    try:
        retry = run_batch(["--retry-failed", windows_path(journal), "--type", "upgrade-safely", "--user", USER,
                           "--package", windows_path(package), "--no-ping", "--pause-ms", "0",
                           "--journal", windows_path(retry_journal)], env={"PELLMORE_PASSWORD": PASSWORD})
    finally:
        devices.stop()
        fixed.stop()
    check(retry.status == 0, "--retry-failed ends with exit status 0", "%d\n%s%s" % (retry.status, retry.out,
                                                                                  retry.err))
    check("[1/1] %s Successful" % refusing in retry.out, "--retry-failed took the failed device only",
          retry.out)
    check(read_file(os.path.join(received, refusing + ".bin")) == package_body(package_bytes),
          "the retried device received the package byte for byte")
    check(last_results(journal_rows(retry_journal)) == {refusing: "Successful"}, "the retry's journal")


def case_tftp_upgrade():
    """Two "IP-PDU/MPDU" devices take the package by TFTP with blksize and
    windowsize, byte for byte; the journal records what was granted."""
    first, second = "127.0.18.20", "127.0.18.21"
    package, package_bytes = make_package("mpdu-fw.bin", size=300000)
    roots = [os.path.join(WORK, "tftp-%d" % i) for i in (1, 2)]
    devices = []
    for address, root in zip((first, second), roots):
        os.mkdir(root)
        devices.append(Devices("--tftp", address, "--root", root))
    journal = os.path.join(WORK, "tftp.csv")
    try:
        run = run_batch(["--range", first, second, "--type", "ip-pdu", "--package", windows_path(package),
                         "--no-ping", "--at-once", "2", "--pause-ms", "0", "--tftp-blksize", "1428",
                         "--tftp-windowsize", "8", "--journal", windows_path(journal)])
    finally:
        for device in devices:
            device.stop()
    check(run.status == 0, "exit status 0", "%d\n%s%s" % (run.status, run.out, run.err))
    check(run.out.strip().endswith("2 successful"), "the summary line", run.out)
    for root in roots:
        files = [os.path.join(dirpath, name) for dirpath, _, names in os.walk(root) for name in names]
        check(len(files) == 1 and read_file(files[0]) == package_bytes, root + " holds the package byte for byte",
              str(files))
    rows = [r for r in journal_rows(journal) if r["result"] != "Planned"]
    check(len(rows) == 2 and all("1428" in r["transfer"] for r in rows), "the journal records blksize 1428",
          str(rows))


def case_exit_statuses():
    """The README's exit statuses 0, 1, 2 and 3, each from one run."""
    accepting, refusing, absent = "127.0.18.30", "127.0.18.31", "127.0.18.32"
    package, _ = make_package("status.bin")
    devices = Devices("--tcp", accepting, "--user", USER, "--password", PASSWORD)
    refuser = Devices("--tcp", refusing, "--fault", "login-refused")
    common = ["--type", "upgrade-safely", "--user", USER, "--package", windows_path(package), "--no-ping",
              "--pause-ms", "0"]
    table = [
        ("every device successful", ["--ip", accepting], 0),
        ("a device failed", ["--ip", refusing], 1),
        ("bad input: an unknown option", ["--ip", accepting, "--no-such-option"], 2),
        ("bad input: a journal in a missing folder", ["--ip", accepting, "--journal",
                                                     windows_path(os.path.join(WORK, "missing", "j.csv"))], 2),
        ("the canary held the run", ["--range", refusing, absent, "--canary", "1"], 3),
    ]
    try:
        for row, (name, arguments, status) in enumerate(table):
            journal = ["--journal", windows_path(os.path.join(WORK, "status-%d.csv" % row))]
            run = run_batch(arguments + common + ([] if "--journal" in arguments else journal),
                            env={"PELLMORE_PASSWORD": PASSWORD})
            check(run.status == status, "%s: exit status %d" % (name, status),
                  "%d\n%s%s" % (run.status, run.out, run.err))
    finally:
        devices.stop()
        refuser.stop()


def case_reader_gone():
    """Standard output's reader goes away after the first line: the run,
    its journal and its exit status are what they would have been."""
    first, second = "127.0.18.40", "127.0.18.41"
    package, _ = make_package("reader.bin")
    devices = Devices("--tcp", first + "," + second, "--user", USER, "--password", PASSWORD)
    journal = os.path.join(WORK, "reader.csv")
    reader_end, writer_end = os.pipe()
    os.close(reader_end)
    try:
        with os.fdopen(writer_end, "wb") as closed_pipe:
            run = run_batch(["--range", first, second, "--type", "upgrade-safely", "--user", USER, "--package",
                             windows_path(package), "--no-ping", "--pause-ms", "0", "--journal",
                             windows_path(journal)], env={"PELLMORE_PASSWORD": PASSWORD}, stdout_to=closed_pipe)
    finally:
        devices.stop()
    check(run.status == 0, "exit status 0 with nobody reading standard output",
          "%d\n%s" % (run.status, run.err))
    check(last_results(journal_rows(journal)) == {first: "Successful", second: "Successful"},
          "the journal holds both outcomes")


def case_password_file():
    """The password from a file: a warning when others may read it (its
    access list grants Everyone read access, as Wine shows a Unix file that
    others may read), none when only its owner may; and from standard
    input (--password-file -)."""
    device = "127.0.18.50"
    package, _ = make_package("secret.bin")
    devices = Devices("--tcp", device, "--user", USER, "--password", PASSWORD)
    secret = os.path.join(WORK, "password.txt")
    with open(secret, "w") as f:
        f.write(PASSWORD + "\r\n")
    common = ["--ip", device, "--type", "upgrade-safely", "--user", USER, "--package", windows_path(package),
              "--no-ping", "--pause-ms", "0"]
    try:
        for mode, warned in ((0o644, True), (0o600, False)):
            os.chmod(secret, mode)
            run = run_batch(common + ["--password-file", windows_path(secret), "--journal",
                                      windows_path(os.path.join(WORK, "pw-%o.csv" % mode))])
            check(run.status == 0, "mode %o: the password file's login accepted" % mode,
                  "%d\n%s" % (run.status, run.err))
            check(("can be read by other users" in run.err) == warned,
                  "mode %o: %s" % (mode, "warned" if warned else "no warning"), run.err)
            if warned:
                check(windows_path(secret) in run.err, "the warning names the file with backslashes", run.err)
        piped = run_batch(common + ["--password-file", "-", "--journal", windows_path(os.path.join(WORK, "pw.csv"))],
                          stdin_bytes=(PASSWORD + "\r\n").encode())
        check(piped.status == 0, "--password-file - reads the password from a pipe, CR LF and all",
              "%d\n%s" % (piped.status, piped.err))
    finally:
        devices.stop()


class Console:
    """pellmore-batch.exe on a console: a terminal of tmux, which Wine's
    console host reads and draws; its keys reach the program as typed."""

    def __init__(self, arguments, env, errors_on_console=False):
        if not shutil.which("tmux"):
            print("SKIP: tmux is not installed (apt-get install tmux): the console cases type into it")
            sys.exit(SKIP)
        self.prefix = Prefix()
        self.dir = self.prefix.path
        self.socket = os.path.join(self.dir, "tmux")
        script = os.path.join(self.dir, "run.sh")
        variables = dict(self.prefix.env, **env)
        with open(script, "w") as f:
            for key in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "PATH", "HOME"):
                f.write("export %s=%s\n" % (key, shlex_quote(variables[key])))
            for key, value in env.items():
                f.write("export %s=%s\n" % (key, shlex_quote(value)))
            f.write("unset PELLMORE_PASSWORD\n" if "PELLMORE_PASSWORD" not in env else "")
            # Ctrl-C on the terminal reaches the whole foreground group: this
            # shell stays to record the program's status.
            f.write("trap : INT\n")
            f.write("cd %s\n" % shlex_quote(WORK))
            f.write("wine %s %s >%s/out %s\n" % (shlex_quote(EXE), " ".join(shlex_quote(a) for a in arguments),
                                                 self.dir, "" if errors_on_console else "2>%s/err" % self.dir))
            f.write("echo $? >%s/status.tmp && mv %s/status.tmp %s/status\nsleep 600\n" % (self.dir, self.dir,
                                                                                           self.dir))
        subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y",
                        "40", "sh " + script], check=True, timeout=30, env=dict(os.environ, TERM="xterm"))

    def screen(self):
        done = subprocess.run(["tmux", "-S", self.socket, "capture-pane", "-p"], capture_output=True, timeout=30)
        return done.stdout.decode("utf-8", "replace")

    def keys(self, *keys):
        subprocess.run(["tmux", "-S", self.socket, "send-keys"] + list(keys), check=True, timeout=30)

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def wait_for_end(self):
        wait_for(lambda: self.read("status"), RUN_TIMEOUT_S, "pellmore-batch.exe to end")
        return int(self.read("status"))

    def end(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], timeout=30, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.prefix.end()


def shlex_quote(text):
    import shlex
    return shlex.quote(text)


def case_ctrl_c():
    """Ctrl-C typed on the console, a console control event (CTRL_C_EVENT),
    once: no further device starts, the one in flight finishes; twice: the
    one in flight is broken off. Every target recorded, exit status 130 as
    after SIGINT."""
    table = [
        ("one Ctrl-C", 1, "Successful", "1 successful, 1 held (break)"),
        ("two Ctrl-C", 2, "Failure (interrupted", "0 successful, 1 failed (interrupted), 1 held (break)"),
    ]
    package, _ = make_package("slow.bin", size=100000)
    for row, (name, presses, in_flight, summary) in enumerate(table):
        slow, held = "127.0.18.%d" % (60 + 2 * row), "127.0.18.%d" % (61 + 2 * row)
        devices = Devices("--tcp", slow + "," + held, "--fault", "slow:100")
        journal = os.path.join(WORK, "ctrl-c-%d.csv" % row)
        console = Console(["--range", slow, held, "--type", "upgrade-safely", "--user", USER, "--package",
                           windows_path(package), "--no-ping", "--pause-ms", "0", "--journal",
                           windows_path(journal)], {"PELLMORE_PASSWORD": PASSWORD})
        try:
            wait_for(lambda: session_open(slow) or console.read("status"), 60, "the first device's transfer")
            check(not console.read("status"), "%s: the run is under way when Ctrl-C is typed" % name)
            steps = ["no further device starts", "breaking off the devices in flight"]
            for press in range(presses):
                console.keys("C-c")
                # One at a time: the console's events are counted as they come.
                wait_for(lambda: steps[press] in console.read("err") or console.read("status"), 60,
                         "the step of Ctrl-C %d" % (press + 1))
            status = console.wait_for_end()
            out, err = console.read("out"), console.read("err")
        finally:
            console.end()
            devices.stop()
        for press in range(presses):
            check(steps[press] in err, "%s: step %d said on standard error" % (name, press + 1), err)
        check(status == 130, "%s: exit status 130, as after SIGINT" % name, "%d\n%s%s" % (status, out, err))
        check("[1/2] %s %s" % (slow, in_flight) in out, "%s: the device in flight: %s" % (name, in_flight), out)
        check("[2/2] %s Held (held: the run was broken off)" % held in out, "%s: the next device held" % name,
              out)
        check(out.strip().endswith(summary), "%s: summary %s" % (name, summary), out)
        check(len(last_results(journal_rows(journal))) == 2, "%s: every target recorded" % name)
        check(not devices.reached(held), "%s: the held device was never reached" % name, devices.output())


def case_stop_with_parent():
    """--stop-with-parent: the Windows parent that started the run goes away;
    the run takes the first step (no further device, the one in flight
    finishes) and records every target."""
    parent_exe = os.environ.get("PELLMORE_CONSOLE_PARENT", "")
    if not os.path.exists(parent_exe):
        print("SKIP: consoleparent.exe is missing: build the target consoleparent of the Windows build")
        sys.exit(SKIP)
    first, held = "127.0.18.80", "127.0.18.81"
    package, _ = make_package("parent.bin", size=100000)
    devices = Devices("--tcp", first + "," + held, "--fault", "slow:100")
    journal = os.path.join(WORK, "parent.csv")
    prefix = Prefix()
    words = os.path.join(prefix.path, "words")
    os.mkdir(words)
    out_path, err_path = os.path.join(prefix.path, "out"), os.path.join(prefix.path, "err")
    try:
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            parent = subprocess.Popen(
                ["wine", parent_exe, windows_path(words), windows_path(EXE), "--stop-with-parent", "--range", first,
                 held, "--type", "upgrade-safely", "--user", USER, "--package", windows_path(package), "--no-ping",
                 "--pause-ms", "0", "--journal", windows_path(journal)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=WORK,
                env=dict(prefix.env, PELLMORE_PASSWORD=PASSWORD))
            wait_for(lambda: session_open(first) or parent.poll() is not None, 60, "the first device's transfer")
            check(parent.poll() is None, "the run is under way when its parent goes")
            open(os.path.join(words, "leave"), "w").close()
            parent.wait(timeout=60)
            rows = lambda: last_results(journal_rows(journal)) if os.path.exists(journal) else {}
            wait_for(lambda: len(rows()) == 2 and "Planned" not in rows().values(), RUN_TIMEOUT_S,
                     "every target's outcome")
            wait_for(lambda: b"held" in read_file(out_path), 30, "the summary line")
    finally:
        prefix.end()
        devices.stop()
    out, err = read_file(out_path).decode(), read_file(err_path).decode()
    check("has gone away (its parent process ended)" in err, "the parent's end noticed", err)
    check(rows() == {first: "Successful", held: "Held"}, "the device in flight finished, the next held",
          str(rows()))
    check(not devices.reached(held), "the held device was never reached", devices.output())


def case_password_prompt():
    """The password typed at the prompt on the console is never shown, and
    the device accepts it; Ctrl-C at the prompt ends the program with 130
    before anything was created."""
    device = "127.0.18.70"
    package, _ = make_package("prompt.bin")
    devices = Devices("--tcp", device, "--user", USER, "--password", PASSWORD)
    table = [("typed", [PASSWORD, "Enter"], 0, True), ("Ctrl-C", ["C-c"], 130, False)]
    try:
        for row, (name, keys, status_wanted, journal_made) in enumerate(table):
            journal = os.path.join(WORK, "prompt-%d.csv" % row)
            console = Console(["--ip", device, "--type", "upgrade-safely", "--user", USER, "--package",
                               windows_path(package), "--no-ping", "--pause-ms", "0", "--journal",
                               windows_path(journal)], {}, errors_on_console=True)
            try:
                try:
                    wait_for(lambda: "Password:" in console.screen() or console.read("status"), 60, "the prompt")
                except Failed:
                    raise Failed("no prompt on the console: " + console.screen())
                console.keys(*keys)
                status = console.wait_for_end()
                out, err = console.read("out"), console.read("err")
                screen = console.screen()
            finally:
                console.end()
            check(status == status_wanted, "%s: exit status %d" % (name, status_wanted),
                  "%d\n%s%s" % (status, out, err))
            check(os.path.exists(journal) == journal_made,
                  "%s: %s" % (name, "the run's journal" if journal_made else "no journal created"))
            # The console keeps what was drawn on it: an echo would still be there.
            check("Password:" in screen and PASSWORD not in screen,
                  "%s: the password never showed on the console" % name, screen)
    finally:
        devices.stop()


def case_live_line():
    """On a console that takes escape sequences the live line shows the
    devices done and the one in flight, and is cleared at the end; with
    TERM=dumb there is none."""
    package, _ = make_package("live.bin", size=100000)
    table = [("a console", "xterm", True), ("TERM=dumb", "dumb", False)]
    for row, (name, term, drawn) in enumerate(table):
        device = "127.0.18.%d" % (90 + row)
        devices = Devices("--tcp", device, "--fault", "slow:50")
        journal = os.path.join(WORK, "live-%d.csv" % row)
        console = Console(["--ip", device, "--type", "upgrade-safely", "--user", USER, "--package",
                           windows_path(package), "--no-ping", "--pause-ms", "0", "--journal",
                           windows_path(journal)], {"PELLMORE_PASSWORD": PASSWORD, "TERM": term},
                          errors_on_console=True)
        try:
            wait_for(lambda: session_open(device) or console.read("status"), 60, "the transfer")
            if drawn:
                wait_for(lambda: "0/1 done" in console.screen() or console.read("status"), 60, "the live line")
            during = console.screen()
            status = console.wait_for_end()
            after = console.screen()
        finally:
            console.end()
            devices.stop()
        check(status == 0, "%s: exit status 0" % name, str(status))
        check(("0/1 done" in during and device in during) == drawn,
              "%s: %s" % (name, "the live line shows the device in flight" if drawn else "no live line"), during)
        check("done," not in after, "%s: nothing of a live line is left at the end" % name, after)


CASES = {
    "tcp-upgrade": case_tcp_upgrade,
    "tftp-upgrade": case_tftp_upgrade,
    "exit-statuses": case_exit_statuses,
    "reader-gone": case_reader_gone,
    "password-file": case_password_file,
    "ctrl-c": case_ctrl_c,
    "password-prompt": case_password_prompt,
    "live-line": case_live_line,
    "stop-with-parent": case_stop_with_parent,
}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: %s %s" % (sys.argv[0], "|".join(CASES)), file=sys.stderr)
        return 2
    for tool in (DEVSIM, SIGN, EXE):
        if not os.path.exists(tool):
            print("SKIP: %s is missing: build it first (the Linux build is PELLMORE_LINUX_BUILD)" % tool)
            return SKIP
    if not shutil.which("wine"):
        print("SKIP: wine is not installed (sh tools/setup.sh windows)")
        return SKIP
    try:
        CASES[sys.argv[1]]()
    except Failed as failure:
        print("FAIL:", failure)
        return 1
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
