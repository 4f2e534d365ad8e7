#!/usr/bin/python3
"""TFTP put speed: a 4 MiB file put on loopback, each process timed whole,
start-up included, the clients interleaved round by round.

1. Into tftpd-hpa, plain requests: Tftp::put (through bench_tftp_put) against
   the tftp-hpa client (tftp -m binary ADDRESS -c put). Target: at most 1.3.
2. Into atftpd (unpacked into the build tree by tools/setup.sh test, never
   installed) with blksize 1428 and windowsize 8: Tftp::put with those
   options (it also sends tsize) against the atftp client with the same three
   options. Target: at most 1.0 for the transfer (see below). The same put of ours is also set against the
   tftp-hpa client's plain put into the same atftpd. Target: at most 0.25.
3. Into pellmore-devsim with --fault reply-delay:5, every ACK and OACK 5 ms
   late, a stand-in for the round trip of a WAN link: Tftp::put with blksize
   1428 and windowsize 8 against Tftp::put plain. Target: at most 0.1. A plain
   put waits out the delay once per 512 bytes (some 40 s for the file), so
   this step runs fewer rounds.

Every file is checked byte for byte on the server's side. A Qt program takes
some 10 ms more than a small C program to start (on a machine where page
faults are dear, such as a virtual machine with shadow page tables, most of
its fixed cost), and the process start is not part of a put: pellmore-batch
starts once and puts to every device of its run. So the atftpd run also puts
a file of one block (SMALL_SIZE bytes) with each client, and sets the transfer
of the 4 MiB file against atftp's on what each client takes beyond its own
one-block put: the same subtraction for both, which leaves out the process
start, the request and its OACK and the last ACK. It also gives the put alone
as bench_tftp_put times it, and the whole-process ratio. The last line is the
transfer ratio, ours / atftp's. Needs root or a network namespace of its own
(tools/netns-run python3 bench/tftp-put/run.py), as the servers take port 69."""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HPA_ADDRESS = "127.0.6.250"
ATFTPD_ADDRESS = "127.0.6.251"
DEVSIM_ADDRESS = "127.0.6.252"
SIZE = 4 * 1024 * 1024
SMALL_SIZE = 1000
ROUNDS = 31
DELAY_ROUNDS = 3
REPLY_DELAY_MS = 5
BLKSIZE = 1428
WINDOWSIZE = 8


def port_is_taken(address):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind((address, 69))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def timed(command, cwd):
    """The seconds the whole process took, and its standard output."""
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    # atftp echoes the options it asks for on standard error; nothing else may come.
    errors = [line for line in result.stderr.decode(errors="replace").splitlines()
              if line.strip() and not line.startswith("Option ")]
    if result.returncode != 0 or errors:
        sys.exit("%s failed: %s" % (command[0], "\n".join(errors)))
    return seconds, result.stdout.decode(errors="replace")


def start_server(command, address, stdout=None):
    if port_is_taken(address):
        sys.exit("port 69 on %s is taken (run this through tools/netns-run)" % address)
    server = subprocess.Popen(command, stdout=stdout)
    for _ in range(100):
        if port_is_taken(address) or server.poll() is not None:
            break
        time.sleep(0.05)
    if server.poll() is not None:
        sys.exit("%s did not start" % command[0])
    return server


def stop_server(server):
    server.send_signal(signal.SIGTERM)
    server.wait()


def check_arrived(files, serve, names):
    for name in names:
        size = os.path.getsize(os.path.join(files, name))
        # atftpd acknowledges the last block before it closes the file.
        for _ in range(100):
            if os.path.getsize(os.path.join(serve, name)) == size:
                break
            time.sleep(0.05)
        with open(os.path.join(files, name), "rb") as a, open(os.path.join(serve, name), "rb") as b:
            if a.read() != b.read():
                sys.exit("%s did not arrive byte for byte" % name)


def atftp_put(name, size):
    return ["atftp", "--option", "blksize %d" % BLKSIZE, "--option", "windowsize %d" % WINDOWSIZE,
            "--option", "tsize %d" % size, "-p", "-l", name, "-r", name, ATFTPD_ADDRESS, "69"]


def run_rounds(commands, files, own=None, rounds=ROUNDS):
    """commands: label -> command line; returns label -> list of seconds. For
    the label `own`, also "<own> put": the seconds that process printed."""
    seconds = {label: [] for label in commands}
    if own:
        seconds[own + " put"] = []
    for _ in range(rounds):
        for label, command in commands.items():
            wall, output = timed(command, files)
            seconds[label].append(wall)
            if label == own:
                seconds[own + " put"].append(float(output.split()[0]))
    return seconds


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    driver = os.path.join(build, "bench", "tftp-put", "bench_tftp_put")
    atftpd = os.path.join(build, "atftpd", "usr", "sbin", "atftpd")
    devsim = os.path.join(build, "tools", "pellmore-devsim")
    for program in (driver, devsim):
        if not os.access(program, os.X_OK):
            sys.exit("%s is missing: run `make build` first" % program)
    if not os.access(atftpd, os.X_OK):
        sys.exit("%s is missing: run tools/setup.sh test %s" % (atftpd, build))
    for tool in ("in.tftpd", "tftp", "atftp"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            sys.exit("%s is missing: tools/setup.sh test installs tftpd-hpa, tftp-hpa and atftp" % tool)

    with tempfile.TemporaryDirectory() as serve, tempfile.TemporaryDirectory() as files, \
            tempfile.TemporaryDirectory() as device_root:
        os.chmod(serve, 0o777)  # the daemons write as "nobody"
        content = os.urandom(SIZE)
        names = ("ours.bin", "theirs.bin", "ours-options.bin", "atftp-options.bin", "hpa-plain.bin",
                 "delay-plain.bin", "delay-options.bin")
        for name in names:
            with open(os.path.join(files, name), "wb") as f:
                f.write(content)
        small_names = ("ours-small.bin", "atftp-small.bin")
        for name in small_names:
            with open(os.path.join(files, name), "wb") as f:
                f.write(content[:SMALL_SIZE])
        os.chmod(files, 0o755)

        server = start_server(["in.tftpd", "--foreground", "--listen", "--address", HPA_ADDRESS + ":69",
                               "--create", "--secure", serve], HPA_ADDRESS)
        try:
            plain = run_rounds({
                "ours": [driver, "ours.bin", HPA_ADDRESS],
                "theirs": ["tftp", "-m", "binary", HPA_ADDRESS, "-c", "put", "theirs.bin"],
            }, files)
            check_arrived(files, serve, ("ours.bin", "theirs.bin"))
        finally:
            stop_server(server)

        server = start_server([atftpd, "--daemon", "--no-fork", "--logfile", "/dev/null", "--port", "69",
                               "--bind-address", ATFTPD_ADDRESS, "--user", "nobody", "--group", "nogroup",
                               serve], ATFTPD_ADDRESS)
        try:
            options = run_rounds({
                "ours": [driver, "ours-options.bin", ATFTPD_ADDRESS, str(BLKSIZE), str(WINDOWSIZE)],
                "ours small": [driver, "ours-small.bin", ATFTPD_ADDRESS, str(BLKSIZE), str(WINDOWSIZE)],
                "atftp": atftp_put("atftp-options.bin", SIZE),
                "atftp small": atftp_put("atftp-small.bin", SMALL_SIZE),
                "hpa plain": ["tftp", "-m", "binary", ATFTPD_ADDRESS, "-c", "put", "hpa-plain.bin"],
            }, files, own="ours")
            check_arrived(files, serve, ("ours-options.bin", "atftp-options.bin", "hpa-plain.bin") + small_names)
        finally:
            stop_server(server)

        server = start_server([devsim, "--tftp", DEVSIM_ADDRESS, "--root", device_root,
                               "--fault", "reply-delay:%d" % REPLY_DELAY_MS], DEVSIM_ADDRESS,
                              stdout=subprocess.DEVNULL)
        try:
            delayed = run_rounds({
                "plain": [driver, "delay-plain.bin", DEVSIM_ADDRESS],
                "options": [driver, "delay-options.bin", DEVSIM_ADDRESS, str(BLKSIZE), str(WINDOWSIZE)],
            }, files, rounds=DELAY_ROUNDS)
            check_arrived(files, device_root, ("delay-plain.bin", "delay-options.bin"))
        finally:
            stop_server(server)

    median = {("plain", k): statistics.median(v) for k, v in plain.items()}
    median.update({("options", k): statistics.median(v) for k, v in options.items()})
    median.update({("delayed", k): statistics.median(v) for k, v in delayed.items()})
    print("file: %d bytes, rounds: %d (interleaved), medians of whole processes" % (SIZE, ROUNDS))
    print("tftpd-hpa on %s, plain requests:" % HPA_ADDRESS)
    print("  ours (Tftp::put):              %.3f s" % median[("plain", "ours")])
    print("  tftp-hpa:                      %.3f s" % median[("plain", "theirs")])
    print("atftpd on %s, blksize %d windowsize %d (and tsize):" % (ATFTPD_ADDRESS, BLKSIZE, WINDOWSIZE))
    print("  ours (Tftp::put):              %.3f s" % median[("options", "ours")])
    print("  ours, the put alone:           %.3f s" % median[("options", "ours put")])
    print("  ours, %d bytes:              %.3f s" % (SMALL_SIZE, median[("options", "ours small")]))
    print("  atftp:                         %.3f s" % median[("options", "atftp")])
    print("  atftp, %d bytes:             %.3f s" % (SMALL_SIZE, median[("options", "atftp small")]))
    print("  tftp-hpa, plain:               %.3f s" % median[("options", "hpa plain")])
    print("pellmore-devsim on %s, every ACK and OACK %d ms late, rounds: %d:"
          % (DEVSIM_ADDRESS, REPLY_DELAY_MS, DELAY_ROUNDS))
    print("  ours, plain:                   %.3f s" % median[("delayed", "plain")])
    print("  ours, blksize %d windowsize %d: %.3f s" % (BLKSIZE, WINDOWSIZE, median[("delayed", "options")]))
    print("ours plain / tftp-hpa (<= 1.3):                %.3f"
          % (median[("plain", "ours")] / median[("plain", "theirs")]))
    print("ours with options / tftp-hpa plain (<= 0.25):  %.3f"
          % (median[("options", "ours")] / median[("options", "hpa plain")]))
    print("ours with options / ours plain, %d ms late (<= 0.1): %.3f"
          % (REPLY_DELAY_MS, median[("delayed", "options")] / median[("delayed", "plain")]))
    print("ours with options / atftp with them, whole processes: %.3f"
          % (median[("options", "ours")] / median[("options", "atftp")]))
    print("ours with options, the put alone / atftp's whole process: %.3f"
          % (median[("options", "ours put")] / median[("options", "atftp")]))
    ours_transfer = median[("options", "ours")] - median[("options", "ours small")]
    atftp_transfer = median[("options", "atftp")] - median[("options", "atftp small")]
    print("ours with options / atftp with them, beyond a %d-byte put (<= 1.0):" % SMALL_SIZE)
    print("%.3f" % (ours_transfer / atftp_transfer))


if __name__ == "__main__":
    main()
