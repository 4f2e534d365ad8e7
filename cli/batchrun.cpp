/*
 * Carries one batch run from planned targets to exit status. start() plans, checks the output
 * paths, then either hands over to a CheckMode or opens the journal, fills the shared JobState and
 * starts a FleetUpgrade thread. From there the event loop drives it: queued engine signals print
 * outcomes, a timer redraws the live line, and the thread's end leads through runEnded, and
 * exportEnded when a workbook is wanted, to finish. finish settles the status from the flags
 * gathered on the way (first signal, broken journal, failed export) and from JobState, then emits
 * finished.
 */
#include "cli/batchrun.h"

#include "cli/checkmode.h"
#include "cli/jsonlines.h"
#include "cli/liveline.h"

#include "core/export/excel_savethread.h"
#include "core/run/fleetupgrade.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"
#include "core/run/snmpversion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUuid>

// The parameter hides the member of the same name, so the planner is given this->options: the copy
// that lives as long as the planner does, not the caller's object.
BatchRun::BatchRun(const BatchOptions &options, std::FILE *out, std::FILE *err, QObject *parent)
    : QObject(parent)
    , options(options)
    , output(out, err, options.json, options.quiet)
    , planner(this->options, &output)
{
}

BatchRun::~BatchRun()
{
    // The worker is a child of this object, so the QObject base would delete it only after this
    // body. It is told to break off first, while this object's members still exist.
    if (worker)
        worker->breakUpgrade();
}

bool BatchRun::refuse(const QString &message)
{
    // The constant false lets a caller report and fail in one statement, as in "return
    // refuse(...)".
    output.message(message);
    return false;
}

bool BatchRun::start()
{
    // A failed plan has two meanings: bad input, which fails the start, or a retry with no device
    // left, which counts as success.
    if (!planner.plan()) {
        if (!planner.nothingToRetry())
            return false;
        // Nothing was sent and nothing is wrong: the run ends at once, well.
        QMetaObject::invokeMethod(this, [this] { emit finished(ExitSuccessful); }, Qt::QueuedConnection);
        // finished is queued, not emitted here, so it arrives from the event loop after start()
        // has returned true, as it does for a real run.
        return true;
    }
    // Judged before the journal is created, so a refused export path leaves no journal file
    // behind.
    if (!checkExportTarget())
        return false;
    runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A check leaves here: it opens no journal and never gets a worker, which is why later methods
    // test check and worker for null.
    if (options.check)
        return checkJournalTarget() && startCheck();
    if (!openJournal())
        return false;

    const QStringList &addresses = planner.addresses();
    deviceLine = DeviceLine(addresses.size());
    JobState *job = JobState::instance();
    // The job's list must hold the same addresses as the planner, because finish compares the
    // number of successful devices in JobState with the planner's count.
    job->setIpList(addresses);
    job->setDevType(options.devType);
    job->setCredentials(options.userName, planner.singlePassword());
    job->setFilePath(options.packagePath);

    auto *fleet = new FleetUpgrade(planner.hasType(RunTarget::UpgradeSafely),
                                   planner.hasType(RunTarget::IpPdu), this);
    worker = fleet;
    // A copy, because the two flags set below belong to this run and are not part of what the
    // command line gave.
    RunOptions runOptions = options.run;
    // The terminal's outcome, workbook included, names every target.
    runOptions.recordHeldInJob = true;
    // The same test adds the three proof columns to the header in workbookRows, so the job's rows
    // and that header are decided alike.
    runOptions.proofInJob = provesUpgrades();
    worker->setRunOptions(runOptions);
    worker->engine()->setJournal(journal);
    worker->engine()->setVersionRead(&SnmpVersion::read);
    // All three connections are queued, so the slots run from this object's event loop and not
    // inside the emitting call. They are made before startRun, so no outcome can be missed.
    connect(worker->engine(), &RunEngine::journalFailed, this, &BatchRun::journalFailed,
            Qt::QueuedConnection);
    connect(worker->engine(), &RunEngine::deviceEnded, this, &BatchRun::printDeviceEnd, Qt::QueuedConnection);
    connect(worker, &QThread::finished, this, &BatchRun::runEnded, Qt::QueuedConnection);
    startProgress();
    // Written before the devices start, so the start line precedes every device line in the JSON
    // output.
    if (options.json)
        output.write(output.out(),
                     JsonLines::start(runId, options, journal->path(), planner.packages(), addresses.size()));
    output.print(output.humanOut(), QStringLiteral("Journal: %1").arg(QDir::toNativeSeparators(journal->path())));
    if (!worker->startRun(planner.targets()))
        return refuse(QStringLiteral("the run could not be started"));
    return true;
}

// Reads the planner's targets, so the answer holds only after plan() has succeeded. The run-wide
// option settles it at once; otherwise one target with its own verify time or version reading is
// enough.
bool BatchRun::provesUpgrades() const
{
    if (options.run.verify)
        return true;
    for (const RunTarget &target : planner.targets()) {
        if (target.verify > 0 || target.readsVersion())
            return true;
    }
    return false;
}

void BatchRun::startProgress()
{
    // Without a live line the timer stays null and the clock is never started. Whoever stops the
    // timer must test it first, and only the timer calls drawProgress, which reads the clock.
    if (!output.showsLiveLine())
        return;
    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &BatchRun::drawProgress);
    progressTimer->start(ProgressRefreshMs);
    clock.start();
}

bool BatchRun::checkExportTarget()
{
    if (options.exportPath.isEmpty())
        return true;
    const QFileInfo target(options.exportPath);
    const QString shown = QDir::toNativeSeparators(options.exportPath);
    // exists() follows a link and is false when its target is missing, so isSymLink() is asked
    // too: a dangling link also counts as taken.
    if (target.exists() || target.isSymLink())
        return refuse(QStringLiteral("the export file %1 exists already; it is never replaced").arg(shown));
    if (!target.absoluteDir().exists())
        return refuse(QStringLiteral("the folder of the export file %1 does not exist").arg(shown));
    if (!QFileInfo(target.absolutePath()).isWritable())
        return refuse(QStringLiteral("the folder of the export file %1 cannot be written").arg(shown));
    return true;
}

bool BatchRun::openJournal()
{
    journal = std::make_shared<RunJournal>();
    // A fleet's journal says each device's type, group and package; a run
    // that proves its upgrades or tries devices again says so there too.
    journal->setTargetColumns(options.targets == BatchOptions::Targets::Inventory
                              || options.run.tftpBlockSize > 0 || options.run.tftpWindowSize > 0
                              || options.run.retries > 0 || provesUpgrades());
    QString error;
    if (!options.journalPath.isEmpty()) {
        if (!journal->create(options.journalPath, &error))
            return refuse(QStringLiteral("no run journal: %1").arg(error));
        return true;
    }
    if (!journal->createInDefaultFolder(&error))
        return refuse(QStringLiteral("no run journal: %1").arg(error));
    return true;
}

// The journal a run would open, judged without creating it.
bool BatchRun::checkJournalTarget()
{
    if (!options.journalPath.isEmpty()) {
        const QFileInfo target(options.journalPath);
        const QString shown = QDir::toNativeSeparators(options.journalPath);
        if (target.exists() || target.isSymLink())
            return refuse(QStringLiteral("no run journal: %1 exists already").arg(shown));
        if (!target.absoluteDir().exists())
            return refuse(QStringLiteral("no run journal: the folder of %1 does not exist").arg(shown));
        if (!QFileInfo(target.absolutePath()).isWritable())
            return refuse(QStringLiteral("no run journal: the folder of %1 cannot be written").arg(shown));
        return true;
    }
    // The default folder is made when missing: the nearest folder that exists must take it.
    QFileInfo folder(RunJournal::defaultFolder());
    // Climbs one parent at a time and stops at the root at the latest. If the default were /a/b/c
    // and only /a existed, /a would be the folder judged.
    while (!folder.exists() && !folder.isRoot())
        folder = QFileInfo(folder.absolutePath());
    // isDir() also refuses a plain file standing where a folder is needed.
    if (!folder.isDir() || !folder.isWritable())
        return refuse(QStringLiteral("no run journal: %1 cannot be written").arg(QDir::toNativeSeparators(folder.absoluteFilePath())));
    return true;
}

bool BatchRun::startCheck()
{
    // check is set before startProgress, so drawProgress takes the check's branch from the first
    // tick.
    check = new CheckMode(options, &output, runId, planner.targets(), planner.packages(), this);
    connect(check, &CheckMode::finished, this, [this](int status) {
        if (progressTimer)
            progressTimer->stop();
        emit finished(status);
    });
    startProgress();
    check->start();
    return true;
}

void BatchRun::printDeviceEnd(const DeviceOutcome &outcome)
{
    // An attempt followed by another is no outcome of the device yet.
    if (outcome.final) {
        // A device that fails twice and then succeeds prints three outcomes but is counted once,
        // under its last result. The map starts a result it has not seen at 0.
        ++resultCounts[outcome.result];
        summaryLine.add(outcome);
    }
    if (options.json) {
        output.write(output.out(), JsonLines::device(runId, outcome));
        return;
    }
    output.print(output.out(), deviceLine.add(outcome));
}

void BatchRun::journalFailed(const QString &text)
{
    // The run is not stopped here; the flag makes finish report ExitNotWritten unless a signal
    // came first.
    journalBroken = true;
    output.message(text);
}

void BatchRun::drawProgress()
{
    if (check) {
        output.drawLiveLine(check->liveLineText(output.terminalWidth()));
        return;
    }
    if (!worker)
        return;
    QList<LiveLine::Device> inFlight;
    const QVector<RunEngine::SlotState> slotStates = worker->engine()->slotStates();
    for (const RunEngine::SlotState &slot : slotStates) {
        // A slot without an address has no device to show.
        if (!slot.address.isEmpty())
            inFlight.append({slot.address, slot.percent});
    }
    output.drawLiveLine(LiveLine::text(JobState::instance()->doneCount(), planner.addresses().size(),
                                       clock.elapsed(), inFlight, output.terminalWidth(),
                                       worker->engine()->waiting()));
}

void BatchRun::stopStartingDevices(int signalNumber)
{
    // A check sends nothing that could be cut: it ends at once.
    if (check) {
        output.message(QStringLiteral("the check was interrupted"));
        // SIGINT is 2, so an interrupted check ends with 128 + 2 = 130.
        emit finished(ExitSignalBase + signalNumber);
        return;
    }
    // Only the first signal counts: a later call neither changes the exit status nor repeats the
    // message.
    if (!worker || firstSignal != 0)
        return;
    firstSignal = signalNumber;
    output.message(options.run.verify || provesUpgrades()
                       ? QStringLiteral("no further device starts; the devices in flight finish and "
                                        "are waited for until they are back (a second SIGINT or SIGTERM "
                                        "breaks them off, a third ends at once; a hangup never does)")
                       : QStringLiteral("no further device starts; the devices in flight finish "
                                        "(a second SIGINT or SIGTERM breaks them off, a third ends at "
                                        "once; a hangup never does)"));
    worker->stopStartingDevices();
}

void BatchRun::breakOffDevices()
{
    if (!worker)
        return;
    output.message(QStringLiteral("breaking off the devices in flight (a third SIGINT or SIGTERM ends at once)"));
    // The run still ends through the thread's finished signal, so the export, summary and exit
    // status follow as usual.
    worker->requestBreak();
}

void BatchRun::callerGone(const QString &what)
{
    output.message(QStringLiteral("the program that started pellmore-batch has gone away (%1)").arg(what));
}

void BatchRun::runEnded()
{
    // Stopped before the line is cleared, or another tick could draw it again among the closing
    // lines.
    if (progressTimer)
        progressTimer->stop();
    output.clearLiveLine();
    // Outcomes still queued for printing come first.
    QCoreApplication::sendPostedEvents(this);
    if (options.exportPath.isEmpty()) {
        finish();
        return;
    }
    exporter = new Excel_SaveThread(this);
    connect(exporter, &Excel_SaveThread::saveFinished, this, &BatchRun::exportEnded);
    QString path = options.exportPath;
    // sizeof counts the terminating null, so 6 - 1 = 5 characters go and "run.xlsx" becomes "run".
    // The cut is blind and relies on the path having that ending.
    path.chop(int(sizeof(".xlsx") - 1));
    // A save that cannot start takes the same way as one that fails, so finish still runs.
    if (!exporter->startSave(path, workbookRows()))
        exportEnded(false);
}

// The window's workbook is rows only; this one is read by scripts too, so its
// first row names the columns, in the words of the journal's header.
QList<QStringList> BatchRun::workbookRows() const
{
    QStringList header {QStringLiteral("number"), QStringLiteral("time"), QStringLiteral("address"),
                        QStringLiteral("result"), QStringLiteral("reason")};
    if (provesUpgrades())
        header << QStringLiteral("version_before") << QStringLiteral("version_after")
               << QStringLiteral("back_after_s");
    // Rows are appended as they come from the job, so the header's order must match theirs: five
    // columns, or eight with proof.
    return QList<QStringList> {header} + JobState::instance()->resultRows();
}

void BatchRun::exportEnded(bool saved)
{
    if (saved) {
        output.print(output.humanOut(), QStringLiteral("Exported: %1").arg(QDir::toNativeSeparators(options.exportPath)));
    } else {
        exportFailed = true;
        const QString reason = exporter->failureReason();
        output.message(
            QStringLiteral("the export to %1 failed%2")
                .arg(QDir::toNativeSeparators(options.exportPath), reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    }
    finish();
}

bool BatchRun::heldBySafetyStop() const
{
    // Other causes of a hold do not count here and leave the status to the later tests in finish.
    const RunEngine::Hold hold = worker ? worker->engine()->holdCause() : RunEngine::Hold::None;
    return hold == RunEngine::Hold::Canary || hold == RunEngine::Hold::FailureLimit;
}

void BatchRun::finish()
{
    const JobState::Snapshot job = JobState::instance()->snapshot();
    // The window's status text counts the held devices as failures; this line tells them apart.
    output.print(output.humanOut(), summaryLine.text());
    // The first match wins: signal, unwritten journal or export, safety stop, then devices not
    // successful. A run stopped by SIGTERM whose journal also broke ends with 143, not 4. The size
    // comparison catches devices with no outcome at all: 9 successes and no failure out of 10
    // addresses still gives 1.
    int status = ExitSuccessful;
    if (firstSignal != 0)
        status = ExitSignalBase + firstSignal;
    else if (journalBroken || exportFailed)
        status = ExitNotWritten;
    else if (heldBySafetyStop())
        status = ExitHeld;
    else if (!job.failList.isEmpty() || job.okList.size() != planner.addresses().size())
        status = ExitNotAllSuccessful;
    if (options.json) {
        JsonLines::Summary summary;
        summary.targets = planner.addresses().size();
        summary.counts = resultCounts;
        summary.heldBy = worker ? worker->engine()->holdCause() : RunEngine::Hold::None;
        summary.journalPath = journal ? journal->path() : QString();
        // Left empty after a failed export, so the summary never names a workbook that was not
        // saved.
        summary.exportPath = exportFailed ? QString() : options.exportPath;
        summary.exitStatus = status;
        output.write(output.out(), JsonLines::summary(runId, summary));
    }
    emit finished(status);
}
