#include "cli/checkmode.h"

#include "cli/batchrun.h"
#include "cli/jsonlines.h"
#include "cli/liveline.h"
#include "cli/terminaloutput.h"

#include "core/package/packageimage.h"
#include "core/run/snmpversion.h"
#include "core/transfer/tcpclient.h"

#include <QCoreApplication>
#include <QHash>
#include <QPair>

#include <algorithm>

namespace {

bool isCurrent(const ReachabilityCheck::Result &result, const RunTarget &target)
{
    return result.versionTried && result.version.shows(target.expectVersion);
}

QString versionText(const ReachabilityCheck::Result &result, const RunTarget &target)
{
    if (!result.version.isRead())
        return QStringLiteral("version unknown: %1").arg(result.version.error);
    if (isCurrent(result, target))
        return QStringLiteral("version %1, current").arg(result.version.text);
    return QStringLiteral("version %1").arg(result.version.text);
}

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
    connect(
        check, &ReachabilityCheck::deviceChecked, this,
        [this](const ReachabilityCheck::Result &result) { checked.append(result); }, Qt::QueuedConnection);
    connect(check, &ReachabilityCheck::finished, this, &CheckMode::checkEnded, Qt::QueuedConnection);
    // The check's threads read the versions; the targets stay as they are
    // for as long as the check runs.
    check->setVersionRead([this](int index, VersionReading *reading) {
        const RunTarget &target = this->targets.at(index);
        if (!target.readsVersion())
            return false;
        *reading = SnmpVersion::read(target);
        return true;
    });
}

void CheckMode::start()
{
    if (options.json)
        output->write(output->out(), JsonLines::start(runId, options, QString(), packages, addresses.size()));
    output->print(output->humanOut(),
                  QStringLiteral("Checking %1 %2")
                      .arg(addresses.size())
                      .arg(addresses.size() == 1 ? QStringLiteral("target") : QStringLiteral("targets")));
    printPackages();
    clock.start();
    // The port is tried for the devices whose transfer opens a connection.
    QList<bool> tcpPorts;
    for (const RunTarget &target : qAsConst(targets))
        tcpPorts.append(target.devType == RunTarget::UpgradeSafely);
    check->start(addresses, tcpPorts);
}

// A package checked for both types, or named by two paths, is one package:
// one line with the types it was checked for.
void CheckMode::printPackages()
{
    struct Listed
    {
        const PackageUse *use;
        QStringList types;
    };
    QList<Listed> listed;
    for (const PackageUse &use : qAsConst(packages)) {
        auto same = std::find_if(listed.begin(), listed.end(),
                                 [&use](const Listed &entry) { return entry.use->sha256 == use.sha256; });
        if (same == listed.end())
            same = listed.insert(listed.end(), Listed {&use, {}});
        const QString type = RunTarget::typeName(use.devType);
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

QString CheckMode::liveLineText(int width) const
{
    return LiveLine::text(checked.size(), addresses.size(), clock.elapsed(), {}, width);
}

void CheckMode::checkEnded()
{
    output->clearLiveLine();
    QCoreApplication::sendPostedEvents(this);
    std::sort(checked.begin(), checked.end(),
              [](const ReachabilityCheck::Result &a, const ReachabilityCheck::Result &b) {
                  return a.index < b.index;
              });
    int reachable = 0;
    int versionsRead = 0;
    int current = 0;
    // The plan of each group: how many of its devices can be reached.
    QStringList groups;
    QHash<QString, QPair<int, int>> groupCounts;
    for (ReachabilityCheck::Result &result : checked) {
        const RunTarget &target = targets.at(result.index);
        result.packageBytes = target.package->size();
        reachable += result.reachable ? 1 : 0;
        versionsRead += result.versionTried ? 1 : 0;
        current += isCurrent(result, target) ? 1 : 0;
        if (!target.group.isEmpty()) {
            if (!groupCounts.contains(target.group))
                groups.append(target.group);
            QPair<int, int> &counts = groupCounts[target.group];
            counts.first += result.reachable ? 1 : 0;
            ++counts.second;
        }
        if (options.json)
            output->write(output->out(),
                          JsonLines::checked(runId, result, target.group, isCurrent(result, target)));
        else
            output->print(output->out(), checkLine(result, target));
    }
    for (const QString &group : qAsConst(groups)) {
        const QPair<int, int> counts = groupCounts.value(group);
        output->print(
            output->humanOut(),
            QStringLiteral("Group %1: %2 of %3 reachable").arg(group).arg(counts.first).arg(counts.second));
    }
    if (versionsRead > 0)
        output->print(output->humanOut(), QStringLiteral("Versions: %1 of %2 already current%3")
                                              .arg(current)
                                              .arg(addresses.size())
                                              .arg(current > 0 && options.run.force
                                                       ? QStringLiteral(" (flashed all the same: --force)")
                                                       : QString()));
    const int status
        = reachable == addresses.size() ? BatchRun::ExitSuccessful : BatchRun::ExitNotAllSuccessful;
    // With nothing reachable a run would send nothing: there is no duration to give.
    const qint64 estimateMs = reachable > 0 ? ReachabilityCheck::estimatedRunMs(checked, options.run) : -1;
    if (reachable == 0)
        output->print(
            output->humanOut(),
            QStringLiteral("Plan: 0 of %1 reachable; a run would upgrade nothing").arg(addresses.size()));
    else
        output->print(
            output->humanOut(),
            QStringLiteral("Plan: %1 of %2 reachable; %3 at once with a pause of %4 ms: about %5 "
                           "(transfers at the measured round trip; the devices' flashing not counted)")
                .arg(reachable)
                .arg(addresses.size())
                .arg(options.run.atOnce)
                .arg(options.run.pauseMs)
                .arg(durationText(estimateMs)));
    if (options.json)
        output->write(output->out(), JsonLines::plan(runId, addresses.size(), reachable, estimateMs, status));
    emit finished(status);
}
