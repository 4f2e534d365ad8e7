#pragma once

#include "cli/batchoptions.h"
#include "cli/packageuse.h"
#include "core/run/reachabilitycheck.h"
#include "core/run/runtarget.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class TerminalOutput;

// --check: every target asked whether it can be reached (ping, and the port
// of the devices whose transfer opens a connection), a line for each and a
// plan with an estimate of the run's duration. No journal, nothing sent.
// Main thread.
class CheckMode final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CheckMode)

public:
    CheckMode(const BatchOptions &options, TerminalOutput *output, const QString &runId,
              const QList<RunTarget> &targets, const QList<PackageUse> &packages, QObject *parent = nullptr);

    void start();
    // The live line's text while the check runs.
    QString liveLineText(int width) const;

signals:
    // 0 when every target can be reached, else 1.
    void finished(int exitStatus);

private:
    void printPackages();
    void checkEnded();

    const BatchOptions &options;
    TerminalOutput *output;
    QString runId;
    QList<RunTarget> targets;
    QStringList addresses;
    QList<PackageUse> packages;
    ReachabilityCheck *check = nullptr;
    QList<ReachabilityCheck::Result> checked;
    QElapsedTimer clock;
};
