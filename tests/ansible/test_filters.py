#!/usr/bin/env python3
"""The rollout playbook's decisions without a rollout: a site's record from
what pellmore-batch printed, and whether the sites not yet run may start.
Usage: test_filters.py SOURCE_DIR"""

import json
import os
import sys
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


class SiteRecordTest(unittest.TestCase):
    START = {"event": "start", "journal": "/runs/1.csv", "targets": 2}
    DEVICES = [{"event": "device", "address": "127.0.1.1", "result": "Successful"},
               {"event": "device", "address": "127.0.1.2", "result": "Held"}]
    SUMMARY = {"event": "summary", "exit_status": 3, "held_by": "canary"}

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
            ("program missing", {"rc": 2, "stdout": "", "stderr": "", "msg": "[Errno 2] No such file"},
             {"status": None, "start": None, "error": "[Errno 2] No such file"}),
        ]
        for name, result, expected in cases:
            with self.subTest(name):
                record = pellmore.pellmore_site(result, "north")
                self.assertEqual(record["name"], "north")
                self.assertEqual({key: record.get(key) for key in expected}, expected)

    def test_output_that_is_not_json(self):
        stdout = json.dumps(self.START) + "\n[1/2] 127.0.1.1\n"
        with self.assertRaisesRegex(AnsibleFilterError, "north: line 2 of the output is not JSON"):
            pellmore.pellmore_site({"rc": 1, "stdout": stdout}, "north")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
