#!/usr/bin/python3
"""TFTP put speed: a 4 MiB file put to tftpd-hpa on loopback by Tftp::put
(through bench_tftp_put) and by the tftp-hpa client (tftp -m binary ADDRESS
-c put), interleaved round by round. Each round times the whole process of
each, start-up included. The last line is the ratio of the medians, ours /
theirs (target: at most 1.3). Needs root (the server takes port 69)."""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ADDRESS = "127.0.6.250"
SIZE = 4 * 1024 * 1024
ROUNDS = 9


def port_is_taken():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind((ADDRESS, 69))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def timed(command, cwd):
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode != 0 or result.stderr.strip():
        sys.exit("%s failed: %s" % (command[0], result.stderr.decode(errors="replace")))
    return seconds


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    driver = os.path.join(build, "bench", "tftp-put", "bench_tftp_put")
    if not os.access(driver, os.X_OK):
        sys.exit("%s is missing: run `make build` first" % driver)
    for tool in ("in.tftpd", "tftp"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            sys.exit("%s is missing: tools/setup.sh installs tftpd-hpa and tftp-hpa" % tool)
    if port_is_taken():
        sys.exit("port 69 on %s is taken (is the tftpd-hpa service running?)" % ADDRESS)

    with tempfile.TemporaryDirectory() as serve, tempfile.TemporaryDirectory() as files:
        os.chmod(serve, 0o777)  # the daemon writes as "nobody"
        with open(os.path.join(files, "ours.bin"), "wb") as f:
            f.write(os.urandom(SIZE))
        shutil.copy(os.path.join(files, "ours.bin"), os.path.join(files, "theirs.bin"))
        server = subprocess.Popen(["in.tftpd", "--foreground", "--listen", "--address", ADDRESS + ":69",
                                   "--create", "--secure", serve])
        try:
            for _ in range(100):
                if port_is_taken():
                    break
                time.sleep(0.05)
            ours, theirs = [], []
            for _ in range(ROUNDS):
                ours.append(timed([driver, "ours.bin", ADDRESS], files))
                theirs.append(timed(["tftp", "-m", "binary", ADDRESS, "-c", "put", "theirs.bin"], files))
            for name in ("ours.bin", "theirs.bin"):
                with open(os.path.join(files, name), "rb") as a, open(os.path.join(serve, name), "rb") as b:
                    if a.read() != b.read():
                        sys.exit("%s did not arrive byte for byte" % name)
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait()

    ours_median = statistics.median(ours)
    theirs_median = statistics.median(theirs)
    print("file: %d bytes, rounds: %d (interleaved), server: tftpd-hpa on %s" % (SIZE, ROUNDS, ADDRESS))
    print("ours (Tftp::put):     median %.3f s" % ours_median)
    print("theirs (tftp-hpa):    median %.3f s" % theirs_median)
    print("%.3f" % (ours_median / theirs_median))


if __name__ == "__main__":
    main()
