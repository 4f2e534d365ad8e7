#!/usr/bin/python3
"""The window of the Windows build under Wine: it opens as on Linux, a run
driven through it ends with the tables and the workbook that the devices'
outcomes call for, and a Break of an "IP-PDU/MPDU" run starts the program
again with the run's inputs.

    test_window.py --program Pellmore-driven.exe --linux-build DIR [--windres PROGRAM] TestWindow.test_NAME

Run by ctest inside tools/netns-run and xvfb-run (tests/windows/window/CMakeLists.txt).
Exits 77 when a case cannot run here, with the reason."""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "windows"))
import windowsession  # noqa: E402
from winesupport import package_body  # noqa: E402

OPTIONS = None
RUN_TIMEOUT_SECS = 150
START_TIMEOUT_SECS = 60
USER = "admin"
PASSWORD = "tamsk"


class TestWindow(unittest.TestCase):
    def setUp(self):
        if OPTIONS.no_display:
            self.skipTest("xvfb-run is missing (sh tools/setup.sh test): the window needs an X display")
        for needed in ("wine", "wineserver", "xwininfo", "xprop"):
            if shutil.which(needed) is None:
                self.skipTest(needed + " is missing (sh tools/setup.sh windows, sh tools/setup.sh test)")
        if "DISPLAY" not in os.environ or os.environ.get("PELLMORE_NETNS") != "1":
            self.skipTest("run through tools/netns-run and xvfb-run, as ctest does")
        for tool in ("pellmore-devsim", "pellmore-sign"):
            if not os.access(os.path.join(OPTIONS.linux_build, "tools", tool), os.X_OK):
                self.skipTest("%s/tools/%s is missing: build the Linux tools first (PELLMORE_LINUX_BUILD)"
                              % (OPTIONS.linux_build, tool))
        self.session = windowsession.WindowSession(OPTIONS.program, OPTIONS.linux_build)
        self.addCleanup(self.session.close)

    def log_text(self):
        return "driver log:\n%s\nprogram output:\n%s" % (
            json.dumps(self.session.events(), indent=1), self.session.window_output())

    def test_opens_with_icon_and_title(self):
        # The icon Explorer and the Start menu show: an icon group of the
        # logo's six sizes in the executable's resources.
        resources = subprocess.run([OPTIONS.windres, "-i", OPTIONS.program, "-O", "rc"],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(resources.returncode, 0, resources.stderr)
        self.assertEqual(len(re.findall(r"^\S+ 3 /\* RT_ICON \*/", resources.stdout, re.M)), 6)
        self.assertRegex(resources.stdout, r"(?m)^\S+ 14 /\* RT_GROUP_ICON \*/")

        # --version answers before any window, also from a program without a console.
        status, output = self.session.run_program(["--version"], START_TIMEOUT_SECS)
        self.assertEqual(status, 0, output)
        self.assertRegex(output.splitlines()[0], r"^pellmore 1\.8( \(development key\))?$")
        self.assertRegex(output, r"Signing key SHA-256: [0-9a-f]{64}")

        self.session.start_window({"PELLMORE_DRIVER_MODE": "close"})
        self.assertEqual(self.session.wait_window_exit(START_TIMEOUT_SECS), 0, self.log_text())
        shown = self.session.events("shown")
        self.assertEqual(len(shown), 1, self.log_text())
        self.assertRegex(shown[0]["title"], r"^PDU Pellmore V1\.8--Signature( \(development key\))?$")
        self.assertTrue(shown[0]["visible"])
        self.assertEqual((shown[0]["width"], shown[0]["height"]), (1200, 700))
        self.assertIn("128x128", shown[0]["iconSizes"])

    def test_run_reads_back_and_exports(self):
        upgraded = ["127.0.9.2", "127.0.9.4", "127.0.9.5"]
        refusing = "127.0.9.3"
        received = os.path.join(self.session.work, "received")
        os.makedirs(received)
        exported = os.path.join(self.session.work, "export")
        os.makedirs(exported)
        package = self.session.make_package()
        self.session.start_simulator("--tcp", ",".join(upgraded), "--user", USER, "--password", PASSWORD,
                                     "--save", received)
        self.session.start_simulator("--tcp", refusing, "--user", USER, "--password", "another")
        self.session.start_window({
            "PELLMORE_DRIVER_MODE": "finish",
            "PELLMORE_DRIVER_TYPE": "UPGRADE SAFELY",
            "PELLMORE_DRIVER_USER": USER,
            "PELLMORE_DRIVER_PASSWORD": PASSWORD,
            "PELLMORE_DRIVER_RANGE": "127.0.9.2,127.0.9.5",
            "PELLMORE_DRIVER_PACKAGE": self.session.windows_path(package),
            "PELLMORE_DRIVER_EXPORT_DIR": self.session.windows_path(exported) + "\\",
            "PELLMORE_DRIVER_EXPORT_NAME": "outcome",
        })
        # On the X display while it runs: the window's size and its icon.
        self.assertIsNotNone(self.session.wait_event("press", START_TIMEOUT_SECS), self.log_text())
        title = windowsession.window_title(self.session)
        width, height, has_icon = self.session.x_window(title)
        self.assertEqual((width, height), (1200, 700))
        self.assertTrue(has_icon, "the X window has no _NET_WM_ICON")

        finished = self.session.wait_event("finished", RUN_TIMEOUT_SECS)
        self.assertIsNotNone(finished, self.log_text())
        # The summary, then where the run's journal went.
        summary, _, journal = finished[0]["status"].partition(" \u2014 ")
        self.assertEqual(summary, "1 failure 3 successful")
        self.assertRegex(journal, r"^Journal: .*\\runs\\\d{8}-\d{6}(-\d+)?\.csv$")
        self.assertEqual(finished[0]["ips"], ["127.0.9.2", "127.0.9.3", "127.0.9.4", "127.0.9.5"])
        self.assertEqual(finished[0]["oks"], upgraded)
        self.assertEqual(finished[0]["errs"], [refusing])
        with open(package, "rb") as sent:
            body = package_body(sent.read())
        for address in upgraded:
            with open(os.path.join(received, address + ".bin"), "rb") as kept:
                self.assertTrue(kept.read() == body, address + " did not receive the package's body")
        self.assertFalse(os.path.exists(os.path.join(received, refusing + ".bin")))

        self.assertEqual(self.session.wait_window_exit(START_TIMEOUT_SECS), 0, self.log_text())
        self.assertEqual(len(self.session.events("exported")), 1, self.log_text())
        self.assertEqual([box["text"] for box in self.session.events("box")],
                         [refusing + " Username error，transmission failure!!",
                          "\nExport successful!!\n" + self.session.windows_path(exported) + "\\outcome.xlsx\n"])
        reader = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests", "export", "read_workbook.py"),
                                 os.path.join(exported, "outcome.xlsx")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(reader.returncode, 0, reader.stderr)
        book = json.loads(reader.stdout)
        self.assertIn("Sheet1", book["sheets"])
        outcomes = {}
        for row in book["rows"]:
            texts = [str(value) for value, _ in row]
            if re.fullmatch(r"127\.0\.9\.\d+", texts[2] if len(texts) > 2 else ""):
                outcomes[texts[2]] = (texts[0], texts[3])
        self.assertEqual(outcomes, {
            "127.0.9.2": ("1", "Successful"), "127.0.9.3": ("2", "Failure"),
            "127.0.9.4": ("3", "Successful"), "127.0.9.5": ("4", "Successful")})

    def test_break_restarts_with_inputs(self):
        # TFTP "devices" that take the write request and never answer, so the
        # run is still on its first device when the break comes.
        silent = ["127.0.9.31", "127.0.9.32", "127.0.9.33"]
        for address in silent:
            device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            device.bind((address, 69))
            self.addCleanup(device.close)
        package = os.path.join(self.session.work, "pdu-firmware.bin")
        with open(package, "wb") as out:
            out.write(b"x" * 3000)
        self.session.start_window({
            "PELLMORE_DRIVER_MODE": "break",
            "PELLMORE_DRIVER_TYPE": "IP-PDU/MPDU",
            "PELLMORE_DRIVER_RANGE": silent[0] + "," + silent[-1],
            "PELLMORE_DRIVER_PACKAGE": self.session.windows_path(package),
            "PELLMORE_DRIVER_USER": "operator-7",
            "PELLMORE_DRIVER_PASSWORD": "typed-secret",
        })
        self.assertEqual(self.session.wait_window_exit(RUN_TIMEOUT_SECS), 0, self.log_text())
        self.assertEqual([box["text"] for box in self.session.events("box")],
                         ["Do you want to interrupt transmission?", "Software will reboot!!!"])

        # The new instance logs itself, then the inputs its window shows, and quits.
        self.assertIsNotNone(self.session.wait_event("inputs", START_TIMEOUT_SECS, stop_with_window=False),
                             self.log_text())
        self.assertTrue(self.session.wait_programs_end(START_TIMEOUT_SECS), "the new instance did not end")
        old, restarted = self.session.events("instance")
        self.assertNotEqual(restarted["pid"], old["pid"])
        # The program's own executable by its full path, from the same folder.
        self.assertEqual(restarted["executable"], old["executable"])
        self.assertEqual(restarted["cwd"], old["cwd"])
        arguments = restarted["arguments"]
        self.assertEqual(len(arguments), 3, arguments)
        self.assertEqual(arguments[0].replace("\\", "/").lower(), old["executable"].replace("\\", "/").lower())
        self.assertEqual(arguments[1], "--restore-inputs")

        inputs = self.session.events("inputs")
        self.assertEqual(len(inputs), 1)
        self.assertEqual(inputs[0]["type"], "IP-PDU/MPDU")
        self.assertEqual(inputs[0]["user"], "operator-7")
        self.assertNotEqual(inputs[0]["password"], "typed-secret")
        self.assertEqual(inputs[0]["targets"], silent)
        self.assertEqual(inputs[0]["package"], self.session.windows_path(package))
        # Handed over once: read and gone.
        self.assertFalse(os.path.exists(self.session.linux_path(arguments[2])), arguments[2])


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--linux-build", required=True)
    parser.add_argument("--windres", default="x86_64-w64-mingw32-windres")
    parser.add_argument("--no-display", action="store_true")
    OPTIONS, rest = parser.parse_known_args()
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and not result.testsRun - len(result.skipped) else 0)


if __name__ == "__main__":
    main()
