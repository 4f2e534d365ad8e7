#!/usr/bin/python3
"""Proven upgrades: simulated "UPGRADE SAFELY" devices that reboot for 20 s
after their upgrade, upgraded by pellmore-batch in a network namespace of its
own (tools/netns-run: a private loopback, no root needed; the devices'
addresses really stop answering while they are away).

Two fleets: 200 devices with --at-once 32, then 1,000 devices with
--at-once 64. Each fleet is upgraded first without --verify (the run ends when
the last transfer ends), then, once all are back, with --verify (the run ends
when the last device is back). The second run can do no better than the first
plus one reboot, and should do hardly worse: watching the devices that are
away must not slow down the transfers of those still to go.

    with --verify <= 1.1 x (without --verify + 20 s)

Each line ends in the ratio with --verify / (without + 20 s). The reboot
watch pings through one ICMP datagram socket, which the namespace allows the
bench's group (net.ipv4.ping_group_range), as systemd's defaults allow every
group on the machine.

Measured here, once, on 2 cores under a load average of 12 from other builds:
200 devices, --at-once 32: without --verify 21.9 s, with 37.1 s, 0.886;
1,000 devices, --at-once 64: without 175.4 s, with 188.2 s, 0.963. Under that
load the runs vary more than the watch costs, so a ratio below 1 is noise,
not a gain. (Before, with a ping process per look, the field measured 9.3 s
and 56.7 s for 200 devices: 1.94.)"""
import os
import socket
import subprocess
import sys
import tempfile
import time

USER, PASSWORD = "admin", "tamsk"
REBOOT_S = 20
TARGET = 1.1
# (devices, --at-once, first address): each fleet on addresses of its own.
FLEETS = [(200, 32, "127.22.0.1"), (1000, 64, "127.23.0.1")]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
BATCH = os.path.join(BUILD, "pellmore-batch")
DEVSIM = os.path.join(BUILD, "tools", "pellmore-devsim")
SIGN = os.path.join(BUILD, "tools", "pellmore-sign")
PING_GROUP_RANGE = "/proc/sys/net/ipv4/ping_group_range"


def in_namespace():
    if os.environ.get("PELLMORE_NETNS") == "1":
        return
    netns = os.path.join(ROOT, "tools", "netns-run")
    os.execvp(netns, [netns, sys.executable] + sys.argv)


def allow_icmp_sockets():
    # A new namespace starts with the kernel's "1 0": no group may. Our own
    # group is the only one a user namespace maps (netns-run for an ordinary user).
    with open(PING_GROUP_RANGE, "w") as f:
        f.write("%d %d\n" % (os.getgid(), os.getgid()))
    try:
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP).close()
    except OSError as error:
        sys.exit("no ICMP datagram socket in the namespace: %s" % error)


def make_package(work):
    firmware = os.path.join(work, "fleet.img")
    with open(firmware, "wb") as f:
        f.write(os.urandom(64 * 1024 - 600))
    package = os.path.join(work, "fleet.bin")
    subprocess.run([SIGN, "--key", os.path.join(ROOT, "keys", "dev-signing-key.pem"), "--trailer",
                    "&PDU&bench&", "--output", package, firmware], check=True, stdout=subprocess.DEVNULL)
    return package


def addresses(first, count):
    base = int.from_bytes(socket.inet_aton(first), "big")
    return [socket.inet_ntoa((base + i).to_bytes(4, "big")) for i in range(count)]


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


def measure(count, at_once, first, package, work):
    devices = addresses(first, count)
    log = open(os.path.join(work, "devsim-%d.log" % count), "w+")
    simulator = subprocess.Popen([DEVSIM, "--tcp", ",".join(devices), "--user", USER, "--password", PASSWORD,
                                  "--reboot", str(REBOOT_S), "--stop-with-stdin"],
                                 stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for(log, " on ", count, 30 + count // 20)
        common = ["--range", devices[0], devices[-1], "--type", "upgrade-safely", "--user", USER,
                  "--package", package, "--at-once", str(at_once), "--pause-ms", "0"]
        plain = batch(common, work)
        # Every device is back before the second run begins.
        wait_for(log, " back version", count, REBOOT_S + 60 + count // 10)
        verified = batch(common + ["--verify"], work)
    finally:
        simulator.stdin.close()
        simulator.wait(60)
        log.close()
    ratio = verified / (plain + REBOOT_S)
    print("%d devices rebooting %d s, --at-once %d: without --verify %.1f s, with --verify %.1f s; "
          "with / (without + %d s) [<= %.1f]: %.3f"
          % (count, REBOOT_S, at_once, plain, verified, REBOOT_S, TARGET, ratio), flush=True)


def main():
    in_namespace()
    allow_icmp_sockets()
    with tempfile.TemporaryDirectory() as work:
        package = make_package(work)
        for count, at_once, first in FLEETS:
            measure(count, at_once, first, package, work)


if __name__ == "__main__":
    main()
