#pragma once

#include "cli/packageuse.h"
#include "core/run/reachabilitycheck.h"
#include "core/run/runengine.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

struct BatchOptions;
struct DeviceOutcome;

// The events of pellmore-batch --json: one JSON object per line, for scripts
// and orchestrators. Times are ISO 8601 with the offset; slots count from 1.
class JsonLines
{
public:
    struct Summary
    {
        int targets = 0;
        QMap<QString, int> counts; // per result text
        RunEngine::Hold heldBy = RunEngine::Hold::None;
        QString journalPath;
        QString exportPath; // empty when nothing was exported
        int exitStatus = 0;
    };

    static QByteArray start(const QString &runId, const BatchOptions &options, const QString &journalPath,
                            const QList<PackageUse> &packages, int targets);
    static QByteArray device(const QString &runId, const DeviceOutcome &outcome);
    static QByteArray summary(const QString &runId, const Summary &summary);
    // --check: one event per target (current: already on the expected
    // version), then the plan.
    static QByteArray checked(const QString &runId, const ReachabilityCheck::Result &result,
                              const QString &group, bool current = false);
    static QByteArray plan(const QString &runId, int targets, int reachable, qint64 estimateMs,
                           int exitStatus);

private:
    static QByteArray line(const QJsonObject &object);
};
