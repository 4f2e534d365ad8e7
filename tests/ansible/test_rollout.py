#!/usr/bin/env python3
"""The rollout playbook of contrib/ansible, run by ansible-playbook against two
sites on this machine: each site a host of the inventory with a local
connection, its simulated devices on a loopback range of its own. Run through
tools/netns-run, so that the addresses and ports are the test's own.
Usage: test_rollout.py SOURCE_DIR PELLMORE_BATCH PELLMORE_DEVSIM PELLMORE_SIGN"""

import csv
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from datetime import datetime

SOURCE_DIR, BATCH, DEVSIM, SIGN = sys.argv[1:5]
PLAYBOOK = os.path.join(SOURCE_DIR, "contrib", "ansible", "rollout.yml")
USER = "admin"
PASSWORD = "vault-or-env-7q2"
RUN_TIMEOUT_S = 240
# The canary site first; each site's devices on a range of their own.
SITES = {"site-a": ["127.0.1.1", "127.0.1.2", "127.0.1.3"], "site-b": ["127.0.2.1", "127.0.2.2"]}
REFUSED = "Failure (login refused: the device refused the login)"


class DeviceSimulator:
    """pellmore-devsim for some addresses, listening once started; it ends
    when its standard input closes."""

    def __init__(self, addresses, *options):
        self.process = subprocess.Popen(
            [DEVSIM, "--tcp", ",".join(addresses), "--stop-with-stdin", *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        waiting = set(addresses)
        while waiting:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("pellmore-devsim ended: " + "".join(self.lines))
            self.lines.append(line)
            waiting -= {a for a in waiting if line.startswith("pellmore-devsim: TCP on %s:" % a)}

    def stop(self):
        """Everything it printed."""
        self.process.stdin.close()
        with self.process.stdout:
            self.lines.extend(self.process.stdout.readlines())
        self.process.wait(timeout=30)
        return "".join(self.lines)


def journal_outcomes(path):
    """Address and result, with the reason in brackets, of each outcome line of a run journal."""
    with open(path, encoding="utf-8", newline="") as journal:
        rows = list(csv.DictReader(journal))
    return [(row["address"], "%s (%s)" % (row["result"], row["reason"]) if row["reason"] else row["result"])
            for row in rows if row["result"] != "Planned"]


def make_package(folder):
    """A package signed with the development key, or None when the build trusts another key."""
    image = os.path.join(folder, "pdu-fw.img")
    with open(image, "wb") as firmware:
        firmware.write(bytes((i * 7 + i // 251) % 256 for i in range(30000)))
    package = os.path.join(folder, "pdu-fw.bin")
    subprocess.run([SIGN, "--key", os.path.join(SOURCE_DIR, "keys", "dev-signing-key.pem"),
                    "--trailer", "&PDU&test&", "--output", package, image], check=True)
    if subprocess.run([SIGN, "--verify", package], stdout=subprocess.DEVNULL).returncode != 0:
        return None
    return package


class RolloutTest(unittest.TestCase):
    package = None  # set before the tests run

    @classmethod
    def setUpClass(cls):
        with open(cls.package, "rb") as package:
            cls.sha256 = hashlib.sha256(package.read()).hexdigest()

    def make_folder(self):
        """A folder of the case's own, for Ansible, the sites and the results."""
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = lambda *parts: os.path.join(self.dir.name, *parts)
        for folder in ("home", "site-tmp", "ansible-local", "ansible-remote"):
            os.mkdir(self.path(folder))
        self.write_inventory()

    def write_inventory(self):
        sites = {name: {"pellmore_range": [devices[0], devices[-1]]} for name, devices in SITES.items()}
        inventory = {"all": {
            "vars": {"ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                     "pellmore_batch": BATCH, "pellmore_package": self.package, "pellmore_user": USER,
                     "pellmore_options": ["--pause-ms", 0], "pellmore_results": self.path("results")},
            "children": {"pellmore_sites": {"hosts": sites},
                         "pellmore_canary": {"hosts": {"site-a": None}}}}}
        # JSON is YAML too.
        with open(self.path("inventory.yml"), "w", encoding="utf-8") as file:
            json.dump(inventory, file)

    def environment(self):
        """Everything Ansible and pellmore-batch write goes to the test's folder."""
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("ANSIBLE_") and key != "PELLMORE_PASSWORD"}
        environment.update({
            "HOME": self.path("home"), "TMPDIR": self.path("site-tmp"),
            "XDG_DATA_HOME": self.path("site-data"), "ANSIBLE_LOCAL_TEMP": self.path("ansible-local"),
            "ANSIBLE_REMOTE_TEMP": self.path("ansible-remote"), "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0", "ANSIBLE_PIPELINING": "1", "LC_ALL": "C.UTF-8"})
        return environment

    def vaulted_password(self, environment):
        """ansible-playbook arguments that give the password from an encrypted vars file."""
        vault_password = self.path("vault-password")
        with open(vault_password, "w", encoding="utf-8") as file:
            file.write("unlocks-the-vault\n")
        secrets = self.path("secrets.yml")
        with open(secrets, "w", encoding="utf-8") as file:
            file.write("pellmore_password: %s\n" % PASSWORD)
        subprocess.run(["ansible-vault", "encrypt", "--vault-password-file", vault_password, secrets],
                       env=environment, check=True, capture_output=True, cwd=self.dir.name)
        with open(secrets, encoding="utf-8") as file:
            self.assertNotIn(PASSWORD, file.read())
        return ["--vault-password-file", vault_password, "-e", "@" + secrets]

    def run_playbook(self, credentials):
        environment = self.environment()
        arguments = []
        if credentials == "vault":
            arguments = self.vaulted_password(environment)
        else:
            environment["PELLMORE_PASSWORD"] = PASSWORD
        # -v prints every task's result, the command's arguments among them.
        command = ["ansible-playbook", "-v", "-i", self.path("inventory.yml"), PLAYBOOK, *arguments]
        return subprocess.run(command, env=environment, cwd=self.dir.name, capture_output=True, text=True,
                              timeout=RUN_TIMEOUT_S)

    def expected_report(self, results, site_statuses, held):
        """The report's lines as patterns; times and journal names are the run's own."""
        any_time = r"\d{4}-\d\d-\d\dT\S+"
        upgraded = sum(status == 0 for status in site_statuses.values())
        if held:
            lines = ["Rollout stopped: %s; %d of %d sites upgraded, %d failed, %d not run" % (
                held, upgraded, len(SITES), len(site_statuses) - upgraded, len(SITES) - len(site_statuses))]
        else:
            lines = ["Rollout complete: %d of %d sites upgraded" % (upgraded, len(SITES))]
        patterns = [re.escape(line) for line in lines]
        for site, devices in SITES.items():
            title = site + (" (canary)" if site == "site-a" else "")
            if site not in site_statuses:
                patterns.append(re.escape("%s: not run, %s" % (title, held)))
                continue
            failed = [address for address in devices if results[address] != "Successful"]
            status = site_statuses[site]
            meaning = "every device Successful" if status == 0 else "some device failed or did not answer"
            patterns += [re.escape("%s: %s, exit status %d (%s)" % (
                             title, "upgraded" if status == 0 else "failed", status, meaning)),
                         "  from %s to %s" % (any_time, any_time),
                         re.escape("  package pdu-fw.bin, sha256 " + self.sha256),
                         re.escape("  %d devices: Successful %d, Failure %d, IP isn't existence 0, Held 0"
                                   % (len(devices), len(devices) - len(failed), len(failed))),
                         re.escape("  journal %s/" % self.path("results", site)) + r"\d{8}-\d{6}(-\d+)?\.csv"]
            patterns += [re.escape("  %s %s" % (address, results[address])) for address in devices]
        return patterns

    CASES = [
        # The canary site has a device that refuses the login: the other site is never touched.
        {"name": "canary site fails", "refusing": ["127.0.1.2"], "credentials": "environment",
         "status": 2, "site_statuses": {"site-a": 1}, "held": "the canary site site-a did not succeed"},
        {"name": "clean rollout", "refusing": [], "credentials": "vault",
         "status": 0, "site_statuses": {"site-a": 0, "site-b": 0}, "held": None},
    ]

    def test_rollout(self):
        for case in self.CASES:
            with self.subTest(case["name"]):
                self.make_folder()
                self.check_rollout(case)

    def check_rollout(self, case):
        simulators = {site: [] for site in SITES}
        try:
            for site, devices in SITES.items():
                good = [address for address in devices if address not in case["refusing"]]
                bad = [address for address in devices if address in case["refusing"]]
                simulators[site].append(DeviceSimulator(good, "--user", USER, "--password", PASSWORD))
                if bad:
                    simulators[site].append(DeviceSimulator(bad, "--fault", "login-refused"))
            run = self.run_playbook(case["credentials"])
        finally:
            printed = {site: "".join(s.stop() for s in started) for site, started in simulators.items()}
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, case["status"], output)

        results = {address: REFUSED if address in case["refusing"] else "Successful"
                   for devices in SITES.values() for address in devices}
        with open(self.path("results", "report.txt"), encoding="utf-8") as file:
            report = file.read().splitlines()
        patterns = self.expected_report(results, case["site_statuses"], case["held"])
        self.assertEqual(len(report), len(patterns), "\n".join(report))
        for line, pattern in zip(report, patterns):
            self.assertRegex(line, "^" + pattern + "$")
        # The report is printed too, one quoted line each.
        for line in report:
            self.assertIn(json.dumps(line), run.stdout)

        for site, devices in SITES.items():
            if site not in case["site_statuses"]:
                self.assertNotIn("connected", printed[site])
                self.assertFalse(os.path.exists(self.path("results", site)))
                continue
            for address in devices:
                expected = "login refused" if address in case["refusing"] else "upgraded"
                self.assertRegex(printed[site], re.escape(address) + r": .*" + expected)
            journals = glob.glob(self.path("results", site, "*.csv"))
            self.assertEqual(len(journals), 1)
            self.assertEqual(journal_outcomes(journals[0]),
                             [(address, results[address]) for address in devices])
        if len(case["site_statuses"]) == len(SITES):
            # The canary site had ended before the other one started.
            times = [[datetime.fromisoformat(time) for time in pair]
                     for pair in re.findall(r"^  from (\S+) to (\S+)$", "\n".join(report), re.M)]
            self.assertLessEqual(times[0][1], times[1][0])

        # The password went to no argument and no output, and the folder of its file is gone.
        self.assertNotIn(PASSWORD, output)
        site_tmp = re.escape(self.path("site-tmp"))
        work_folders = set(re.findall('"path": "%s/(pellmore-[^"/]+)"' % site_tmp, output))
        self.assertEqual(len(work_folders), len(case["site_statuses"]))
        self.assertEqual(os.listdir(self.path("site-tmp")), [])


def main():
    if shutil.which("ansible-playbook") is None:
        print("ansible-playbook is missing: install ansible-core (sh tools/setup.sh test)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        RolloutTest.package = make_package(folder)
        if RolloutTest.package is None:
            print("skipped: the build trusts another key than the development one")
            return 77
        result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
