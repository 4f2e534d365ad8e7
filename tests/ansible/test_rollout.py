#!/usr/bin/env python3
"""The rollout playbook of contrib/ansible, run by ansible-playbook against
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
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from datetime import datetime

SOURCE_DIR, BATCH, DEVSIM, SIGN = sys.argv[1:5]
PLAYBOOK = os.path.join(SOURCE_DIR, "contrib", "ansible", "rollout.yml")
USER = "admin"
PASSWORD = "vault-or-env-7q2"
RUN_TIMEOUT_S = 240
# How long a simulator, a playbook broken off or its site's run may take to
# reach the state a test waits for.
WAIT_S = 60
# The canary site first; each site's devices on a range of their own.
SITES = {"site-a": ["127.0.1.1", "127.0.1.2", "127.0.1.3"], "site-b": ["127.0.2.1", "127.0.2.2"]}
REFUSED = "Failure (login refused: the device refused the login)"
BROKEN_OFF = "Held (held: the run was broken off)"


class DeviceSimulator:
    """pellmore-devsim for some addresses, listening once started, every line
    with its time; it ends when its standard input closes."""

    def __init__(self, addresses, *options):
        self.process = subprocess.Popen(
            [DEVSIM, "--tcp", ",".join(addresses), "--stop-with-stdin", "--timestamps", *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        for address in addresses:
            if not self.wait_for(r"pellmore-devsim: TCP on %s:" % re.escape(address)):
                self.stop()
                raise RuntimeError("pellmore-devsim did not start: " + "".join(self.lines))

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_for(self, pattern, timeout=WAIT_S):
        """Whether a line matching pattern came within timeout seconds."""
        with self.changed:
            return self.changed.wait_for(
                lambda: self.ended or any(re.search(pattern, line) for line in self.lines), timeout) and any(
                    re.search(pattern, line) for line in self.lines)

    def sessions(self):
        """The time (ms since the epoch) each device's sessions began, by address."""
        started = {}
        with self.changed:
            for line in self.lines:
                match = re.match(r"@(\d+) pellmore-devsim: (\S+) connected", line)
                if match:
                    started.setdefault(match.group(2), []).append(int(match.group(1)))
        return started

    def stop(self):
        """Everything it printed."""
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.reader.join(timeout=30)
        self.process.stdout.close()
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


def running_with(text):
    """The processes whose command line holds text."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as file:
                if text.encode() in file.read().replace(b"\0", b" "):
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def wait_until(condition, timeout=WAIT_S):
    """Whether condition() came true within timeout seconds, asked every 50 ms."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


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
        for folder in ("home", "site-tmp", "ansible-local", "ansible-remote", "work"):
            os.mkdir(self.path(folder))

    def site_folder(self, site, *parts):
        """The site's folder on its host, by default below the home folder."""
        return self.path("home", "pellmore-rollout", site, *parts)

    def write_inventory(self, sites=None, site_vars=None, group_vars=None, canary="site-a"):
        """An inventory of the sites (by default SITES by range), each with
        further variables of its own; group_vars go to the group pellmore_sites."""
        sites = SITES if sites is None else sites
        hosts = {name: {"pellmore_range": [devices[0], devices[-1]]} for name, devices in sites.items()}
        for name, variables in (site_vars or {}).items():
            hosts[name].update(variables)
            hosts[name] = {key: value for key, value in hosts[name].items() if value is not None}
        inventory = {"all": {
            "vars": {"ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                     "pellmore_batch": BATCH, "pellmore_package": self.package, "pellmore_user": USER,
                     "pellmore_options": ["--pause-ms", 0]},
            "children": {"pellmore_sites": {"hosts": hosts, "vars": group_vars or {}},
                         "pellmore_canary": {"hosts": {canary: None} if canary else {}}}}}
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
            "ANSIBLE_RETRY_FILES_ENABLED": "0", "LC_ALL": "C.UTF-8"})
        return environment

    def vault(self, environment, secrets):
        """ansible-playbook arguments that give the variables from an encrypted vars file."""
        vault_password = self.path("vault-password")
        with open(vault_password, "w", encoding="utf-8") as file:
            file.write("unlocks-the-vault\n")
        path = self.path("secrets.yml")
        with open(path, "w", encoding="utf-8") as file:
            json.dump(secrets, file)
        subprocess.run(["ansible-vault", "encrypt", "--vault-password-file", vault_password, path],
                       env=environment, check=True, capture_output=True, cwd=self.dir.name)
        with open(path, encoding="utf-8") as file:
            self.assertNotIn(PASSWORD, file.read())
        return ["--vault-password-file", vault_password, "-e", "@" + path]

    def playbook_command(self, credentials="environment", arguments=()):
        """The command and environment of a run of the playbook; credentials
        is "environment", "vault" or a dict of vaulted variables."""
        environment = self.environment()
        vaulted = []
        if credentials == "environment":
            environment["PELLMORE_PASSWORD"] = PASSWORD
        else:
            vaulted = self.vault(environment, {"pellmore_password": PASSWORD} if credentials == "vault"
                                 else credentials)
        # -v prints every task's result.
        command = ["ansible-playbook", "-v", "-i", self.path("inventory.yml"), PLAYBOOK, *vaulted, *arguments]
        return command, environment

    def run_playbook(self, credentials="environment", arguments=()):
        command, environment = self.playbook_command(credentials, arguments)
        # The current directory is the test's own: the default results folder goes there.
        return subprocess.run(command, env=environment, cwd=self.path("work"), capture_output=True, text=True,
                              timeout=RUN_TIMEOUT_S)

    def assert_no_secret_on_disk(self, *secrets):
        """No file anywhere in the test's folder (the sites, Ansible's temporary
        folders, the results) holds a secret."""
        for folder, _, files in os.walk(self.dir.name):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as file:
                    content = file.read()
                for secret in secrets:
                    self.assertNotIn(secret.encode(), content, path)

    def assert_sites_tidy(self, sites_run):
        """Each site run keeps its journal among the fetched ones and no work folder."""
        for site in sites_run:
            self.assertEqual(len(glob.glob(self.site_folder(site, "journals", "fetched", "*.csv"))), 1)
            self.assertEqual(glob.glob(self.site_folder(site, "journals", "*.csv")), [])
            self.assertFalse(os.path.exists(self.site_folder(site, "work")))

    def expected_report(self, results, site_statuses, held, results_folder):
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
            meaning = "every device Successful or Current" if status == 0 else "some device failed or did not answer"
            patterns += [re.escape("%s: %s, exit status %d (%s)" % (
                             title, "upgraded" if status == 0 else "failed", status, meaning)),
                         "  from %s to %s" % (any_time, any_time),
                         re.escape("  package pdu-fw.bin, sha256 " + self.sha256),
                         re.escape("  %d devices: Successful %d, Current 0, Failure %d, IP isn't existence 0, Held 0"
                                   % (len(devices), len(devices) - len(failed), len(failed))),
                         re.escape("  journal %s/" % os.path.join(results_folder, site)) + r"\d{8}-\d{6}\.csv"]
            patterns += [re.escape("  %s %s" % (address, results[address])) for address in devices]
        return patterns

    def assert_report(self, path, patterns, stdout):
        with open(path, encoding="utf-8") as file:
            report = file.read().splitlines()
        self.assertEqual(len(report), len(patterns), "\n".join(report))
        for line, pattern in zip(report, patterns):
            self.assertRegex(line, "^" + pattern + "$")
        # The report is printed too, one quoted line each.
        for line in report:
            self.assertIn(json.dumps(line), stdout)
        return report

    CASES = [
        # The canary site has a device that refuses the login: the other site
        # is never touched. No pellmore_results: the current directory's
        # pellmore-results/ holds everything.
        {"name": "canary site fails", "refusing": ["127.0.1.2"], "credentials": "environment",
         "status": 2, "site_statuses": {"site-a": 1}, "held": "the canary site site-a did not succeed",
         "results": None},
        # pellmore_results in the sites' group variables: the journals and the
        # report both go there.
        {"name": "clean rollout", "refusing": [], "credentials": "vault",
         "status": 0, "site_statuses": {"site-a": 0, "site-b": 0}, "held": None, "results": "sites-results"},
    ]

    def test_rollout(self):
        for case in self.CASES:
            with self.subTest(case["name"]):
                self.make_folder()
                self.check_rollout(case)

    def check_rollout(self, case):
        group_vars = {"pellmore_results": self.path(case["results"])} if case["results"] else {}
        self.write_inventory(group_vars=group_vars)
        results_folder = self.path(case["results"] or os.path.join("work", "pellmore-results"))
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
        report = self.assert_report(os.path.join(results_folder, "report.txt"),
                                    self.expected_report(results, case["site_statuses"], case["held"],
                                                         results_folder), run.stdout)
        self.assertFalse(os.path.exists(os.path.join(SOURCE_DIR, "contrib", "ansible", "results")))

        for site, devices in SITES.items():
            if site not in case["site_statuses"]:
                self.assertNotIn("connected", printed[site])
                self.assertFalse(os.path.exists(os.path.join(results_folder, site)))
                continue
            for address in devices:
                expected = "login refused" if address in case["refusing"] else "upgraded"
                self.assertRegex(printed[site], re.escape(address) + r": .*" + expected)
            journals = glob.glob(os.path.join(results_folder, site, "*.csv"))
            self.assertEqual(len(journals), 1)
            self.assertEqual(journal_outcomes(journals[0]),
                             [(address, results[address]) for address in devices])
        if len(case["site_statuses"]) == len(SITES):
            # The canary site had ended before the other one started.
            times = [[datetime.fromisoformat(time) for time in pair]
                     for pair in re.findall(r"^  from (\S+) to (\S+)$", "\n".join(report), re.M)]
            self.assertLessEqual(times[0][1], times[1][0])

        # The password went to no argument, no output and no file.
        self.assertNotIn(PASSWORD, output)
        self.assert_no_secret_on_disk(PASSWORD)
        self.assert_sites_tidy(case["site_statuses"])

    INTERRUPTIONS = [
        # The signal does not reach the site: as when the controller's
        # connection drops, pellmore-batch learns it from its caller.
        ("the controller alone", os.kill),
        # Ctrl-C on the controller's terminal: the process group, pellmore-batch
        # of a local connection with it; its caller going away adds nothing.
        ("Ctrl-C, the process group", os.killpg),
    ]

    def test_interrupted_then_retried(self):
        for name, send in self.INTERRUPTIONS:
            with self.subTest(name):
                self.make_folder()
                self.check_interrupted_then_retried(send)

    def check_interrupted_then_retried(self, send):
        """A rollout broken off during a site's run: no further device starts,
        the one in flight finishes, the journal stays on the site complete and
        without the password. The next run, with pellmore_retry, fetches it,
        reports on it and upgrades only the devices it did not."""
        site = {"site-a": SITES["site-a"]}
        devices = SITES["site-a"]
        self.write_inventory(sites=site, group_vars={"pellmore_results": self.path("results")})
        # Every reply late: a device takes some seconds.
        slow = DeviceSimulator(devices, "--user", USER, "--password", PASSWORD, "--fault", "slow:300")
        try:
            command, environment = self.playbook_command("vault")
            with open(self.path("playbook.out"), "w", encoding="utf-8") as out:
                playbook = subprocess.Popen(command, env=environment, cwd=self.path("work"), stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
            try:
                self.assertTrue(slow.wait_for(r"pellmore-devsim: 127\.0\.1\.1 connected"))
                interrupted_ms = time.time() * 1000
                send(playbook.pid, signal.SIGINT)
                playbook.wait(timeout=WAIT_S)
            finally:
                if playbook.poll() is None:
                    os.killpg(playbook.pid, signal.SIGKILL)
                    playbook.wait()
            # The site's run ends by itself once the device in flight is done.
            journals = self.site_folder("site-a", "journals")
            self.assertTrue(wait_until(lambda: not running_with("--journal " + journals)))
        finally:
            printed = slow.stop()
        sessions = slow.sessions()
        self.assertEqual(list(sessions), ["127.0.1.1"], printed)
        self.assertLess(max(sessions["127.0.1.1"]), interrupted_ms)
        self.assertRegex(printed, r"127\.0\.1\.1: .*upgraded")
        left = glob.glob(os.path.join(journals, "*.csv"))
        self.assertEqual(len(left), 1)
        self.assertEqual(journal_outcomes(left[0]),
                         [("127.0.1.1", "Successful"), ("127.0.1.2", BROKEN_OFF), ("127.0.1.3", BROKEN_OFF)])
        self.assertFalse(os.path.exists(self.path("results", "report.txt")))
        self.assert_no_secret_on_disk(PASSWORD)

        simulator = DeviceSimulator(devices, "--user", USER, "--password", PASSWORD)
        try:
            run = self.run_playbook("vault", ["-e", "pellmore_retry=true"])
        finally:
            printed = simulator.stop()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(sorted(simulator.sessions()), ["127.0.1.2", "127.0.1.3"])
        earlier = os.path.join(self.path("results", "site-a"), os.path.basename(left[0]))
        retried = self.site_folder("site-a", "journals", "fetched", os.path.basename(left[0]))
        any_time = r"\d{4}-\d\d-\d\dT\S+"
        self.assert_report(self.path("results", "report.txt"), [
            re.escape("Rollout complete: 1 of 1 sites upgraded"),
            re.escape("site-a (canary): upgraded, exit status 0 (every device Successful or Current)"),
            re.escape("  retried the devices not done in " + retried),
            "  from %s to %s" % (any_time, any_time),
            re.escape("  package pdu-fw.bin, sha256 " + self.sha256),
            re.escape("  2 devices: Successful 2, Current 0, Failure 0, IP isn't existence 0, Held 0"),
            re.escape("  journal %s/" % self.path("results", "site-a")) + r"\d{8}-\d{6}\.csv",
            re.escape("  127.0.1.2 Successful"),
            re.escape("  127.0.1.3 Successful"),
            re.escape("  earlier run, its journal fetched only now: " + earlier),
            re.escape("  3 devices: Successful 1, Current 0, Failure 0, IP isn't existence 0, Held 2"),
            re.escape("  127.0.1.1 Successful"),
            re.escape("  127.0.1.2 " + BROKEN_OFF),
            re.escape("  127.0.1.3 " + BROKEN_OFF),
        ], run.stdout)
        self.assertEqual(len(glob.glob(self.site_folder("site-a", "journals", "fetched", "*.csv"))), 2)
        self.assertEqual(glob.glob(os.path.join(journals, "*.csv")), [])
        self.assert_no_secret_on_disk(PASSWORD)

    def test_site_still_ending_is_not_started_again(self):
        """A run of the site that has not ended yet (here a stand-in whose
        command line names the site's journals) keeps the site from starting."""
        self.make_folder()
        self.write_inventory(group_vars={"pellmore_results": self.path("results")})
        journal = self.site_folder("site-a", "journals", "20261216-101500.csv")
        stand_in = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()", "--journal", journal],
                                    stdin=subprocess.PIPE)
        try:
            run = self.run_playbook()
        finally:
            stand_in.stdin.close()
            stand_in.wait(timeout=WAIT_S)
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        with open(self.path("results", "report.txt"), encoding="utf-8") as file:
            report = file.read()
        self.assertIn("site-a (canary): failed, an earlier run of this site is still ending (pellmore-batch, "
                      "process %d): run the playbook again once it has ended\n" % stand_in.pid, report)
        self.assertIn("site-b: not run, the canary site site-a did not succeed\n", report)

    def test_fleet_with_credentials_from_the_vault(self):
        """A site runs an inventory of its own (types, groups, packages), its
        logins from pellmore_credentials in the vault through --credentials -;
        the other site a range with one of those logins."""
        self.make_folder()
        folder = self.path("fleet")
        os.mkdir(folder)
        shutil.copy(self.package, os.path.join(folder, "rack-fw.bin"))
        with open(os.path.join(folder, "site-a.csv"), "w", encoding="utf-8") as file:
            file.write("address;type;user;package;group\n"
                       "127.0.1.1;upgrade-safely;admin;rack-fw.bin;rack-1\n"
                       "127.0.1.2;upgrade-safely;ops;rack-fw.bin;rack-1\n"
                       "# the B feed of rack 2 follows its A feed\n"
                       "127.0.1.3;upgrade-safely;ops;;rack-2\n")
        self.write_inventory(site_vars={"site-a": {"pellmore_range": None,
                                                   "pellmore_inventory": os.path.join(folder, "site-a.csv")}},
                             group_vars={"pellmore_results": self.path("results"),
                                         "pellmore_options": ["--pause-ms", 0, "--at-once", 2]})
        ops_password = "second-login-5k"
        credentials = "# logins\nadmin:%s\nops:%s\n" % (PASSWORD, ops_password)
        simulators = [DeviceSimulator(["127.0.1.1", "127.0.2.1", "127.0.2.2"], "--user", USER, "--password", PASSWORD),
                      DeviceSimulator(["127.0.1.2", "127.0.1.3"], "--user", "ops", "--password", ops_password)]
        try:
            run = self.run_playbook({"pellmore_credentials": credentials})
        finally:
            printed = "".join(simulator.stop() for simulator in simulators)
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, 0, output)
        for devices in SITES.values():
            for address in devices:
                self.assertRegex(printed, re.escape(address) + r": .*upgraded")
        with open(glob.glob(self.path("results", "site-a", "*.csv"))[0], encoding="utf-8", newline="") as file:
            rows = [row for row in csv.DictReader(file) if row["result"] != "Planned"]
        self.assertEqual(sorted((row["address"], row["result"], row["group"], row["package"]) for row in rows),
                         [("127.0.1.1", "Successful", "rack-1", "rack-fw.bin"),
                          ("127.0.1.2", "Successful", "rack-1", "rack-fw.bin"),
                          ("127.0.1.3", "Successful", "rack-2", "pdu-fw.bin")])
        # Never more than one device of a group at once: rack-1's second device
        # started after its first had ended.
        ended = {row["address"]: datetime.fromisoformat(row["time"]) for row in rows}
        started = simulators[1].sessions()["127.0.1.2"][0] / 1000
        self.assertGreaterEqual(started, ended["127.0.1.1"].timestamp() - 1)
        self.assertNotIn(ops_password, output)
        self.assert_no_secret_on_disk(PASSWORD, ops_password)
        self.assert_sites_tidy(SITES)

    def test_check_reports_reachability_of_every_site(self):
        """-e pellmore_check=true runs pellmore-batch --check at every site,
        the canary's outcome holding none back, and writes one report of
        which targets can be reached; nothing is sent, no journal kept."""
        self.make_folder()
        self.write_inventory(group_vars={"pellmore_results": self.path("results")})
        # 127.0.2.2 answers ping but has no device behind its port.
        simulators = [DeviceSimulator(SITES["site-a"]), DeviceSimulator(["127.0.2.1"])]
        try:
            run = self.run_playbook(arguments=["-e", "pellmore_check=true"])
        finally:
            printed = "".join(simulator.stop() for simulator in simulators)
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertNotIn("upgraded", printed)
        target = r"  127\.0\.%d\.%d reachable"
        self.assert_report(self.path("results", "check.txt"), [
            re.escape("Check incomplete: 1 of 2 sites fully reachable, 4 of 5 targets reachable"),
            re.escape("site-a (canary): reachable, exit status 0 (every target reachable)"),
            re.escape("  package pdu-fw.bin, sha256 " + self.sha256),
            r"  3 of 3 targets reachable, the run would take about \d+ s",
            target % (1, 1), target % (1, 2), target % (1, 3),
            re.escape("site-b: not all reachable, exit status 1 (some target unreachable, or a version unread)"),
            re.escape("  package pdu-fw.bin, sha256 " + self.sha256),
            r"  1 of 2 targets reachable, the run would take about \d+ s",
            target % (2, 1),
            r"  127\.0\.2\.2 unreachable \(connection refused.*\)",
        ], run.stdout)
        self.assertFalse(os.path.exists(self.path("results", "report.txt")))
        for site in SITES:
            self.assertEqual(glob.glob(self.site_folder(site, "journals", "**", "*.csv"), recursive=True), [])
            self.assertFalse(os.path.exists(self.site_folder(site, "work")))

    # Ansible's own: its temporary folders and the cache it keeps in any home.
    ANSIBLE_OWN = ("ansible-local", "ansible-remote", os.path.join("home", ".ansible"))

    def tree(self):
        """Every file and folder of the test's folder but Ansible's own, with
        each file's size and time."""
        found = {}
        for folder, folders, files in os.walk(self.dir.name):
            for name in folders + files:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, self.dir.name)
                if any(relative == own or relative.startswith(own + os.sep) for own in self.ANSIBLE_OWN):
                    continue
                status = os.lstat(path)
                found[relative] = None if name in folders else (status.st_size, status.st_mtime_ns)
        return found

    def printed_report(self, stdout):
        """The report's lines as the task "Report" printed them, one quoted line each (-v)."""
        printed = stdout[stdout.index("TASK [Report]"):]
        return [json.loads(line.strip().rstrip(",")) for line in printed.splitlines()
                if line.startswith("        \"")]

    def test_check_mode_changes_nothing(self):
        """ansible-playbook --check makes no folder, copies, fetches and moves
        nothing and runs no pellmore-batch: not a file of the test's folder
        changes, no device hears from it, and the report printed says what
        each site's run would do. site-a retries after a run broken off (one
        journal fetched, a later one left on the site), site-b never ran."""
        self.make_folder()
        self.write_inventory(site_vars={"site-a": {"pellmore_retry": True}},
                             group_vars={"pellmore_results": self.path("results")})
        journals = self.site_folder("site-a", "journals")
        for path in (os.path.join(journals, "fetched", "20261216-100000.csv"),
                     os.path.join(journals, "20261216-110000.csv")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write("number,time,address,result,reason\n1,2026-12-16T10:00:00+00:00,127.0.1.1,Failure,\n")
        before = self.tree()
        simulator = DeviceSimulator([address for devices in SITES.values() for address in devices],
                                    "--user", USER, "--password", PASSWORD)
        try:
            run = self.run_playbook(arguments=["--check"])
        finally:
            printed = simulator.stop()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("connected", printed)
        self.assertEqual(self.tree(), before)
        self.assertFalse(os.path.exists(self.site_folder("site-b")))

        def command(site, targets):
            folder = self.site_folder(site)
            return (re.escape("  %s --json --stop-with-parent --type upgrade-safely --package %s/work/pdu-fw.bin %s "
                              "--user admin --password-file - --journal %s/journals/" % (BATCH, folder, targets, folder))
                    + r"\d{8}-\d{6}\.csv --pause-ms 0")
        copy = re.escape("  would copy %s to the site host" % self.package)
        patterns = [
            re.escape("Check mode, nothing changed: 2 of 2 sites would run"),
            re.escape("site-a (canary): would run, nothing changed"),
            command("site-a", "--retry-failed %s/fetched/20261216-110000.csv" % journals),
            copy,
            re.escape("  would retry the devices not done in %s/fetched/20261216-110000.csv" % journals),
            re.escape("  would fetch the journal an earlier run left: %s/20261216-110000.csv" % journals),
            re.escape("site-b: would run, nothing changed"),
            command("site-b", "--range 127.0.2.1 127.0.2.2"),
            copy]
        report = self.printed_report(run.stdout)
        self.assertEqual(len(report), len(patterns), "\n".join(report))
        for line, pattern in zip(report, patterns):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertNotIn(PASSWORD, run.stdout + run.stderr)

    SETTINGS = [
        # name, variables of site-b, further arguments, what the message says
        ("range and import", {"pellmore_import": "/srv/site-b.txt"}, [],
         "site-b: pellmore_range and pellmore_import both name the targets: give one of them"),
        ("no targets", {"pellmore_range": None}, [],
         "site-b: no targets: give pellmore_range, pellmore_import or pellmore_inventory"),
        ("no targets, checked", {"pellmore_range": None}, ["--check"],
         "site-b: no targets: give pellmore_range, pellmore_import or pellmore_inventory"),
        ("no user", {"pellmore_user": ""}, [], "site-b: an \\\"UPGRADE SAFELY\\\" site needs pellmore_user"),
        ("a results folder of its own", {"pellmore_results": "elsewhere"}, [],
         "pellmore_results names more than one folder"),
        ("a package that is not there", {"pellmore_package": "/nonexistent/pdu.bin"}, [],
         "site-b: the package /nonexistent/pdu.bin is not a file on the controller"),
    ]

    def test_settings_checked_before_any_site(self):
        """Settings a site cannot run with fail the playbook before the first
        site starts, with a message that names the site."""
        for name, variables, arguments, message in self.SETTINGS:
            with self.subTest(name):
                self.make_folder()
                self.write_inventory(site_vars={"site-b": variables},
                                     group_vars={"pellmore_results": self.path("results")})
                run = self.run_playbook(arguments=arguments)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn(message, run.stdout)
                self.assertNotIn("Traceback", run.stdout + run.stderr)
                self.assertFalse(os.path.exists(self.site_folder("site-a")))
                self.assertFalse(os.path.exists(self.path("results")))


def main():
    if shutil.which("ansible-playbook") is None:
        print("ansible-playbook is missing: install ansible-core (sh tools/setup.sh test)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        RolloutTest.package = make_package(folder)
        if RolloutTest.package is None:
            print("skipped: the build trusts another key than the development one")
            return 77
        result = unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
