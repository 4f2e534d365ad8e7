#!/usr/bin/python3
"""TCP transfer speed: one simulated device on loopback (127.0.5.200) gets a
package of 256 KiB through TcpUpgrade::transmitFile, timed from the call to
its return. The protocol's own bound is one 10 ms tick per 1024-byte block:
256 blocks, 2.56 s. The last line is the median time over that bound
(target: at most 1.15)."""
import os
import statistics
import subprocess
import sys

ROUNDS = 5
BLOCKS = 256
TICK_SECONDS = 0.010
ADDRESS = "127.0.5.200"


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    driver = os.path.join(build, "bench", "tcp-transfer", "bench_tcp_transfer")
    devsim = os.path.join(build, "tools", "pellmore-devsim")
    for exe in (driver, devsim):
        if not os.access(exe, os.X_OK):
            sys.exit("%s is missing: run `make build` first" % exe)

    output = subprocess.run([driver, devsim, ADDRESS, str(ROUNDS)], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    seconds = [float(line) for line in output.split()]
    bound = BLOCKS * TICK_SECONDS
    median = statistics.median(seconds)
    print("rounds: %s s" % ", ".join("%.3f" % s for s in seconds))
    print("median %.3f s, bound %d blocks x %.0f ms = %.2f s" % (median, BLOCKS, TICK_SECONDS * 1000, bound))
    print("%.3f" % (median / bound))


if __name__ == "__main__":
    main()
