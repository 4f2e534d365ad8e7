#!/usr/bin/python3
"""A fleet of 1,000 simulated "UPGRADE SAFELY" devices in 500 feed pairs (one
group a pair), upgraded by pellmore-batch --inventory with --at-once 16
--pause-ms 0, in a network namespace of its own (no root needed).

1. Wall time of the run with the pairs as groups over the same 1,000 devices
   without groups (target: at most 1.2: with enough other groups to fill the
   slots, keeping the two feeds of a rack apart costs nothing).
2. Peak memory (maximum resident set) of pellmore-batch in the grouped run
   (target: under 100 MB).

Set DEVICES=200 for a shorter run."""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "rollout"))
import run as rollout  # noqa: E402  the simulators and the package maker of the rollout bench

DEVICES = int(os.environ.get("DEVICES", "1000"))
TIME = "/usr/bin/time"


def device_addresses(count):
    return ["127.1.%d.%d" % (i // 250, i % 250 + 1) for i in range(count)]


def write_inventory(path, devices, package, grouped):
    with open(path, "w") as f:
        f.write("address,package,group\n" if grouped else "address,package\n")
        for i, device in enumerate(devices):
            f.write("%s,%s,rack-%d\n" % (device, package, i // 2) if grouped else "%s,%s\n" % (device, package))


def timed_run(inventory, work, name):
    env = dict(os.environ, PELLMORE_PASSWORD=rollout.PASSWORD, XDG_DATA_HOME=os.path.join(work, "data"))
    memory = os.path.join(work, name + ".rss")
    start = time.monotonic()
    result = subprocess.run([TIME, "-f", "%M", "-o", memory, rollout.BATCH, "--inventory", inventory, "--type",
                             "upgrade-safely", "--user", rollout.USER, "--at-once", "16", "--pause-ms", "0",
                             "--journal", os.path.join(work, name + ".csv")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("pellmore-batch failed (%d):\n%s%s" % (result.returncode, result.stdout[-2000:],
                                                          result.stderr[-2000:]))
    if not result.stdout.rstrip().endswith("%d successful" % DEVICES):
        sys.exit("not every device was upgraded:\n" + result.stdout[-2000:])
    with open(memory) as f:
        kilobytes = int(f.read().split()[-1])
    return seconds, kilobytes / 1024.0


def main():
    rollout.in_namespace()
    with tempfile.TemporaryDirectory(prefix="pellmore-inventory-bench-") as work:
        devices = device_addresses(DEVICES)
        package = rollout.make_package(work, 16 * 1024 - 600, "fleet")
        simulators = rollout.Simulators(work)
        simulators.start(["--tcp", ",".join(devices), "--user", rollout.USER, "--password", rollout.PASSWORD],
                         DEVICES)
        grouped_inventory = os.path.join(work, "pairs.csv")
        flat_inventory = os.path.join(work, "flat.csv")
        write_inventory(grouped_inventory, devices, package, True)
        write_inventory(flat_inventory, devices, package, False)
        # Alternated, so that neither run has the warmer machine.
        flat, _ = timed_run(flat_inventory, work, "flat-1")
        grouped, memory = timed_run(grouped_inventory, work, "pairs-1")
        flat2, _ = timed_run(flat_inventory, work, "flat-2")
        grouped2, memory2 = timed_run(grouped_inventory, work, "pairs-2")
        simulators.stop()
        flat, grouped = min(flat, flat2), min(grouped, grouped2)
        print("1. %d devices in %d pairs, 16 at once: pairs %.1f s, no groups %.1f s (best of 2) [<= 1.2]: %.3f"
              % (DEVICES, DEVICES // 2, grouped, flat, grouped / flat))
        print("2. peak memory of the grouped run [< 100 MB]: %.1f MB" % max(memory, memory2))


if __name__ == "__main__":
    main()
