"""Filters of the rollout playbook: a site's record from the output of
`pellmore-batch --json`, whether the sites not yet run may start, and the
combined report of every site.

A site's record (the fact pellmore_site) is one of
- a run: name, status (pellmore-batch's exit status), start, devices and
  summary (its JSON events; start and summary None when the run did not get
  that far), message (the last line of its standard error), journal (the
  copy on the controller, once fetched), error (a task of the site failed);
- a site kept back: name and held (why);
- a site whose tasks failed before pellmore-batch ran (a host out of reach,
  a package that cannot be copied): name, status None and error."""

import json

from ansible.errors import AnsibleFilterError

STATUS_MEANINGS = {
    0: "every device Successful",
    1: "some device failed or did not answer",
    2: "bad input, nothing sent",
    3: "held",
    4: "the journal or the export could not be written",
}
RESULTS = ("Successful", "Failure", "IP isn't existence", "Held")


def pellmore_site(result, name):
    """The record of a site's run from the registered result of the command."""
    record = {"name": name, "status": result.get("rc"), "start": None, "devices": [], "summary": None}
    for number, line in enumerate(result.get("stdout", "").splitlines(), 1):
        if not line.strip():
            continue
        try:
            event = json.loads(line)
        except ValueError as error:
            raise AnsibleFilterError("%s: line %d of the output is not JSON: %s" % (name, number, error))
        if event.get("event") == "device":
            record["devices"].append(event)
        elif event.get("event") in ("start", "summary"):
            record[event["event"]] = event
    errors = [line for line in result.get("stderr", "").splitlines() if line.strip()]
    record["message"] = errors[-1] if errors else ""
    # A program that could not be started leaves only the command's message.
    if not errors and not result.get("stdout"):
        record.update(status=None, error=result.get("msg", "pellmore-batch did not start"))
    return record


def _records(names, hostvars):
    return [hostvars[name].get("pellmore_site") for name in names]


def _ran(record):
    return record is not None and record.get("held") is None and record.get("status") is not None


def _succeeded(record, ok_statuses):
    return _ran(record) and record.get("error") is None and record["status"] in ok_statuses


def pellmore_hold_reason(names, hostvars, canaries, ok_statuses, max_failed_percent):
    """Why the sites not yet run must not start, or "" when they may: a canary
    site that did not succeed, or more than max_failed_percent of the sites
    tried so far failed."""
    tried = {r["name"]: r for r in _records(names, hostvars) if r is not None and r.get("held") is None}
    for canary in canaries:
        if canary not in tried:
            return "the canary site %s was not run" % canary
        if not _succeeded(tried[canary], ok_statuses):
            return "the canary site %s did not succeed" % canary
    failed = [name for name, record in tried.items() if not _succeeded(record, ok_statuses)]
    if failed and len(failed) * 100 > float(max_failed_percent) * len(tried):
        return "%d of %d sites tried failed (%s), more than %s%%" % (
            len(failed), len(tried), ", ".join(failed), max_failed_percent)
    return ""


def _status_text(record):
    status = record["status"]
    if status >= 128:
        return "exit status %d (ended by signal %d)" % (status, status - 128)
    meaning = STATUS_MEANINGS.get(status, "unknown")
    held_by = (record["summary"] or {}).get("held_by")
    if status == 3 and held_by:
        meaning = "held by the " + held_by
    return "exit status %d (%s)" % (status, meaning)


def _device_line(device):
    line = "  %s %s" % (device["address"], device["result"])
    reason = device.get("reason")
    if reason:
        detail = reason.get("detail")
        line += " (%s: %s)" % (reason["category"], detail) if detail else " (%s)" % reason["category"]
    return line


def _site_lines(name, record, canaries, ok_statuses):
    title = name + (" (canary)" if name in canaries else "")
    if record is None:
        return ["%s: not run, the playbook ended before this site" % title]
    if record.get("held") is not None:
        return ["%s: not run, %s" % (title, record["held"])]
    if not _ran(record):
        return ["%s: failed, %s" % (title, record.get("error"))]

    verdict = "upgraded" if _succeeded(record, ok_statuses) else "failed"
    lines = ["%s: %s, %s" % (title, verdict, _status_text(record))]
    if record.get("error") is not None:
        lines.append("  " + record["error"])
    start, summary = record["start"], record["summary"]
    if start is None:
        lines.append("  " + record["message"])
        return lines
    lines.append("  from %s to %s" % (start["time"], summary["time"] if summary else "(no summary)"))
    lines.append("  package %s, sha256 %s" % (start["package"]["name"], start["package"]["sha256"]))
    if summary:
        counts = summary["counts"]
    else:
        counts = {result: sum(d["result"] == result for d in record["devices"]) for result in RESULTS}
    lines.append("  %d device%s: %s" % (start["targets"], "" if start["targets"] == 1 else "s",
                                        ", ".join("%s %d" % (r, counts.get(r, 0)) for r in RESULTS)))
    lines.append("  journal %s" % (record.get("journal") or start["journal"] + " on the site host"))
    lines.extend(_device_line(device) for device in record["devices"])
    return lines


def pellmore_report(names, hostvars, canaries, ok_statuses):
    """The combined report: "lines", a verdict and then every site in the
    order given with its times, package, counts, journal and each device's
    result and reason; "complete", whether every site was upgraded."""
    records = _records(names, hostvars)
    upgraded = sum(_succeeded(r, ok_statuses) for r in records)
    not_run = sum(r is None or r.get("held") is not None for r in records)
    holds = [r["held"] for r in records if r is not None and r.get("held") is not None]
    if upgraded == len(records):
        lines = ["Rollout complete: %d of %d sites upgraded" % (upgraded, len(records))]
    else:
        lines = ["Rollout %s %d of %d sites upgraded, %d failed, %d not run" % (
            "stopped: " + holds[0] + ";" if holds else "incomplete:", upgraded, len(records),
            len(records) - upgraded - not_run, not_run)]
    for name, record in zip(names, records):
        lines.extend(_site_lines(name, record, canaries, ok_statuses))
    return {"complete": upgraded == len(records), "lines": lines}


class FilterModule:
    def filters(self):
        return {
            "pellmore_site": pellmore_site,
            "pellmore_hold_reason": pellmore_hold_reason,
            "pellmore_report": pellmore_report,
        }
