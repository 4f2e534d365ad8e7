#!/usr/bin/python3
"""Fleet rollouts with pellmore-batch against simulated devices, in a network
namespace of its own (unshare -rn: a private loopback, no root needed).

1. 32 "UPGRADE SAFELY" devices, 64 KiB package, --pause-ms 4000: wall time
   with --at-once 8 over --at-once 1 (target: at most 0.16; ideal 0.125).
2. 32 "IP-PDU/MPDU" devices, 1 MiB, --pause-ms 0 --at-once 8, against the
   tftp-hpa client run by xargs -P 8 over the same devices (target: at most 1.5).
3. One "UPGRADE SAFELY" device, 1 MiB, --send-interval-ms 0, against
   lockstep.py, an independent client that sends each block on the device's
   reply (target: at most 1.5).
4. Peak memory of a run over 65,536 loopback addresses stopped by SIGINT after
   its first devices (target: under 200 MB).

Each line ends in the ratio or the figure; the targets are in brackets.
Set QUICK=1 for 8 devices in step 1 (a quarter of the time, all in one
round), STEPS=23 for some of the steps only."""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

USER, PASSWORD = "admin", "tamsk"
ROUNDS = 5
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
BATCH = os.path.join(BUILD, "pellmore-batch")
DEVSIM = os.path.join(BUILD, "tools", "pellmore-devsim")
SIGN = os.path.join(BUILD, "tools", "pellmore-sign")


def in_namespace():
    if os.environ.get("PELLMORE_BENCH_NETNS") == "1":
        return
    env = dict(os.environ, PELLMORE_BENCH_NETNS="1")
    netns = os.path.join(ROOT, "tools", "netns-run")
    os.execvpe(netns, [netns, sys.executable] + sys.argv, env)


def addresses(prefix, count):
    return ["%s.%d" % (prefix, i) for i in range(1, count + 1)]


def make_package(work, size, name):
    firmware = os.path.join(work, name + ".img")
    with open(firmware, "wb") as f:
        f.write(os.urandom(size))
    package = os.path.join(work, name + ".bin")
    subprocess.run([SIGN, "--key", os.path.join(ROOT, "keys", "dev-signing-key.pem"), "--trailer",
                    "&PDU&bench&", "--output", package, firmware], check=True, stdout=subprocess.DEVNULL)
    return package


class Simulators:
    def __init__(self, work):
        self.work = work
        self.processes = []

    def start(self, arguments, listening):
        log = open(os.path.join(self.work, "devsim-%d.log" % len(self.processes)), "w+")
        process = subprocess.Popen([DEVSIM] + arguments + ["--stop-with-stdin"], stdin=subprocess.PIPE,
                                   stdout=log, stderr=subprocess.STDOUT)
        self.processes.append((process, log))
        deadline = time.monotonic() + 20
        while True:
            log.seek(0)
            if log.read().count(" on ") >= listening:
                return
            if process.poll() is not None or time.monotonic() > deadline:
                log.seek(0)
                sys.exit("pellmore-devsim did not start:\n" + log.read())
            time.sleep(0.05)

    def stop(self):
        for process, log in self.processes:
            process.stdin.close()
            process.wait(10)
            log.close()
        self.processes = []


def batch(arguments, work):
    env = dict(os.environ, PELLMORE_PASSWORD=PASSWORD, XDG_DATA_HOME=os.path.join(work, "data"))
    start = time.monotonic()
    result = subprocess.run([BATCH] + arguments, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("pellmore-batch failed (%d):\n%s%s" % (result.returncode, result.stdout[-2000:],
                                                          result.stderr[-2000:]))
    return seconds


def side_by_side(work, count):
    devices = addresses("127.0.20", count)
    package = make_package(work, 64 * 1024 - 600, "fleet")
    simulators = Simulators(work)
    simulators.start(["--tcp", ",".join(devices), "--user", USER, "--password", PASSWORD], count)
    common = ["--range", devices[0], devices[-1], "--type", "upgrade-safely", "--user", USER,
              "--package", package, "--pause-ms", "4000"]
    eight = batch(common + ["--at-once", "8"], work)
    one = batch(common + ["--at-once", "1"], work)
    simulators.stop()
    print("1. %d devices, 64 KiB: --at-once 8 %.1f s, --at-once 1 %.1f s [<= 0.16]: %.3f"
          % (count, eight, one, eight / one))


def tftp_fleet(work):
    devices = addresses("127.0.21", 32)
    package = make_package(work, 1024 * 1024, "tftp")
    simulators = Simulators(work)
    roots = []
    for device in devices:
        root = os.path.join(work, "tftp-" + device)
        os.makedirs(root)
        roots.append(root)
        simulators.start(["--tftp", device, "--root", root], 1)
    name = os.path.basename(package)
    ours, theirs = [], []
    # Interleaved rounds, medians: a single round of either is a second long
    # and moves with whatever else the machine does.
    for _ in range(ROUNDS):
        for root in roots:
            if os.path.exists(os.path.join(root, name)):
                os.remove(os.path.join(root, name))
        ours.append(batch(["--range", devices[0], devices[-1], "--type", "ip-pdu", "--package", package,
                           "--pause-ms", "0", "--at-once", "8"], work))
        for root in roots:
            os.remove(os.path.join(root, name))
        start = time.monotonic()
        subprocess.run("printf '%s\\n' " + " ".join(devices) + " | xargs -P 8 -I{} tftp -m octet {} -c put "
                       + package + " " + name, shell=True, check=True, cwd=work)
        theirs.append(time.monotonic() - start)
        for root in roots:
            if os.path.getsize(os.path.join(root, name)) != os.path.getsize(package):
                sys.exit("tftp-hpa did not deliver to " + root)
    ours = statistics.median(ours)
    theirs = statistics.median(theirs)
    simulators.stop()
    print("2. 32 TFTP devices, 1 MiB, 8 at once: ours %.2f s, tftp-hpa with xargs -P 8 %.2f s (medians of %d) "
          "[<= 1.5]: %.3f"
          % (ours, theirs, ROUNDS, ours / theirs))


def lock_step(work):
    device = "127.0.22.1"
    package = make_package(work, 1024 * 1024, "single")
    simulators = Simulators(work)
    simulators.start(["--tcp", device, "--user", USER, "--password", PASSWORD], 1)
    ours, theirs = [], []
    for _ in range(ROUNDS):
        ours.append(batch(["--ip", device, "--type", "upgrade-safely", "--user", USER, "--package", package,
                           "--send-interval-ms", "0"], work))
        out = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "rollout", "lockstep.py"), device,
                              package, USER, PASSWORD], check=True, stdout=subprocess.PIPE, text=True).stdout
        theirs.append(float(out.split()[-1]))
    simulators.stop()
    ours = statistics.median(ours)
    theirs = statistics.median(theirs)
    print("3. one device, 1 MiB, --send-interval-ms 0: ours %.2f s, lock-step client %.2f s (medians of %d) "
          "[<= 1.5]: %.3f" % (ours, theirs, ROUNDS, ours / theirs))


def large_run_memory(work):
    package = make_package(work, 64 * 1024, "memory")
    # Nothing listens on these addresses: each device answers ping and then
    # refuses the connection, so the run moves on quickly.
    env = dict(os.environ, PELLMORE_PASSWORD=PASSWORD, XDG_DATA_HOME=os.path.join(work, "data"))
    process = subprocess.Popen([BATCH, "--range", "127.1.0.0", "127.1.255.255", "--type", "upgrade-safely",
                                "--user", USER, "--package", package, "--pause-ms", "0", "--at-once", "8"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    time.sleep(5)
    process.send_signal(signal.SIGINT)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 130:
        sys.exit("the stopped run ended with status %d" % process.returncode)
    kib = usage.ru_maxrss
    done = len(re.findall(r"^\[\d+/65536\]", out, re.M))
    print("4. 65,536 addresses, stopped after %d devices: peak memory [< 200 MB]: %.1f MB" % (done, kib / 1024))


def main():
    in_namespace()
    for program in (BATCH, DEVSIM, SIGN):
        if not os.access(program, os.X_OK):
            sys.exit("%s is missing: run `make build` first" % program)
    if not shutil.which("tftp"):
        sys.exit("the tftp-hpa client is missing: run `make test` once for the test tools")
    work = tempfile.mkdtemp(prefix="pellmore-rollout-")
    try:
        steps = os.environ.get("STEPS", "1234")
        if "1" in steps:
            side_by_side(work, 8 if os.environ.get("QUICK") else 32)
        if "2" in steps:
            tftp_fleet(work)
        if "3" in steps:
            lock_step(work)
        if "4" in steps:
            large_run_memory(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
