"""Filters of the rollout playbook: the one results folder, every site's
settings checked before any site starts, the command line of a site's run, a
site's record from the output of `pellmore-batch --json`, the outcome a
journal fetched from a site records, whether the sites not yet run may start,
and the combined report of every site.

A site's record (the fact pellmore_site) is one of
- a run: name, status (pellmore-batch's exit status), check (a --check run),
  start, devices and summary (its JSON events, "check" and "plan" events for
  a check; start and summary None when the run did not get that far), message
  (the last line of its standard error), journal (the copy on the controller,
  once fetched), error (a task of the site failed), retry (the site's journal
  it retried), nothing_to_retry (that journal had no device left to retry),
  earlier (the controller's copies of journals that earlier runs had left on
  the site host: runs broken off before their journal was fetched) and
  ok_statuses (the site's pellmore_ok_statuses);
- a run Ansible's check mode left out: name, status None, dry_run, would_run
  (the command line the run would have), copies (the files it would copy to
  the site host), retry and left (the journals earlier runs left on the site
  host, which the run would fetch);
- a site kept back: name and held (why);
- a site whose tasks failed before pellmore-batch ran (a host out of reach,
  a package that cannot be copied, an earlier run still ending): name,
  status None and error."""

import csv
import io
import json
import os
import posixpath
import shlex

from ansible.errors import AnsibleFilterError

STATUS_MEANINGS = {
    0: "every device Successful or Current",
    1: "some device failed or did not answer",
    2: "bad input, nothing sent",
    3: "held",
    4: "the journal or the export could not be written",
}
CHECK_MEANINGS = {
    0: "every target reachable",
    1: "some target unreachable, or a version unread",
    2: "bad input, nothing tried",
}
# "Current": a device already on the expected version, as good as "Successful".
RESULTS = ("Successful", "Current", "Failure", "IP isn't existence", "Held")
TYPES = ("upgrade-safely", "ip-pdu")
TARGET_VARIABLES = ("pellmore_range", "pellmore_import", "pellmore_inventory")
# The shell's statuses of a program that could not be run.
NOT_STARTED = (126, 127)
# pellmore-batch's word that a journal's devices all ended well: exit status
# 0, or 2 from a version that still refused it.
NOTHING_TO_RETRY = "pellmore-batch: nothing to retry:"
NOTHING_TO_RETRY_STATUSES = (0, 2)
# The most of an inventory file the filters read for its packages, as
# pellmore-batch reads at most.
MAX_INVENTORY_BYTES = 32 * 1024 * 1024


def _controller_path(value):
    """A path on the controller: ~ expanded, relative to the current directory."""
    return os.path.abspath(os.path.expanduser(str(value)))


def pellmore_results_folder(names, hostvars, own=None):
    """The one folder of every site's journals and the report, as an absolute
    path on the controller: pellmore_results wherever it is set (the sites'
    variables, the extra variables), relative to the current directory; by
    default pellmore-results in the current directory. Sites that name
    different folders are refused."""
    named = {}
    for name in names:
        value = hostvars[name].get("pellmore_results")
        if value:
            named.setdefault(_controller_path(value), []).append(name)
    if own:
        named.setdefault(_controller_path(own), []).append("the controller")
    if len(named) > 1:
        raise AnsibleFilterError(
            "pellmore_results names more than one folder (%s): one folder holds every site's journals "
            "and the report" % "; ".join("%s for %s" % (folder, ", ".join(who)) for folder, who in named.items()))
    return next(iter(named), _controller_path("pellmore-results"))


def _inventory_packages(path):
    """The package cells of an inventory file (comma or semicolon separated,
    as pellmore-batch reads it), each once; pellmore-batch checks the rest."""
    with open(path, "rb") as file:
        data = file.read(MAX_INVENTORY_BYTES + 1)
    if len(data) > MAX_INVENTORY_BYTES:
        raise ValueError("larger than %d bytes" % MAX_INVENTORY_BYTES)
    text = data.decode("utf-8-sig", errors="replace")
    lines = [line for line in text.splitlines() if line.strip() and not line.strip().startswith("#")]
    if not lines:
        return []
    separator = ";" if ";" in lines[0] and "," not in lines[0] else ","
    rows = list(csv.reader(io.StringIO("\n".join(lines)), delimiter=separator))
    header = [cell.strip().lower() for cell in rows[0]]
    if "package" not in header:
        return []
    column = header.index("package")
    packages = []
    for row in rows[1:]:
        cell = row[column].strip() if column < len(row) else ""
        if cell and cell not in packages:
            packages.append(cell)
    return packages


def _check_inventory(path, site):
    """The inventory's packages, or an error: each is copied beside the
    inventory on the site host, so none may lead out of its folder."""
    if not os.path.isfile(path):
        return [], "%s: the inventory %s is not a file on the controller" % (site, path)
    try:
        packages = _inventory_packages(path)
    except (OSError, ValueError, csv.Error) as error:
        return [], "%s: cannot read the inventory %s: %s" % (site, path, error)
    folder = os.path.dirname(path)
    for cell in packages:
        normal = posixpath.normpath(cell)
        if posixpath.isabs(cell) or normal == ".." or normal.startswith("../"):
            return [], "%s: the inventory %s names the package %s outside its folder" % (site, path, cell)
        if not os.path.isfile(os.path.join(folder, normal)):
            return [], "%s: the package %s of the inventory %s is not a file on the controller" % (
                site, cell, path)
    return packages, None


def _site_plan(name, site_vars, environment_password):
    """The settings of one site as its run takes them, and the reasons why
    they cannot be taken, each naming the site."""
    errors = []
    given = [variable for variable in TARGET_VARIABLES if site_vars.get(variable) is not None]
    if not given:
        errors.append("%s: no targets: give pellmore_range, pellmore_import or pellmore_inventory" % name)
    elif len(given) > 1:
        errors.append("%s: %s and %s both name the targets: give one of them" % (name, given[0], given[1]))
    targets = given[0] if len(given) == 1 else None
    plan = {"name": name, "targets": targets, "range": None, "import": None, "inventory": None,
            "inventory_packages": [], "package": None, "type": None, "user": None, "secret": None,
            "options": []}

    if targets == "pellmore_range":
        value = site_vars.get("pellmore_range")
        if isinstance(value, (list, tuple)) and len(value) == 2 and all(str(v).strip() for v in value):
            plan["range"] = [str(value[0]), str(value[1])]
        else:
            errors.append("%s: pellmore_range takes two addresses, [FIRST, LAST]" % name)
    elif targets == "pellmore_import":
        plan["import"] = str(site_vars.get("pellmore_import"))
    elif targets == "pellmore_inventory":
        plan["inventory"] = _controller_path(site_vars.get("pellmore_inventory"))
        plan["inventory_packages"], error = _check_inventory(plan["inventory"], name)
        if error:
            errors.append(error)

    device_type = site_vars.get("pellmore_type")
    if device_type is None and targets != "pellmore_inventory":
        device_type = "upgrade-safely"
    if device_type is not None and device_type not in TYPES:
        errors.append("%s: pellmore_type is upgrade-safely or ip-pdu, not %s" % (name, device_type))
    plan["type"] = device_type

    package = site_vars.get("pellmore_package")
    if package:
        plan["package"] = _controller_path(package)
        if not os.path.isfile(plan["package"]):
            errors.append("%s: the package %s is not a file on the controller" % (name, plan["package"]))
    elif targets != "pellmore_inventory":
        errors.append("%s: no package: give pellmore_package" % name)

    # An inventory's rows may log in whatever the site's type; a list logs in
    # when its type does.
    logs_in = device_type == "upgrade-safely" or targets == "pellmore_inventory"
    if logs_in:
        plan["user"] = site_vars.get("pellmore_user") or None
        if site_vars.get("pellmore_credentials"):
            plan["secret"] = "credentials"
        elif site_vars.get("pellmore_password") or environment_password:
            plan["secret"] = "password"
    if device_type == "upgrade-safely" and targets != "pellmore_inventory":
        if plan["user"] is None:
            errors.append("%s: an \"UPGRADE SAFELY\" site needs pellmore_user" % name)
        if plan["secret"] is None:
            errors.append("%s: no password: give pellmore_password (kept in Ansible Vault), PELLMORE_PASSWORD "
                          "or pellmore_credentials" % name)

    options = site_vars.get("pellmore_options")
    if options is None:
        options = []
    if not isinstance(options, (list, tuple)):
        errors.append("%s: pellmore_options is a list of further options of pellmore-batch" % name)
        options = []
    plan["options"] = [str(option) for option in options]
    return plan, errors


def pellmore_settings_errors(names, hostvars, environment_password=""):
    """What is wrong with the settings of the sites, one message each naming
    its site; empty when every site can run."""
    errors = []
    for name in names:
        errors.extend(_site_plan(name, hostvars[name], environment_password)[1])
    return errors


def pellmore_site_plan(name, hostvars, environment_password=""):
    """A site's settings as its run takes them: targets, type, packages (paths
    on the controller), login and which secret goes to standard input."""
    plan, errors = _site_plan(name, hostvars[name], environment_password)
    if errors:
        raise AnsibleFilterError("; ".join(errors))
    return plan


def pellmore_argv(plan, program, work, journal, retry_journal=None, check=False):
    """The command line of a site's run: its package and inventory copied to
    the work folder, its journal at journal (none with --check), the secret on
    standard input, and with retry_journal only the devices that journal does
    not show done. --stop-with-parent: a controller that goes away starts no
    further device."""
    argv = [program, "--json", "--stop-with-parent"]
    if plan["type"]:
        argv += ["--type", plan["type"]]
    if plan["package"]:
        argv += ["--package", posixpath.join(work, os.path.basename(plan["package"]))]
    if plan["inventory"]:
        argv += ["--inventory", posixpath.join(work, "inventory", os.path.basename(plan["inventory"]))]
        if retry_journal:
            argv += ["--retry-failed", retry_journal]
    elif retry_journal:
        argv += ["--retry-failed", retry_journal]
    elif plan["range"]:
        argv += ["--range"] + plan["range"]
    else:
        argv += ["--import", plan["import"]]
    if plan["user"]:
        argv += ["--user", plan["user"]]
    if plan["secret"] == "credentials":
        argv += ["--credentials", "-"]
    elif plan["secret"] == "password":
        argv += ["--password-file", "-"]
    argv += ["--check"] if check else ["--journal", journal]
    return argv + plan["options"]


def _copies(plan):
    """The files of the controller that a site's run copies to the site host."""
    if not plan:
        return []
    copies = [path for path in (plan.get("package"), plan.get("inventory")) if path]
    if plan.get("inventory"):
        folder = os.path.dirname(plan["inventory"])
        copies += [os.path.join(folder, posixpath.normpath(cell)) for cell in plan.get("inventory_packages", [])]
    return copies


def pellmore_site(result, name, retry=None, plan=None):
    """The record of a site's run from the registered result of the task that
    ran pellmore-batch; retry names the journal the run retried, plan is the
    site's (pellmore_site_plan)."""
    if result.get("unreachable"):
        return {"name": name, "status": None, "error": result.get("msg", "the site host is out of reach")}
    # Ansible's check mode: the action said what it would run and ran nothing.
    if result.get("would_run") is not None:
        return {"name": name, "status": None, "check": False, "start": None, "dry_run": True,
                "would_run": [str(a) for a in result["would_run"]],
                "copies": _copies(plan), "retry": retry, "left": []}
    record = {"name": name, "status": result.get("rc"), "check": False, "start": None, "devices": [],
              "summary": None, "retry": retry, "nothing_to_retry": False}
    for number, line in enumerate(result.get("stdout", "").splitlines(), 1):
        if not line.strip():
            continue
        try:
            event = json.loads(line)
        except ValueError as error:
            raise AnsibleFilterError("%s: line %d of the output is not JSON: %s" % (name, number, error))
        kind = event.get("event")
        # An attempt that another one follows is no outcome of its device.
        if kind in ("device", "check") and event.get("final", True):
            record["devices"].append(event)
        elif kind in ("start", "summary", "plan"):
            record["summary" if kind == "plan" else kind] = event
    if record["start"] is not None:
        record["check"] = bool(record["start"].get("check"))
    errors = [line for line in result.get("stderr", "").splitlines() if line.strip()]
    record["message"] = errors[-1] if errors else ""
    # A program that could not be started leaves only the command's message
    # or the shell's.
    if record["start"] is None and (record["status"] in NOT_STARTED or (not errors and not result.get("stdout"))):
        record.update(status=None, error="pellmore-batch could not be started: %s" % (
            record["message"] or result.get("msg", "no output")))
    elif (retry and record["status"] in NOTHING_TO_RETRY_STATUSES
          and record["message"].startswith(NOTHING_TO_RETRY)):
        record["nothing_to_retry"] = True
    return record


def pellmore_journal_outcome(path):
    """What a run journal records: each target's last result and reason, in
    the order of its plan; a target with only its "Planned" line has no
    outcome (the run was cut off)."""
    with open(path, encoding="utf-8", errors="replace", newline="") as file:
        rows = list(csv.DictReader(file))
    outcome = {}
    for row in rows:
        address = row.get("address")
        if not address:
            continue
        if row.get("result") == "Planned" and address in outcome:
            continue
        outcome[address] = {"address": address, "result": row.get("result"), "reason": row.get("reason") or ""}
    return list(outcome.values())


def _records(names, hostvars):
    return [hostvars[name].get("pellmore_site") for name in names]


def _ran(record):
    return record is not None and record.get("held") is None and record.get("status") is not None


def _would_run(record):
    return record is not None and bool(record.get("dry_run")) and record.get("error") is None


def _succeeded(record, ok_statuses):
    """Whether a site's run counts as done: its status is one of the site's
    own pellmore_ok_statuses, which its record carries, else of ok_statuses.
    In check mode: whether nothing stopped the site before its run."""
    if _would_run(record):
        return True
    if not _ran(record) or record.get("error") is not None:
        return False
    if record.get("nothing_to_retry"):
        return True
    # A check passes when every target can be reached, whatever counts as
    # done for a run.
    if record.get("check"):
        return record["status"] == 0
    return record["status"] in record.get("ok_statuses", ok_statuses)


def pellmore_hold_reason(names, hostvars, canaries, ok_statuses, max_failed_percent, check=False):
    """Why the sites not yet run must not start, or "" when they may: a canary
    site that did not succeed, or more than max_failed_percent of the sites
    tried so far failed. A check holds no site back: it reports on all."""
    if check:
        return ""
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
    meaning = (CHECK_MEANINGS if record.get("check") else STATUS_MEANINGS).get(status, "unknown")
    held_by = (record["summary"] or {}).get("held_by")
    if status == 3 and held_by:
        meaning = "held by the " + held_by
    return "exit status %d (%s)" % (status, meaning)


def _reason_text(reason):
    if not reason:
        return ""
    detail = reason.get("detail")
    return " (%s: %s)" % (reason["category"], detail) if detail else " (%s)" % reason["category"]


def _device_line(device):
    return "  %s %s%s" % (device["address"], device["result"], _reason_text(device.get("reason")))


def _check_line(target):
    return "  %s %s%s" % (target["address"], "reachable" if target.get("reachable") else "unreachable",
                          _reason_text(target.get("reason")))


def _package_lines(start):
    packages = start.get("packages") or ([start["package"]] if start.get("package") else [])
    if len(packages) == 1:
        return ["  package %s, sha256 %s" % (packages[0]["name"], packages[0]["sha256"])]
    return ["  package %s (%s), sha256 %s" % (p["name"], p["type"], p["sha256"]) for p in packages]


def _counts_line(count, counts, extra=""):
    return "  %d device%s: %s%s" % (count, "" if count == 1 else "s",
                                    ", ".join("%s %d" % (r, counts.get(r, 0)) for r in RESULTS), extra)


def _earlier_lines(paths):
    lines = []
    for path in paths or []:
        lines.append("  earlier run, its journal fetched only now: %s" % path)
        try:
            targets = pellmore_journal_outcome(path)
        except (OSError, csv.Error) as error:
            lines.append("  (cannot read it: %s)" % error)
            continue
        counts = {result: sum(t["result"] == result for t in targets) for result in RESULTS}
        cut_off = sum(t["result"] == "Planned" for t in targets)
        lines.append(_counts_line(len(targets), counts, ", no outcome %d" % cut_off if cut_off else ""))
        for target in targets:
            result = "no outcome (the run was cut off)" if target["result"] == "Planned" else target["result"]
            lines.append("  %s %s%s" % (target["address"], result,
                                        " (%s)" % target["reason"] if target["reason"] else ""))
    return lines


def _dry_run_lines(title, record):
    lines = ["%s: would run, nothing changed" % title,
             "  " + " ".join(shlex.quote(argument) for argument in record["would_run"])]
    lines.extend("  would copy %s to the site host" % path for path in record.get("copies") or [])
    if record.get("retry"):
        lines.append("  would retry the devices not done in %s" % record["retry"])
    lines.extend("  would fetch the journal an earlier run left: %s" % path for path in record.get("left") or [])
    return lines


def _site_lines(name, record, canaries, ok_statuses, dry_run=False):
    title = name + (" (canary)" if name in canaries else "")
    if record is None:
        return ["%s: not run, the playbook ended before this site" % title]
    if record.get("held") is not None:
        return ["%s: not run, %s" % (title, record["held"])]
    if _would_run(record):
        return _dry_run_lines(title, record)
    if dry_run:
        return ["%s: cannot run, %s" % (title, record.get("error") or record.get("message"))]
    if not _ran(record):
        return ["%s: failed, %s" % (title, record.get("error"))] + _earlier_lines(record.get("earlier"))
    if record.get("nothing_to_retry"):
        return (["%s: upgraded, %s" % (title, record["message"][len("pellmore-batch: "):])]
                + _earlier_lines(record.get("earlier")))

    if record.get("check"):
        verdict = "reachable" if _succeeded(record, ok_statuses) else "not all reachable"
    else:
        verdict = "upgraded" if _succeeded(record, ok_statuses) else "failed"
    lines = ["%s: %s, %s" % (title, verdict, _status_text(record))]
    if record.get("error") is not None:
        lines.append("  " + record["error"])
    if record.get("retry"):
        lines.append("  retried the devices not done in %s" % record["retry"])
    start, summary = record["start"], record["summary"]
    if start is None:
        lines.append("  " + record["message"])
    elif record.get("check"):
        lines.extend(_package_lines(start))
        reachable = sum(bool(t.get("reachable")) for t in record["devices"])
        estimate = (summary or {}).get("estimated_seconds")
        lines.append("  %d of %d targets reachable%s" % (
            reachable, start["targets"], ", the run would take about %d s" % estimate if estimate is not None else ""))
        lines.extend(_check_line(target) for target in record["devices"])
    else:
        lines.append("  from %s to %s" % (start["time"], summary["time"] if summary else "(no summary)"))
        lines.extend(_package_lines(start))
        if summary:
            counts = summary["counts"]
        else:
            counts = {result: sum(d["result"] == result for d in record["devices"]) for result in RESULTS}
        lines.append(_counts_line(start["targets"], counts))
        lines.append("  journal %s" % (record.get("journal") or start["journal"] + " on the site host"))
        lines.extend(_device_line(device) for device in record["devices"])
    return lines + _earlier_lines(record.get("earlier"))


def _verdict(records, ok_statuses, check, dry_run=False):
    upgraded = sum(_succeeded(r, ok_statuses) for r in records)
    if dry_run:
        return "Check mode, nothing changed: %d of %d sites would run%s" % (
            upgraded, len(records), ", %d cannot" % (len(records) - upgraded) if upgraded < len(records) else "")
    not_run = sum(r is None or r.get("held") is not None for r in records)
    holds = [r["held"] for r in records if r is not None and r.get("held") is not None]
    if check:
        targets = [t for r in records if _ran(r) and r.get("check") for t in r["devices"]]
        return "Check %s: %d of %d sites fully reachable, %d of %d targets reachable" % (
            "complete" if upgraded == len(records) else "incomplete", upgraded, len(records),
            sum(bool(t.get("reachable")) for t in targets), len(targets))
    if upgraded == len(records):
        return "Rollout complete: %d of %d sites upgraded" % (upgraded, len(records))
    return "Rollout %s %d of %d sites upgraded, %d failed, %d not run" % (
        "stopped: " + holds[0] + ";" if holds else "incomplete:", upgraded, len(records),
        len(records) - upgraded - not_run, not_run)


def pellmore_report(names, hostvars, canaries, ok_statuses, check=False, dry_run=False):
    """The combined report: "lines", a verdict and then every site in the
    order given with its times, package, counts, journal and each device's
    result and reason (with check: each target's reachability), then the
    journals earlier runs had left on it; "complete", whether every site was
    upgraded (every target of every site reachable). With dry_run (Ansible's
    check mode), what each site's run would do instead, and whether every
    site would run."""
    records = _records(names, hostvars)
    lines = [_verdict(records, ok_statuses, check, dry_run)]
    for name, record in zip(names, records):
        lines.extend(_site_lines(name, record, canaries, ok_statuses, dry_run))
    return {"complete": all(_succeeded(r, ok_statuses) for r in records), "lines": lines}


class FilterModule:
    def filters(self):
        return {
            "pellmore_results_folder": pellmore_results_folder,
            "pellmore_settings_errors": pellmore_settings_errors,
            "pellmore_site_plan": pellmore_site_plan,
            "pellmore_argv": pellmore_argv,
            "pellmore_site": pellmore_site,
            "pellmore_journal_outcome": pellmore_journal_outcome,
            "pellmore_hold_reason": pellmore_hold_reason,
            "pellmore_report": pellmore_report,
        }
