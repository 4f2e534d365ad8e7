/*
 * Prints what a reachability check finds: a line for each device, a tally for each group, the
 * versions and a plan with an estimated duration. start() prints the heading and hands the
 * addresses to ReachabilityCheck, whose results come back through queued signals and gather in
 * checked. checkEnded() then sorts them, prints them, adds them up with count() and emits
 * finished(). The versions' line, the exit status and the plan all read the one Counts that
 * count() fills, so they come after the loop over the results. Results name their target by index,
 * so targets, addresses and the list of ports must keep the same order.
 */
#include "cli/checkmode.h"

#include "cli/batchrun.h"
#include "cli/jsonlines.h"
#include "cli/liveline.h"
#include "cli/runestimate.h"
#include "cli/summaryline.h"
#include "cli/terminaloutput.h"

#include "core/addresses/ipv4address.h"
#include "core/package/packageimage.h"
#include "core/run/snmpversion.h"
#include "core/transfer/tcpclient.h"

#include <QCoreApplication>
#include <QHash>
#include <QPair>

#include <algorithm>

namespace {

// versionTried is tested first, so a device whose version was not asked for is not current,
// whatever its version fields hold.
bool isCurrent(const ReachabilityCheck::Result &result, const RunTarget &target)
{
    return result.versionTried && result.version.shows(target.expectVersion);
}

// A failed read is told first, since only a version that was read has a text to show.
QString versionText(const ReachabilityCheck::Result &result, const RunTarget &target)
{
    if (!result.version.isRead())
        return QStringLiteral("version unknown: %1").arg(result.version.error);
    if (isCurrent(result, target))
        return QStringLiteral("version %1, current").arg(result.version.text);
    return QStringLiteral("version %1").arg(result.version.text);
}

// The remarks go in the order ping, port, version, and only for what was tried. An unreachable
// device shows its reason alone; what was gathered in how is dropped for it.
QString checkLine(const ReachabilityCheck::Result &result, const RunTarget &target)
{
    QStringList how;
    if (result.pinged)
        how << (result.answeredPing ? QStringLiteral("answers ping") : QStringLiteral("no answer to ping"));
    if (result.portTried)
        how << (result.portOpen ? QStringLiteral("port %1 open").arg(TcpClient::DevicePort)
                                : result.reason.text());
    if (result.versionTried)
        how << versionText(result, target);
    if (result.reachable)
        return QStringLiteral("%1 reachable (%2)").arg(result.address, how.join(QStringLiteral(", ")));
    return QStringLiteral("%1 unreachable (%2)").arg(result.address, result.reason.text());
}

// Why a device's version could not be read, in words that devices with the
// same cause share: the read's own text with the device's address taken out,
// e.g. "no SNMP reply from the device within 2 tries of 1 s (wrong community,
// or no agent)" or "SNMP authentication failed (wrong v3 user or key)".
QString unreadCause(const ReachabilityCheck::Result &result)
{
    // The error may spell the address in its canonical form or as the result holds it, so both are
    // replaced. An address left in would make each device a cause of its own in unreadBy, and the
    // message would list them one by one.
    QString text = result.version.error;
    text.replace(Ipv4Address::canonical(result.address), QStringLiteral("the device"));
    text.replace(result.address, QStringLiteral("the device"));
    return text.isEmpty() ? QStringLiteral("no reason given") : text;
}

// Rounds up to whole seconds, so 1 ms gives "1 s" and 59001 ms gives "1 min 0 s". From an hour on
// the seconds are dropped: 3725000 ms is 3725 s and gives "1 h 2 min".
QString durationText(qint64 ms)
{
    const qint64 seconds = (ms + 999) / 1000;
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

} // namespace

// options is kept as a reference, so the caller's object must outlive this one; the targets and
// packages are kept as copies.
CheckMode::CheckMode(const BatchOptions &options, TerminalOutput *output, const QString &runId,
                     const QList<RunTarget> &targets, const QList<PackageUse> &packages, QObject *parent)
    : QObject(parent)
    , options(options)
    , output(output)
    , runId(runId)
    , targets(targets)
    , packages(packages)
    , check(new ReachabilityCheck(options.run.ping, false, this))
{
    for (const RunTarget &target : targets)
        addresses.append(target.address);
    // Queued, so the append runs in this object's thread whichever thread emits the signal, and
    // checked needs no lock.
    connect(
        check, &ReachabilityCheck::deviceChecked, this,
        [this](const ReachabilityCheck::Result &result) { checked.append(result); }, Qt::QueuedConnection);
    connect(check, &ReachabilityCheck::finished, this, &CheckMode::checkEnded, Qt::QueuedConnection);
    // The check's threads read the versions; the targets stay as they are
    // for as long as the check runs.
    check->setVersionRead([this](int index, VersionReading *reading) {
        // The plain name would mean the constructor's parameter, which may be gone when the check
        // calls this. at() reads without detaching the list, so several threads can read it at
        // once.
        const RunTarget &target = this->targets.at(index);
        // Returning false leaves *reading untouched: no version is asked of this target.
        if (!target.readsVersion())
            return false;
        *reading = SnmpVersion::read(target);
        return true;
    });
}

// Meant for one call per object: checked is not emptied here, so a second call would add its
// results to those of the first.
void CheckMode::start()
{
    if (options.json)
        output->write(output->out(), JsonLines::start(runId, options, QString(), packages, addresses.size()));
    output->print(output->humanOut(),
                  QStringLiteral("Checking %1 %2")
                      .arg(addresses.size())
                      .arg(addresses.size() == 1 ? QStringLiteral("target") : QStringLiteral("targets")));
    printPackages();
    // liveLineText() reads this clock, and its elapsed time means nothing before this call.
    clock.start();
    // The port is tried for the devices whose transfer opens a connection.
    QList<bool> tcpPorts;
    // One entry for each target, false ones included, so that the list stays parallel to
    // addresses.
    for (const RunTarget &target : qAsConst(targets))
        tcpPorts.append(target.devType == RunTarget::UpgradeSafely);
    check->start(addresses, tcpPorts);
}

// A package checked for both types, or named by two paths, is one package:
// one line with the types it was checked for.
void CheckMode::printPackages()
{
    // use points into packages, which must not change while the list is in use.
    struct Listed
    {
        const PackageUse *use;
        QStringList types;
    };
    QList<Listed> listed;
    for (const PackageUse &use : qAsConst(packages)) {
        // The SHA-256 alone decides what is the same package. Package A for one type, B for the
        // same type and a copy of A for another give two lines: A with both types, then B. A list
        // rather than a hash keeps the order in which they were given.
        auto same = std::find_if(listed.begin(), listed.end(),
                                 [&use](const Listed &entry) { return entry.use->sha256 == use.sha256; });
        // The iterator is taken anew from insert(), since the one from the search may not survive
        // the list's growth.
        if (same == listed.end())
            same = listed.insert(listed.end(), Listed {&use, {}});
        const QString type = RunTarget::typeName(use.devType);
        // Two paths to one package for the same type would otherwise name that type twice.
        if (!same->types.contains(type))
            same->types.append(type);
    }
    for (const Listed &entry : qAsConst(listed))
        output->print(output->humanOut(),
                      QStringLiteral("Package %1 (%2, %3 bytes, SHA-256 %4)")
                          .arg(entry.use->image->fileName(), entry.types.join(QStringLiteral(", ")))
                          .arg(entry.use->image->size())
                          .arg(entry.use->sha256));
}

// Counts the results delivered so far, so it trails the check by those still in the event queue.
QString CheckMode::liveLineText(int width) const
{
    return LiveLine::text(checked.size(), addresses.size(), clock.elapsed(), {}, width);
}

void CheckMode::checkEnded()
{
    output->clearLiveLine();
    // Delivers the results still posted to this object. Without it one that is waiting in the
    // queue would be missing from the lines, the counts and the status.
    QCoreApplication::sendPostedEvents(this);
    // Results are appended as they come in; sorting by index brings back the targets' order, which
    // also sets the order of the groups below.
    std::sort(checked.begin(), checked.end(),
              [](const ReachabilityCheck::Result &a, const ReachabilityCheck::Result &b) {
                  return a.index < b.index;
              });
    Counts counts;
    // The plan of each group: how many of its devices can be reached.
    QStringList groups;
    // For each group, the devices reached and all its devices. The hash has no order of its own,
    // so groups keeps the names as they first appear.
    QHash<QString, QPair<int, int>> groupCounts;
    for (ReachabilityCheck::Result &result : checked) {
        const RunTarget &target = targets.at(result.index);
        // Set before count(), which passes the result on to ReachabilityCheck::slotMs() for the
        // estimate. Every target needs a package here, as the pointer is followed unchecked.
        result.packageBytes = target.package->size();
        count(result, target, &counts);
        if (!target.group.isEmpty()) {
            // Asked before the [] below, which creates the entry; after it the name would be found
            // and not be added to groups.
            if (!groupCounts.contains(target.group))
                groups.append(target.group);
            QPair<int, int> &inGroup = groupCounts[target.group];
            inGroup.first += result.reachable ? 1 : 0;
            ++inGroup.second;
        }
        if (options.json)
            output->write(output->out(),
                          JsonLines::checked(runId, result, target.group, isCurrent(result, target)));
        else
            output->print(output->out(), checkLine(result, target));
    }
    for (const QString &group : qAsConst(groups)) {
        const QPair<int, int> inGroup = groupCounts.value(group);
        output->print(
            output->humanOut(),
            QStringLiteral("Group %1: %2 of %3 reachable").arg(group).arg(inGroup.first).arg(inGroup.second));
    }
    printVersions(counts);
    // A version asked for and not read leaves the run unable to tell which
    // devices are current, or to prove them afterwards: the check says so
    // in its status too.
    const int status = counts.reachable == addresses.size() && counts.unread == 0
                           ? BatchRun::ExitSuccessful
                           : BatchRun::ExitNotAllSuccessful;
    // Printed whatever the status is. The estimate is -1 when a run would upgrade nothing, and the
    // JSON record is given that value too.
    const qint64 estimateMs = printPlan(counts);
    if (options.json)
        output->write(output->out(),
                      JsonLines::plan(runId, addresses.size(), counts.reachable, estimateMs, status));
    emit finished(status);
}

// Works in two halves: the first tallies what was seen on every device, the second adds only the
// devices a run would try. Unreachable ones stay in the second half, because a run spends time on
// them as well; only reachableToUpgrade leaves them out.
void CheckMode::count(const ReachabilityCheck::Result &result, const RunTarget &target, Counts *counts) const
{
    counts->reachable += result.reachable ? 1 : 0;
    counts->versionsRead += result.versionTried ? 1 : 0;
    const bool current = isCurrent(result, target);
    counts->current += current ? 1 : 0;
    // An unreachable device is not counted as unread: it already fails the status by itself, and
    // its missing version needs no second complaint.
    if (result.reachable && result.versionTried && !result.version.isRead()) {
        ++counts->unread;
        ++counts->unreadBy[unreadCause(result)];
    }
    // A run leaves the devices already current as they are, unless forced.
    if (current && !options.run.force)
        return;
    counts->reachableToUpgrade += result.reachable ? 1 : 0;
    // The 0 is the wait for the device's return, which stays 0 unless it is watched back. longest
    // starts as a copy, so the two differ in that wait alone.
    RunEstimate::Device device {ReachabilityCheck::slotMs(result, options.run), 0, target.group};
    RunEstimate::Device longest = device;
    // The reboot of a device that cannot be reached is never waited for.
    if (result.reachable && watchesBack(target)) {
        ++counts->watched;
        // The assumed wait cannot exceed the limit. With a limit of 60 s and a longer assumption
        // both entries get 60 s, and the plan then has no "at most" to add.
        device.backMs = qMin(RunEstimate::AssumedBackMs, options.run.backWithinMs);
        longest.backMs = options.run.backWithinMs;
    }
    counts->devices.append(device);
    counts->longestDevices.append(longest);
    // Set only by devices a run would try, so a group whose devices are all skipped as current
    // adds no remark to the plan.
    counts->grouped = counts->grouped || !target.group.isEmpty();
}

// A negative verify means that the target leaves the choice to the run's option; 0 turns the watch
// off and a positive value turns it on, whatever the option says.
bool CheckMode::watchesBack(const RunTarget &target) const
{
    return target.verify >= 0 ? target.verify > 0 : options.run.verify;
}

void CheckMode::printVersions(const Counts &counts)
{
    // versionsRead counts the versions tried, failed reads included, so the line appears even when
    // none could be read.
    if (counts.versionsRead == 0)
        return;
    // The total is all targets, not just those asked: 3 current among 4 asked, of 10 targets,
    // gives "3 of 10".
    output->print(output->humanOut(), QStringLiteral("Versions: %1 of %2 already current%3")
                                          .arg(counts.current)
                                          .arg(addresses.size())
                                          .arg(counts.current > 0 && options.run.force
                                                   ? QStringLiteral(" (flashed all the same: --force)")
                                                   : QString()));
    if (counts.unread > 0)
        output->message(QStringLiteral("the version of %1 reachable %2 could not be read (a run could not "
                                       "tell whether %3 current, nor prove %4 upgrade): %5")
                            .arg(counts.unread)
                            .arg(counts.unread == 1 ? QStringLiteral("device") : QStringLiteral("devices"))
                            .arg(counts.unread == 1 ? QStringLiteral("it is") : QStringLiteral("they are"))
                            .arg(counts.unread == 1 ? QStringLiteral("its") : QStringLiteral("their"))
                            .arg(SummaryLine::counted(counts.unreadBy)));
}

qint64 CheckMode::printPlan(const Counts &counts)
{
    const QString reachable
        = QStringLiteral("Plan: %1 of %2 reachable").arg(counts.reachable).arg(addresses.size());
    // Under --force the current devices are flashed too, so the plan does not set them apart.
    const QString current = counts.current > 0 && !options.run.force
                                ? QStringLiteral(", %1 already current").arg(counts.current)
                                : QString();
    // With nothing reachable, or nothing left to flash, a run would send
    // nothing: there is no duration to give.
    if (counts.reachableToUpgrade == 0) {
        output->print(output->humanOut(),
                      reachable + current + QStringLiteral("; a run would upgrade nothing"));
        return -1;
    }
    const qint64 estimateMs = RunEstimate::durationMs(counts.devices, options.run);
    QString longest;
    QStringList assumed {QStringLiteral("transfers at the measured round trip")};
    if (counts.watched > 0) {
        // The same estimate with each watched device taking the whole of --back-within. It is
        // named only when it is longer than the first.
        const qint64 longestMs = RunEstimate::durationMs(counts.longestDevices, options.run);
        if (longestMs > estimateMs)
            longest = QStringLiteral(", at most %1").arg(durationText(longestMs));
        assumed << QStringLiteral("each device back %1 after its transfer, at most %2 (--back-within)")
                       .arg(durationText(qMin(RunEstimate::AssumedBackMs, options.run.backWithinMs)),
                            durationText(options.run.backWithinMs));
    } else {
        // Here every backMs is 0, so the estimate ends with the transfers and has to say so.
        assumed << QStringLiteral("the devices' flashing not counted");
    }
    if (counts.grouped)
        assumed << QStringLiteral("%1 of a group at a time")
                       .arg(options.run.groupAtOnce == 1
                                ? QStringLiteral("one device")
                                : QStringLiteral("%1 devices").arg(options.run.groupAtOnce));
    // No canary adds no remark; 3 give "the 3 canaries one at a time".
    if (options.run.canary == 1)
        assumed << QStringLiteral("the canary waited for");
    else if (options.run.canary > 1)
        assumed << QStringLiteral("the %1 canaries one at a time").arg(options.run.canary);
    if (options.run.retries > 0)
        assumed << QStringLiteral("retries not counted");
    // An estimate of 750000 ms with a longest case of 1200000 ms reads "about 12 min 30 s, at most
    // 20 min 0 s", followed by the assumptions in brackets.
    output->print(output->humanOut(),
                  QStringLiteral("%1%2; %3 at once with a pause of %4 ms: about %5%6 (%7)")
                      .arg(reachable, current)
                      .arg(options.run.atOnce)
                      .arg(options.run.pauseMs)
                      .arg(durationText(estimateMs), longest, assumed.join(QStringLiteral("; "))));
    return estimateMs;
}
