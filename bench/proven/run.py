#!/usr/bin/python3
"""Proven upgrades: 200 simulated "UPGRADE SAFELY" devices that reboot for
20 s after their upgrade, upgraded by pellmore-batch --at-once 32, in a network
namespace of its own (tools/netns-run: a private loopback, no root needed;
the devices' addresses really stop answering while they are away).

The same devices are upgraded first without --verify (the run ends when the
last transfer ends), then, once all are back, with --verify (the run ends when
the last device is back). The second run can do no better than the first plus
one reboot; the target allows it that plus the reboot grace, and a fifth more:

    with --verify <= 1.2 x (without --verify + 20 s + grace)

The line ends in the ratio with --verify / (without + 20 s + grace)."""
import os
import subprocess
import sys
import tempfile
import time

USER, PASSWORD = "admin", "tamsk"
DEVICES = 200
REBOOT_S = 20
GRACE_S = 30
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
BATCH = os.path.join(BUILD, "pellmore-batch")
DEVSIM = os.path.join(BUILD, "tools", "pellmore-devsim")
SIGN = os.path.join(BUILD, "tools", "pellmore-sign")


def in_namespace():
    if os.environ.get("PELLMORE_NETNS") == "1":
        return
    netns = os.path.join(ROOT, "tools", "netns-run")
    os.execvp(netns, [netns, sys.executable] + sys.argv)


def make_package(work):
    firmware = os.path.join(work, "fleet.img")
    with open(firmware, "wb") as f:
        f.write(os.urandom(64 * 1024 - 600))
    package = os.path.join(work, "fleet.bin")
    subprocess.run([SIGN, "--key", os.path.join(ROOT, "keys", "dev-signing-key.pem"), "--trailer",
                    "&PDU&bench&", "--output", package, firmware], check=True, stdout=subprocess.DEVNULL)
    return package


def wait_for(log, text, count, seconds):
    deadline = time.monotonic() + seconds
    while True:
        log.seek(0)
        if log.read().count(text) >= count:
            return
        if time.monotonic() > deadline:
            log.seek(0)
            sys.exit("pellmore-devsim: no %d x %r within %d s:\n%s" % (count, text, seconds, log.read()[-3000:]))
        time.sleep(0.1)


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


def main():
    in_namespace()
    with tempfile.TemporaryDirectory() as work:
        package = make_package(work)
        devices = ["127.0.22.%d" % i for i in range(1, DEVICES + 1)]
        log = open(os.path.join(work, "devsim.log"), "w+")
        simulator = subprocess.Popen([DEVSIM, "--tcp", ",".join(devices), "--user", USER, "--password", PASSWORD,
                                      "--reboot", str(REBOOT_S), "--stop-with-stdin"],
                                     stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for(log, " on ", DEVICES, 30)
            common = ["--range", devices[0], devices[-1], "--type", "upgrade-safely", "--user", USER,
                      "--package", package, "--at-once", "32", "--pause-ms", "0"]
            plain = batch(common, work)
            # Every device is back before the second run begins.
            wait_for(log, " back version", DEVICES, REBOOT_S + 60)
            verified = batch(common + ["--verify", "--reboot-grace", str(GRACE_S)], work)
        finally:
            simulator.stdin.close()
            simulator.wait(30)
            log.close()
    reference = plain + REBOOT_S + GRACE_S
    print("%d devices rebooting %d s, --at-once 32: without --verify %.1f s, with --verify %.1f s "
          "(%.2f x without + %d s); with / (without + %d s + %d s grace) [<= 1.2]: %.3f"
          % (DEVICES, REBOOT_S, plain, verified, verified / (plain + REBOOT_S), REBOOT_S, REBOOT_S, GRACE_S,
             verified / reference))


if __name__ == "__main__":
    main()
