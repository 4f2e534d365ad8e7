#!/usr/bin/env python3
"""The rollout playbook's decisions without a rollout: a site's record from
what pellmore-batch printed, and whether the sites not yet run may start.
Usage: test_filters.py SOURCE_DIR"""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(sys.argv[1], "contrib", "ansible", "filter_plugins"))
import pellmore  # noqa: E402
from ansible.errors import AnsibleFilterError  # noqa: E402

SITES = ["a", "b", "c", "d"]


def ran(status):
    return {"status": status}


def hostvars(records):
    """As Ansible's hostvars: every site, with a record for those that have one."""
    return {name: {"pellmore_site": dict(records[name], name=name)} if name in records else {}
            for name in SITES}


class HoldReasonTest(unittest.TestCase):
    # records by site, sites that count as done, percentage, expected reason ("" goes on)
    CASES = [
        ("canary succeeded", {"a": ran(0)}, [0], 0, ""),
        ("canary failed", {"a": ran(1)}, [0], 100, "the canary site a did not succeed"),
        ("canary not run", {}, [0], 0, "the canary site a was not run"),
        ("canary's status counted as done", {"a": ran(1)}, [0, 1], 0, ""),
        ("canary's task failed", {"a": {"status": None, "error": "copy failed"}}, [0], 0,
         "the canary site a did not succeed"),
        ("one site failed, none allowed", {"a": ran(0), "b": ran(3)}, [0], 0,
         "1 of 2 sites tried failed (b), more than 0%"),
        ("a quarter failed, a quarter allowed",
         {"a": ran(0), "b": ran(1), "c": ran(0), "d": ran(0)}, [0], 25, ""),
        ("half failed, a quarter allowed", {"a": ran(0), "b": ran(1), "c": ran(4), "d": ran(0)}, [0], 25,
         "2 of 4 sites tried failed (b, c), more than 25%"),
        ("a site kept back is not tried", {"a": ran(0), "b": {"held": "earlier reason"}}, [0], 0, ""),
        ("a site whose task failed counts",
         {"a": ran(0), "b": {"status": None, "error": "unreachable"}}, [0], 40,
         "1 of 2 sites tried failed (b), more than 40%"),
    ]

    def test_hold_reason(self):
        for name, records, ok_statuses, percent, expected in self.CASES:
            with self.subTest(name):
                reason = pellmore.pellmore_hold_reason(SITES, hostvars(records), ["a"], ok_statuses, percent)
                self.assertEqual(reason, expected)
                # A check holds no site back: every site is checked.
                self.assertEqual(pellmore.pellmore_hold_reason(SITES, hostvars(records), ["a"], ok_statuses, percent,
                                                               True), "")

    def test_site_statuses_its_own(self):
        """A site's record carries its own statuses that count as done."""
        records = {"a": dict(ran(1), ok_statuses=[0, 1]), "b": ran(1)}
        self.assertEqual(pellmore.pellmore_hold_reason(SITES, hostvars(records), ["a"], [0], 0),
                         "1 of 2 sites tried failed (b), more than 0%")


class SiteRecordTest(unittest.TestCase):
    START = {"event": "start", "journal": "/runs/1.csv", "targets": 2}
    DEVICES = [{"event": "device", "address": "127.0.1.1", "result": "Successful"},
               {"event": "device", "address": "127.0.1.2", "result": "Held"}]
    SUMMARY = {"event": "summary", "exit_status": 3, "held_by": "canary"}
    CHECK = [{"event": "start", "check": True, "targets": 1},
             {"event": "check", "address": "127.0.1.1", "reachable": False},
             {"event": "plan", "reachable": 0, "exit_status": 1}]

    def test_record(self):
        lines = "\n".join(json.dumps(event) for event in [self.START] + self.DEVICES + [self.SUMMARY])
        # registered command result, expected fields of the record
        cases = [
            ("whole run", {"rc": 3, "stdout": lines + "\n", "stderr": "Journal: /runs/1.csv\nheld\n"},
             {"status": 3, "start": self.START, "devices": self.DEVICES, "summary": self.SUMMARY,
              "message": "held"}),
            ("refused before it started", {"rc": 2, "stdout": "", "stderr": "pellmore-batch: no targets\n"},
             {"status": 2, "start": None, "devices": [], "summary": None,
              "message": "pellmore-batch: no targets"}),
            ("program missing", {"rc": 127, "stdout": "", "stderr": "/bin/sh: 1: exec: pellmore-batch: not found\n"},
             {"status": None, "start": None,
              "error": "pellmore-batch could not be started: /bin/sh: 1: exec: pellmore-batch: not found"}),
            ("site host out of reach", {"unreachable": True, "msg": "Failed to connect"},
             {"status": None, "error": "Failed to connect"}),
            ("a retry with nothing left", {"rc": 0, "stdout": "",
                                           "stderr": "pellmore-batch: nothing to retry: every device of j.csv is "
                                                     "\"Successful\" or \"Current\"\n"},
             {"status": 0, "nothing_to_retry": True, "retry": "/runs/j.csv"}),
            ("a retry with nothing left, refused by an earlier version",
             {"rc": 2, "stdout": "", "stderr": "pellmore-batch: nothing to retry: every device of j.csv\n"},
             {"status": 2, "nothing_to_retry": True, "retry": "/runs/j.csv"}),
            # Ansible's check mode: the action ran nothing.
            ("check mode", {"changed": True, "would_run": ["pellmore-batch", "--json"], "msg": "would run"},
             {"status": None, "dry_run": True, "would_run": ["pellmore-batch", "--json"], "copies": []}),
            ("a check", {"rc": 1, "stdout": "\n".join(json.dumps(e) for e in self.CHECK) + "\n", "stderr": ""},
             {"status": 1, "check": True, "devices": self.CHECK[1:2], "summary": self.CHECK[2]}),
        ]
        for name, result, expected in cases:
            with self.subTest(name):
                retry = "/runs/j.csv" if "retry" in expected else None
                record = pellmore.pellmore_site(result, "north", retry)
                self.assertEqual(record["name"], "north")
                self.assertEqual({key: record.get(key) for key in expected}, expected)

    def test_check_mode_names_the_copies(self):
        """A run left out by check mode records the controller's files it would copy."""
        plan = {"package": "/c/pdu.bin", "inventory": "/c/fleet/site.csv", "inventory_packages": ["rack/a.bin"]}
        record = pellmore.pellmore_site({"would_run": ["pellmore-batch"]}, "north", None, plan)
        self.assertEqual(record["copies"], ["/c/pdu.bin", "/c/fleet/site.csv", "/c/fleet/rack/a.bin"])

    def test_output_that_is_not_json(self):
        stdout = json.dumps(self.START) + "\n[1/2] 127.0.1.1\n"
        with self.assertRaisesRegex(AnsibleFilterError, "north: line 2 of the output is not JSON"):
            pellmore.pellmore_site({"rc": 1, "stdout": stdout}, "north")


class ReportTest(unittest.TestCase):
    """The combined report's verdict and site lines."""

    START = {"event": "start", "journal": "/runs/1.csv", "targets": 2, "time": "2026-12-17T01:00:00+00:00",
             "package": {"name": "pdu.bin", "sha256": "ab12"}}

    @staticmethod
    def devices(*results):
        return [{"event": "device", "address": "127.0.1.%d" % number, "result": result}
                for number, result in enumerate(results, 1)]

    def report(self, records, names=("a",), **options):
        return pellmore.pellmore_report(list(names), hostvars(records), ["a"], [0], **options)

    def test_current_devices_count_as_good(self):
        """A device already on the expected version ("Current") is counted
        apart and as good, with or without the run's summary."""
        summary = {"event": "summary", "time": "2026-12-17T01:01:00+00:00",
                   "counts": {"Successful": 1, "Current": 1, "Failure": 0, "IP isn't existence": 0, "Held": 0}}
        counts = "  2 devices: Successful 1, Current 1, Failure 0, IP isn't existence 0, Held 0"
        # the run's record but its status, whether it has its summary
        cases = [("with the summary", summary, "2026-12-17T01:01:00+00:00"),
                 ("cut off before its summary", None, "(no summary)")]
        for name, run_summary, end in cases:
            with self.subTest(name):
                record = {"status": 0, "start": self.START, "summary": run_summary,
                          "devices": self.devices("Successful", "Current"), "journal": "/r/a/1.csv"}
                report = self.report({"a": record})
                self.assertTrue(report["complete"])
                self.assertEqual(report["lines"], [
                    "Rollout complete: 1 of 1 sites upgraded",
                    "a (canary): upgraded, exit status 0 (every device Successful or Current)",
                    "  from 2026-12-17T01:00:00+00:00 to " + end,
                    "  package pdu.bin, sha256 ab12",
                    counts,
                    "  journal /r/a/1.csv",
                    "  127.0.1.1 Successful",
                    "  127.0.1.2 Current"])

    def test_retry_of_current_devices_counts_as_upgraded(self):
        message = "pellmore-batch: nothing to retry: every device of /j.csv is \"Successful\" or \"Current\""
        record = pellmore.pellmore_site({"rc": 0, "stdout": "", "stderr": message + "\n"}, "a", "/j.csv")
        report = self.report({"a": record})
        self.assertTrue(report["complete"])
        self.assertEqual(report["lines"], [
            "Rollout complete: 1 of 1 sites upgraded",
            "a (canary): upgraded, " + message[len("pellmore-batch: "):]])

    def test_earlier_journal_counts_current(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "left.csv")
        with open(path, "w", encoding="utf-8") as file:
            file.write("number,time,address,result,reason\n1,t,10.0.0.1,Current,\n2,t,10.0.0.2,Planned,\n")
        record = {"name": "a", "status": None, "error": "copy failed", "earlier": [path]}
        self.assertEqual(self.report({"a": record})["lines"][1:], [
            "a (canary): failed, copy failed",
            "  earlier run, its journal fetched only now: " + path,
            "  2 devices: Successful 0, Current 1, Failure 0, IP isn't existence 0, Held 0, no outcome 1",
            "  10.0.0.1 Current",
            "  10.0.0.2 no outcome (the run was cut off)"])

    def test_check_mode(self):
        """Check mode: what each site would run and copy, and whether every site would run."""
        would = {"status": None, "dry_run": True, "check": False, "start": None,
                 "would_run": ["pellmore-batch", "--json", "--journal", "/s/my journal.csv"],
                 "copies": ["/c/pdu.bin"], "retry": "/s/fetched/1.csv", "left": ["/s/journals/0.csv"]}
        stopped = {"status": None, "error": "an earlier run of this site is still ending"}
        report = self.report({"a": would, "b": stopped}, names=("a", "b"), dry_run=True)
        self.assertFalse(report["complete"])
        self.assertEqual(report["lines"], [
            "Check mode, nothing changed: 1 of 2 sites would run, 1 cannot",
            "a (canary): would run, nothing changed",
            "  pellmore-batch --json --journal '/s/my journal.csv'",
            "  would copy /c/pdu.bin to the site host",
            "  would retry the devices not done in /s/fetched/1.csv",
            "  would fetch the journal an earlier run left: /s/journals/0.csv",
            "b: cannot run, an earlier run of this site is still ending"])
        self.assertTrue(self.report({"a": would}, dry_run=True)["complete"])


class SettingsTest(unittest.TestCase):
    """Each site's settings, checked before any site starts, and the command
    line of its run."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.package = os.path.join(self.folder.name, "pdu.bin")
        for path in (self.package, os.path.join(self.folder.name, "rack.bin")):
            with open(path, "wb") as file:
                file.write(b"firmware")

    def inventory(self, text):
        path = os.path.join(self.folder.name, "fleet.csv")
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        return path

    def test_errors(self):
        base = {"pellmore_range": ["10.0.0.1", "10.0.0.9"], "pellmore_package": self.package,
                "pellmore_user": "admin", "pellmore_password": "pw"}
        # variables of the site (None: left out), expected messages
        cases = [
            ("every setting there", {}, []),
            ("a range of one address", {"pellmore_range": ["10.0.0.1"]},
             ["s: pellmore_range takes two addresses, [FIRST, LAST]"]),
            ("an unknown type", {"pellmore_type": "pdu"}, ["s: pellmore_type is upgrade-safely or ip-pdu, not pdu"]),
            ("no password anywhere", {"pellmore_password": None},
             ["s: no password: give pellmore_password (kept in Ansible Vault), PELLMORE_PASSWORD or "
              "pellmore_credentials"]),
            ("IP-PDU takes no login", {"pellmore_type": "ip-pdu", "pellmore_user": None, "pellmore_password": None},
             []),
            ("no package", {"pellmore_package": None}, ["s: no package: give pellmore_package"]),
            ("an inventory whose package leaves its folder",
             {"pellmore_range": None, "pellmore_inventory": self.inventory("address,package\n10.0.0.1,../x.bin\n")},
             ["s: the inventory %s names the package ../x.bin outside its folder"
              % os.path.join(self.folder.name, "fleet.csv")]),
            ("options not a list", {"pellmore_options": "--at-once 8"},
             ["s: pellmore_options is a list of further options of pellmore-batch"]),
        ]
        for name, variables, expected in cases:
            with self.subTest(name):
                site = {key: value for key, value in dict(base, **variables).items() if value is not None}
                self.assertEqual(pellmore.pellmore_settings_errors(["s"], {"s": site}), expected)

    def test_argv(self):
        inventory = self.inventory("address;user;package;group\n10.0.0.1;ops;rack.bin;r1\n10.0.0.2;;;r1\n")
        common = {"pellmore_package": self.package, "pellmore_user": "admin", "pellmore_options": ["--at-once", 4]}
        head = ["pellmore-batch", "--json", "--stop-with-parent"]
        package = ["--package", "/w/pdu.bin"]
        # variables, journal to retry, check, expected arguments after the head
        cases = [
            ("a range", {"pellmore_range": ["10.0.0.1", "10.0.0.9"], "pellmore_password": "pw"}, None, False,
             ["--type", "upgrade-safely"] + package + ["--range", "10.0.0.1", "10.0.0.9", "--user", "admin",
              "--password-file", "-", "--journal", "/j.csv", "--at-once", "4"]),
            ("an import, retried", {"pellmore_import": "/srv/a.txt", "pellmore_password": "pw"}, "/old.csv", False,
             ["--type", "upgrade-safely"] + package + ["--retry-failed", "/old.csv", "--user", "admin",
              "--password-file", "-", "--journal", "/j.csv", "--at-once", "4"]),
            ("an inventory with credentials, retried",
             {"pellmore_inventory": inventory, "pellmore_credentials": "admin:pw\nops:pw2\n"}, "/old.csv", False,
             package + ["--inventory", "/w/inventory/fleet.csv", "--retry-failed", "/old.csv", "--user", "admin",
                        "--credentials", "-", "--journal", "/j.csv", "--at-once", "4"]),
            ("IP-PDU, checked", {"pellmore_range": ["10.0.0.1", "10.0.0.9"], "pellmore_type": "ip-pdu"}, None, True,
             ["--type", "ip-pdu"] + package + ["--range", "10.0.0.1", "10.0.0.9", "--check", "--at-once", "4"]),
        ]
        for name, variables, retry, check, expected in cases:
            with self.subTest(name):
                plan = pellmore.pellmore_site_plan("s", {"s": dict(common, **variables)})
                self.assertEqual(pellmore.pellmore_argv(plan, "pellmore-batch", "/w", "/j.csv", retry, check),
                                 head + expected)
        plan = pellmore.pellmore_site_plan("s", {"s": dict(common, pellmore_inventory=inventory)})
        self.assertEqual(plan["inventory_packages"], ["rack.bin"])

    def test_results_folder(self):
        with self.subTest("by default in the current directory"):
            self.assertEqual(pellmore.pellmore_results_folder(["a", "b"], {"a": {}, "b": {}}),
                             os.path.join(os.getcwd(), "pellmore-results"))
        with self.subTest("set for every site"):
            self.assertEqual(pellmore.pellmore_results_folder(
                ["a", "b"], {"a": {"pellmore_results": "/r"}, "b": {"pellmore_results": "/r/"}}), "/r")
        with self.subTest("two folders"):
            with self.assertRaisesRegex(AnsibleFilterError, "pellmore_results names more than one folder"):
                pellmore.pellmore_results_folder(["a", "b"], {"a": {"pellmore_results": "/r"}, "b": {}}, "/s")

    def test_journal_outcome(self):
        """The last line of each target counts; a target only planned has no outcome."""
        path = os.path.join(self.folder.name, "run.csv")
        with open(path, "w", encoding="utf-8") as file:
            file.write("number,time,address,result,reason\n1,t,10.0.0.1,Planned,\n2,t,10.0.0.2,Planned,\n"
                       "3,t,10.0.0.3,Planned,\n1,t,10.0.0.2,Failure,\"silent: no answer, 30 s\"\n"
                       "2,t,10.0.0.2,Successful,\n3,t,10.0.0.3,Held,held: the run was broken off\n")
        self.assertEqual([(t["address"], t["result"], t["reason"]) for t in pellmore.pellmore_journal_outcome(path)],
                         [("10.0.0.1", "Planned", ""), ("10.0.0.2", "Successful", ""),
                          ("10.0.0.3", "Held", "held: the run was broken off")])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
