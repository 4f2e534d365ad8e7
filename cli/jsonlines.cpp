#include "cli/jsonlines.h"

#include "cli/batchoptions.h"
#include "core/package/packageimage.h"
#include "core/run/deviceoutcome.h"
#include "core/run/runjournal.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

QJsonValue isoTime(const QDateTime &time)
{
    if (!time.isValid())
        return QJsonValue::Null;
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QJsonValue nullWhenEmpty(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QJsonValue reasonValue(const OutcomeReason &reason)
{
    if (reason.isEmpty())
        return QJsonValue::Null;
    return QJsonObject {
        {QStringLiteral("category"), reason.categoryName()},
        {QStringLiteral("detail"), reason.detail()},
    };
}

QJsonValue absolutePath(const QString &path)
{
    return path.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QFileInfo(path).absoluteFilePath());
}

QJsonValue holdName(RunEngine::Hold hold)
{
    switch (hold) {
    case RunEngine::Hold::None:
        break;
    case RunEngine::Hold::Break:
        return QStringLiteral("break");
    case RunEngine::Hold::Canary:
        return QStringLiteral("canary");
    case RunEngine::Hold::FailureLimit:
        return QStringLiteral("failure limit");
    case RunEngine::Hold::Journal:
        return QStringLiteral("journal");
    }
    return QJsonValue::Null;
}

QJsonObject runOptions(const BatchOptions &options)
{
    QJsonValue failureLimit = QJsonValue::Null;
    if (options.run.maxFailures > 0)
        failureLimit = options.run.maxFailuresPercent
                           ? QJsonValue(QStringLiteral("%1%").arg(options.run.maxFailures))
                           : QJsonValue(options.run.maxFailures);
    return QJsonObject {
        {QStringLiteral("at_once"), options.run.atOnce},
        {QStringLiteral("pause_ms"), options.run.pauseMs},
        {QStringLiteral("send_interval_ms"), options.run.sendIntervalMs},
        {QStringLiteral("canary"), options.run.canary},
        {QStringLiteral("max_failures"), failureLimit},
        {QStringLiteral("ping"), options.run.ping},
        {QStringLiteral("user"), nullWhenEmpty(options.userName)},
    };
}

} // namespace

QByteArray JsonLines::line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray JsonLines::start(const QString &runId, const BatchOptions &options, const QString &journalPath,
                            const PackageImage &package, int targets)
{
    return line(QJsonObject {
        {QStringLiteral("event"), QStringLiteral("start")},
        {QStringLiteral("run_id"), runId},
        {QStringLiteral("time"), isoTime(QDateTime::currentDateTime())},
        {QStringLiteral("check"), options.check},
        {QStringLiteral("journal"), absolutePath(journalPath)},
        {QStringLiteral("type"),
         options.devType == 1 ? QStringLiteral("upgrade-safely") : QStringLiteral("ip-pdu")},
        {QStringLiteral("package"),
         QJsonObject {
             {QStringLiteral("name"), package.fileName()},
             {QStringLiteral("size"), double(package.size())},
             {QStringLiteral("sha256"), package.sha256()},
         }},
        {QStringLiteral("targets"), targets},
        {QStringLiteral("options"), runOptions(options)},
    });
}

QByteArray JsonLines::device(const QString &runId, const DeviceOutcome &outcome)
{
    return line(QJsonObject {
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
    });
}

QByteArray JsonLines::summary(const QString &runId, const Summary &summary)
{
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

QByteArray JsonLines::checked(const QString &runId, const ReachabilityCheck::Result &result)
{
    return line(QJsonObject {
        {QStringLiteral("event"), QStringLiteral("check")},
        {QStringLiteral("run_id"), runId},
        {QStringLiteral("address"), result.address},
        {QStringLiteral("reachable"), result.reachable},
        {QStringLiteral("ping"),
         result.pinged ? QJsonValue(result.answeredPing) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("port_open"),
         result.portTried ? QJsonValue(result.portOpen) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("round_trip_ms"),
         result.roundTripMs >= 0 ? QJsonValue(double(result.roundTripMs)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("reason"), reasonValue(result.reason)},
    });
}

QByteArray JsonLines::plan(const QString &runId, int targets, int reachable, qint64 estimateMs,
                           int exitStatus)
{
    return line(QJsonObject {
        {QStringLiteral("event"), QStringLiteral("plan")},
        {QStringLiteral("run_id"), runId},
        {QStringLiteral("time"), isoTime(QDateTime::currentDateTime())},
        {QStringLiteral("targets"), targets},
        {QStringLiteral("reachable"), reachable},
        {QStringLiteral("estimated_seconds"), double((estimateMs + 999) / 1000)},
        {QStringLiteral("exit_status"), exitStatus},
    });
}
