#pragma once

#include "cli/batchoptions.h"
#include "cli/packageuse.h"
#include "cli/runestimate.h"
#include "core/run/reachabilitycheck.h"
#include "core/run/runtarget.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class TerminalOutput;

// --check: every target asked whether it can be reached (ping, and the port
// of the devices whose transfer opens a connection) and, when asked, for its
// version; a line for each and a plan with an estimate of the run's duration
// that counts the waits the run's rules will have. No journal, nothing sent.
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
    // 0 when every target can be reached and every version asked for was
    // read, else 1.
    void finished(int exitStatus);

private:
    // What the check found, for the versions' line, the status and the plan.
    struct Counts
    {
        int reachable = 0;
        int versionsRead = 0;
        int current = 0;
        int unread = 0; // reachable devices whose version was asked for and not read
        QMap<QString, int> unreadBy; // by cause
        int reachableToUpgrade = 0;
        int watched = 0; // devices a run watches back from their reboot
        bool grouped = false;
        // The devices a run would try, with the assumed wait for those
        // watched back, and with the longest wait --back-within allows.
        QList<RunEstimate::Device> devices;
        QList<RunEstimate::Device> longestDevices;
    };

    void printPackages();
    void checkEnded();
    void count(const ReachabilityCheck::Result &result, const RunTarget &target, Counts *counts) const;
    bool watchesBack(const RunTarget &target) const;
    void printVersions(const Counts &counts);
    // The plan's line; returns the estimate, -1 when a run would send nothing.
    qint64 printPlan(const Counts &counts);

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
