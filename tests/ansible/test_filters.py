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
            ("a retry with nothing left", {"rc": 2, "stdout": "",
                                           "stderr": "pellmore-batch: nothing to retry: every device of j.csv\n"},
             {"status": 2, "nothing_to_retry": True, "retry": "/runs/j.csv"}),
            ("a check", {"rc": 1, "stdout": "\n".join(json.dumps(e) for e in self.CHECK) + "\n", "stderr": ""},
             {"status": 1, "check": True, "devices": self.CHECK[1:2], "summary": self.CHECK[2]}),
        ]
        for name, result, expected in cases:
            with self.subTest(name):
                retry = "/runs/j.csv" if "retry" in expected else None
                record = pellmore.pellmore_site(result, "north", retry)
                self.assertEqual(record["name"], "north")
                self.assertEqual({key: record.get(key) for key in expected}, expected)

    def test_output_that_is_not_json(self):
        stdout = json.dumps(self.START) + "\n[1/2] 127.0.1.1\n"
        with self.assertRaisesRegex(AnsibleFilterError, "north: line 2 of the output is not JSON"):
            pellmore.pellmore_site({"rc": 1, "stdout": stdout}, "north")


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
