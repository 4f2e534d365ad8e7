#!/usr/bin/python3
"""Export speed: 65,536 outcome records saved through the export's save thread
against the same cells written by a minimal direct libxlsxwriter program.
The two run interleaved, round by round; each reports its own save time and
the peak memory of each process is taken from the kernel. The last line is
the ratio of the medians, ours / direct (target: at most 1.5, peak memory
under 200 MB)."""
import os
import statistics
import subprocess
import sys
import tempfile

RECORDS = 65536
ROUNDS = 7


def run(command):
    """Runs one program; returns (seconds it reports, peak RSS in MB)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("%s failed with %d" % (command[0], process.returncode))
    return float(output), usage.ru_maxrss / 1024.0


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    ours_exe = os.path.join(build, "bench", "export", "bench_export_ours")
    direct_exe = os.path.join(build, "bench", "export", "bench_export_direct")
    for exe in (ours_exe, direct_exe):
        if not os.access(exe, os.X_OK):
            sys.exit("%s is missing: run `make build` first" % exe)

    ours, direct, ours_peak, direct_peak = [], [], 0.0, 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(ROUNDS):
            base = os.path.join(tmp, "ours%d" % i)
            seconds, peak = run([ours_exe, base, str(RECORDS)])
            ours.append(seconds)
            ours_peak = max(ours_peak, peak)
            seconds, peak = run([direct_exe, os.path.join(tmp, "direct%d.xlsx" % i), str(RECORDS)])
            direct.append(seconds)
            direct_peak = max(direct_peak, peak)
            os.remove(base + ".xlsx")
            os.remove(os.path.join(tmp, "direct%d.xlsx" % i))

    ours_median = statistics.median(ours)
    direct_median = statistics.median(direct)
    print("records: %d, rounds: %d (interleaved)" % (RECORDS, ROUNDS))
    print("ours (Excel_SaveThread): median %.3f s, peak memory %.1f MB" % (ours_median, ours_peak))
    print("direct (libxlsxwriter):  median %.3f s, peak memory %.1f MB" % (direct_median, direct_peak))
    print("%.3f" % (ours_median / direct_median))


if __name__ == "__main__":
    main()
