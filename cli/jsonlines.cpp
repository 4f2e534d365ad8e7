/*
 * Turns the stages of a run or check into JSON events, each a single line of bytes that the caller
 * writes out. Each public function builds one object from its arguments and hands it to line(),
 * and nothing is kept between calls. The run id in every event lets a reader tie the lines of one
 * run together. Small helpers turn absent values into null, so a key stays present and a script
 * can tell "not known" from an empty text or a zero.
 */
#include "cli/jsonlines.h"

#include "cli/batchoptions.h"
#include "core/package/packageimage.h"
#include "core/run/deviceoutcome.h"
#include "core/run/runjournal.h"
#include "core/run/runtarget.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace {

// The time is given a fixed offset equal to its own before it is formatted, because Qt writes no
// offset for a plain local time. Two hours ahead of UTC, the text ends like "T14:05:09.250+02:00".
// The moment itself does not change.
QJsonValue isoTime(const QDateTime &time)
{
    // A time that was never set becomes null, not an empty string.
    if (!time.isValid())
        return QJsonValue::Null;
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QJsonValue nullWhenEmpty(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// The category is a value scripts can branch on, and the detail goes beside it under its own key.
// An empty reason is null as a whole, so a reader has to test for that before looking up either
// key.
QJsonValue reasonValue(const OutcomeReason &reason)
{
    if (reason.isEmpty())
        return QJsonValue::Null;
    return QJsonObject {
        {QStringLiteral("category"), reason.categoryName()},
        {QStringLiteral("detail"), reason.detail()},
    };
}

// Relative paths are resolved against the working directory of this process, since whoever reads
// the event may run in another one.
QJsonValue absolutePath(const QString &path)
{
    return path.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QFileInfo(path).absoluteFilePath());
}

// A hold whose name is empty is written as null.
QJsonValue holdName(RunEngine::Hold hold)
{
    return nullWhenEmpty(RunEngine::holdName(hold));
}

QJsonObject runOptions(const BatchOptions &options)
{
    // The JSON type carries the unit: a limit of 10 devices is the number 10, a limit of 10
    // percent is the string "10%", and no limit (0 or less) is null. A reader has to accept all
    // three.
    QJsonValue failureLimit = QJsonValue::Null;
    if (options.run.maxFailures > 0)
        failureLimit = options.run.maxFailuresPercent
                           ? QJsonValue(QStringLiteral("%1%").arg(options.run.maxFailures))
                           : QJsonValue(options.run.maxFailures);
    // Options with no value set are null here: an empty user or version text, and a TFTP block or
    // window size of 0 or less. Keys that end in "_s" are divided down from milliseconds, the
    // "_ms" ones are passed on as they are.
    return QJsonObject {
        {QStringLiteral("at_once"), options.run.atOnce},
        {QStringLiteral("pause_ms"), options.run.pauseMs},
        {QStringLiteral("send_interval_ms"), options.run.sendIntervalMs},
        {QStringLiteral("canary"), options.run.canary},
        {QStringLiteral("max_failures"), failureLimit},
        {QStringLiteral("ping"), options.run.ping},
        {QStringLiteral("user"), nullWhenEmpty(options.userName)},
        {QStringLiteral("group_at_once"), options.run.groupAtOnce},
        {QStringLiteral("tftp_blksize"), options.run.tftpBlockSize > 0 ? QJsonValue(options.run.tftpBlockSize)
                                                                       : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("tftp_windowsize"), options.run.tftpWindowSize > 0
                                                ? QJsonValue(options.run.tftpWindowSize)
                                                : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("group_failure"),
         options.run.groupFailureHolds ? QStringLiteral("hold") : QStringLiteral("continue")},
        {QStringLiteral("verify"), options.run.verify},
        {QStringLiteral("reboot_grace_s"), options.run.rebootGraceMs / 1000},
        {QStringLiteral("back_within_s"), options.run.backWithinMs / 1000},
        {QStringLiteral("version_oid"), nullWhenEmpty(options.versionOid)},
        {QStringLiteral("expect_version"), nullWhenEmpty(options.expectVersion)},
        {QStringLiteral("force"), options.run.force},
        {QStringLiteral("retries"), options.run.retries},
        {QStringLiteral("retry_delay_s"), options.run.retryDelayMs / 1000},
    };
}

} // namespace

QByteArray JsonLines::line(const QJsonObject &object)
{
    // Compact output has no line breaks of its own, and those inside strings are escaped, so the
    // newline added here is the only one and a reader can split the stream on it. QJsonObject
    // sorts its keys, so the order in which the events list them does not show in the output.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// The image is dereferenced unchecked, so every PackageUse passed to start() needs one loaded. The
// size goes through double, JSON's number type here, which is exact for whole numbers up to 2^53.
static QJsonObject packageObject(const PackageUse &use)
{
    return QJsonObject {
        {QStringLiteral("name"), use.image->fileName()},
        {QStringLiteral("size"), double(use.image->size())},
        {QStringLiteral("sha256"), use.sha256},
        {QStringLiteral("type"), RunTarget::typeName(use.devType)},
    };
}

QByteArray JsonLines::start(const QString &runId, const BatchOptions &options, const QString &journalPath,
                            const QList<PackageUse> &packages, int targets)
{
    // "type" and "package" name the run's one type and package; a fleet of
    // several has "mixed" and null there, and every package in "packages".
    QJsonArray packageList;
    // Gathers the distinct types: three packages of types A, A and B leave two entries, hence
    // "mixed". Two packages of the same type still give that type's name, while "package" is null
    // because there are two of them.
    QSet<int> types;
    for (const PackageUse &use : packages) {
        packageList.append(packageObject(use));
        types.insert(use.devType);
    }
    // The first element is read only when the set holds exactly one, so an empty package list is
    // not dereferenced; it gives "mixed" as well.
    const QJsonValue type = types.size() == 1 ? QJsonValue(RunTarget::typeName(*types.cbegin()))
                                              : QJsonValue(QStringLiteral("mixed"));
    const QJsonValue package
        = packages.size() == 1 ? QJsonValue(packageObject(packages.first())) : QJsonValue(QJsonValue::Null);
    return line(QJsonObject {
        {QStringLiteral("event"), QStringLiteral("start")},
        {QStringLiteral("run_id"), runId},
        {QStringLiteral("time"), isoTime(QDateTime::currentDateTime())},
        {QStringLiteral("check"), options.check},
        {QStringLiteral("journal"), absolutePath(journalPath)},
        {QStringLiteral("type"), type},
        {QStringLiteral("package"), package},
        {QStringLiteral("packages"), packageList},
        {QStringLiteral("targets"), targets},
        {QStringLiteral("options"), runOptions(options)},
    });
}

QByteArray JsonLines::device(const QString &runId, const DeviceOutcome &outcome)
{
    // Negative numbers stand for "not known" in the outcome and become null: the slot, the
    // throughput and the time until the device was back. Slot 0 is written as 1. The time back is
    // divided as a double to keep its fraction, so 2500 ms is 2.5.
    QJsonObject event {
        {QStringLiteral("event"), QStringLiteral("device")},
        {QStringLiteral("run_id"), runId},
        {QStringLiteral("number"), outcome.number},
        {QStringLiteral("address"), outcome.address},
        {QStringLiteral("result"), outcome.result},
        {QStringLiteral("reason"), reasonValue(outcome.reason)},
        {QStringLiteral("start"), isoTime(outcome.started)},
        {QStringLiteral("end"), isoTime(outcome.ended)},
        {QStringLiteral("bytes_sent"), double(outcome.bytesSent)},
        {QStringLiteral("slot"),
         outcome.slot >= 0 ? QJsonValue(outcome.slot + 1) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("type"), RunTarget::typeName(outcome.devType)},
        {QStringLiteral("group"), nullWhenEmpty(outcome.group)},
        {QStringLiteral("package"), outcome.packageName},
        {QStringLiteral("transfer"), nullWhenEmpty(outcome.transferNote)},
        {QStringLiteral("throughput_bytes_per_s"),
         outcome.throughput() >= 0 ? QJsonValue(double(outcome.throughput())) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("version_before"), nullWhenEmpty(outcome.versionBefore)},
        {QStringLiteral("version_after"), nullWhenEmpty(outcome.versionAfter)},
        {QStringLiteral("back_after_s"), outcome.backAfterMs >= 0
                                             ? QJsonValue(double(outcome.backAfterMs) / 1000)
                                             : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("attempt"), nullWhenEmpty(outcome.attemptText())},
        // false: another attempt follows, and this is not the device's outcome.
        {QStringLiteral("final"), outcome.final},
    };
    return line(event);
}

QByteArray JsonLines::summary(const QString &runId, const Summary &summary)
{
    // Starts from the known results, not from the counts passed in, so a result that never
    // occurred is still listed with 0, the default QMap::value() returns. "Planned" is left out. A
    // text in the counts that is not a known result does not appear, so a new result has to be
    // added to RunJournal::knownResults() to be reported.
    QJsonObject counts;
    for (const QString &result : RunJournal::knownResults()) {
        if (result != QLatin1String("Planned"))
            counts.insert(result, summary.counts.value(result));
    }
    return line(QJsonObject {
        {QStringLiteral("event"), QStringLiteral("summary")},
        {QStringLiteral("run_id"), runId},
        {QStringLiteral("time"), isoTime(QDateTime::currentDateTime())},
        {QStringLiteral("targets"), summary.targets},
        {QStringLiteral("counts"), counts},
        {QStringLiteral("held_by"), holdName(summary.heldBy)},
        {QStringLiteral("journal"), absolutePath(summary.journalPath)},
        {QStringLiteral("export"), absolutePath(summary.exportPath)},
        {QStringLiteral("exit_status"), summary.exitStatus},
    });
}

QByteArray JsonLines::checked(const QString &runId, const ReachabilityCheck::Result &result,
                              const QString &group, bool current)
{
    // "version" and "version_error" are never both filled: a version that was read sets the first,
    // a failed try the second, and both are null when none was tried. "ping" and "port_open"
    // follow the same idea, where null means not tried and false means tried without success.
    QJsonValue version(QJsonValue::Null);
    if (result.versionTried && result.version.isRead())
        version = result.version.text;
    return line(QJsonObject {
        {QStringLiteral("event"), QStringLiteral("check")},
        {QStringLiteral("run_id"), runId},
        {QStringLiteral("address"), result.address},
        {QStringLiteral("group"), nullWhenEmpty(group)},
        {QStringLiteral("reachable"), result.reachable},
        {QStringLiteral("ping"),
         result.pinged ? QJsonValue(result.answeredPing) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("port_open"),
         result.portTried ? QJsonValue(result.portOpen) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("round_trip_ms"),
         result.roundTripMs >= 0 ? QJsonValue(double(result.roundTripMs)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("reason"), reasonValue(result.reason)},
        {QStringLiteral("version"), version},
        {QStringLiteral("version_error"), result.versionTried && !result.version.isRead()
                                              ? QJsonValue(result.version.error)
                                              : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("current"), current},
    });
}

QByteArray JsonLines::plan(const QString &runId, int targets, int reachable, qint64 estimateMs,
                           int exitStatus)
{
    // The estimate is rounded up to whole seconds, so a short wait does not show as none: 61200 ms
    // gives (61200 + 999) / 1000 = 62, and 1 ms gives 1. Exactly 0 stays 0, and a negative
    // estimate is null.
    return line(QJsonObject {
        {QStringLiteral("event"), QStringLiteral("plan")},
        {QStringLiteral("run_id"), runId},
        {QStringLiteral("time"), isoTime(QDateTime::currentDateTime())},
        {QStringLiteral("targets"), targets},
        {QStringLiteral("reachable"), reachable},
        // Nothing to estimate when no target can be reached.
        {QStringLiteral("estimated_seconds"),
         estimateMs < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double((estimateMs + 999) / 1000))},
        {QStringLiteral("exit_status"), exitStatus},
    });
}
