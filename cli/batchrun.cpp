#include "cli/batchrun.h"

#include "cli/inputfile.h"
#include "cli/jsonlines.h"
#include "cli/liveline.h"

#include "core/export/excel_savethread.h"
#include "core/logging/logging.h"
#include "core/package/packagecheck.h"
#include "core/package/packageimage.h"
#include "core/package/regularfile.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"
#include "core/run/tcpupgrade.h"
#include "core/run/tftpupgrade.h"
#include "core/transfer/tcpclient.h"
#include "core/transfer/tcpupload.h"
#include "core/transfer/tftp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUuid>

#include <csignal>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int DefaultTerminalWidth = 80;

int terminalWidth(std::FILE *stream)
{
    struct winsize size;
    if (::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DefaultTerminalWidth;
}

struct termios promptTerminal;
volatile std::sig_atomic_t promptTerminalSaved = 0;

// A signal at the prompt gives the terminal its echo back and ends the
// program: nothing has been started, no journal created.
void onSignalAtPrompt(int number)
{
    if (promptTerminalSaved)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptTerminal);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "\n", 1);
    ::_exit(BatchRun::ExitSignalBase + number);
}

// The password typed on the terminal, without echo.
bool promptPassword(std::FILE *err, QString *password)
{
    std::fputs("Password: ", err);
    std::fflush(err);
    const int signalNumbers[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous[3];
    struct sigaction atPrompt = {};
    atPrompt.sa_handler = onSignalAtPrompt;
    sigemptyset(&atPrompt.sa_mask);
    for (int i = 0; i < 3; ++i)
        ::sigaction(signalNumbers[i], &atPrompt, &previous[i]);
    const bool terminal = ::tcgetattr(STDIN_FILENO, &promptTerminal) == 0;
    promptTerminalSaved = terminal;
    if (terminal) {
        struct termios silent = promptTerminal;
        silent.c_lflag &= tcflag_t(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    QFile in;
    QByteArray line;
    if (in.open(STDIN_FILENO, QIODevice::ReadOnly | QIODevice::Unbuffered))
        line = in.readLine(BatchRun::MaxPasswordFileBytes);
    if (terminal)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptTerminal);
    promptTerminalSaved = 0;
    for (int i = 0; i < 3; ++i)
        ::sigaction(signalNumbers[i], &previous[i], nullptr);
    std::fputs("\n", err);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    return true;
}

QString checkLine(const ReachabilityCheck::Result &result)
{
    QStringList how;
    if (result.pinged)
        how << (result.answeredPing ? QStringLiteral("answers ping") : QStringLiteral("no answer to ping"));
    if (result.portTried)
        how << (result.portOpen ? QStringLiteral("port %1 open").arg(TcpClient::DevicePort)
                                : result.reason.text());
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

BatchRun::BatchRun(const BatchOptions &options, std::FILE *out, std::FILE *err, QObject *parent)
    : QObject(parent)
    , options(options)
    , out(out)
    , err(err)
    , liveProgress(!options.quiet && ::isatty(fileno(err)) == 1
                   && !QStringList {QString(), QStringLiteral("dumb")}.contains(qEnvironmentVariable("TERM")))
{
    // Log lines go out through the same writer, so that none is glued to the live line.
    logTarget = this;
    previousHandler = qInstallMessageHandler(&BatchRun::handleLogMessage);
}

std::atomic<BatchRun *> BatchRun::logTarget {nullptr};

void BatchRun::handleLogMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    BatchRun *run = logTarget.load();
    const QString line = qFormatLogMessage(type, context, message);
    if (run && type != QtFatalMsg) {
        run->printLogLine(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        std::abort();
}

void BatchRun::printLogLine(const QString &line)
{
    const QByteArray text = line.toLocal8Bit() + '\n';
    writer.write(err, progressShown.exchange(false) ? "\r\033[K" + text : text);
}

BatchRun::~BatchRun()
{
    if (worker)
        worker->breakUpgrade();
    qInstallMessageHandler(previousHandler);
    logTarget = nullptr;
}

bool BatchRun::refuse(const QString &message)
{
    print(err, QStringLiteral("pellmore-batch: %1").arg(message));
    return false;
}

void BatchRun::print(std::FILE *stream, const QString &line)
{
    // The live line shares the terminal with both streams.
    clearProgress();
    writer.write(stream, line.toLocal8Bit() + '\n');
}

bool BatchRun::start()
{
    QString error;
    QStringList warnings;
    if (!options.readTargets(&addresses, &error, &warnings))
        return refuse(error);
    for (const QString &warning : qAsConst(warnings))
        print(err, QStringLiteral("pellmore-batch: %1").arg(warning));
    // A run over nothing would report a success nobody had.
    if (addresses.isEmpty() && options.targets == BatchOptions::Targets::RetryFailed)
        return refuse(QStringLiteral("nothing to retry: every device of %1 ended \"Successful\"")
                          .arg(options.targetArguments.value(0)));
    if (addresses.isEmpty())
        return refuse(QStringLiteral("no targets: the list is empty"));
    QString password;
    if (options.devType == 1 && !readPassword(&password))
        return false;
    if (!takePackage() || !checkExportTarget())
        return false;
    runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (options.check)
        return checkJournalTarget() && startCheck();
    if (!openJournal())
        return false;

    JobState *job = JobState::instance();
    job->setIpList(addresses);
    job->setDevType(options.devType);
    job->setCredentials(options.userName, password);
    job->setFilePath(options.packagePath);

    if (options.devType == 1) {
        auto *tcp = new TcpUpgrade(this);
        connect(tcp, &TcpUpgrade::failureSig, this, &BatchRun::printFailure);
        worker = tcp;
    } else {
        worker = new TftpUpgrade(this);
    }
    RunOptions runOptions = options.run;
    // The terminal's outcome, workbook included, names every target.
    runOptions.recordHeldInJob = true;
    worker->setRunOptions(runOptions);
    worker->engine()->setJournal(journal);
    connect(worker->engine(), &RunEngine::journalFailed, this, &BatchRun::journalFailed,
            Qt::QueuedConnection);
    connect(worker->engine(), &RunEngine::deviceEnded, this, &BatchRun::printDeviceEnd, Qt::QueuedConnection);
    connect(worker, &QThread::finished, this, &BatchRun::runEnded, Qt::QueuedConnection);
    if (liveProgress) {
        progressTimer = new QTimer(this);
        connect(progressTimer, &QTimer::timeout, this, &BatchRun::drawProgress);
        progressTimer->start(ProgressRefreshMs);
        clock.start();
    }
    if (options.json)
        writer.write(out, JsonLines::start(runId, options, journal->path(), *package, addresses.size()));
    print(humanOut(), QStringLiteral("Journal: %1").arg(journal->path()));
    if (!worker->startUpgrade(package))
        return refuse(QStringLiteral("the run could not be started"));
    return true;
}

bool BatchRun::readPassword(QString *password)
{
    if (!options.passwordFile.isEmpty()) {
        QByteArray bytes;
        QString why;
        if (!InputFile::read(options.passwordFile, MaxPasswordFileBytes, &bytes, &why))
            return refuse(QStringLiteral("cannot read the password file: %1").arg(why));
        const QFileInfo info(options.passwordFile);
        if (info.isFile() && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
            print(err, QStringLiteral("pellmore-batch: warning: the password file %1 can be read by other "
                                      "users (chmod 600 %1)")
                           .arg(options.passwordFile));
        QByteArray line = bytes.split('\n').constFirst();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        *password = QString::fromUtf8(line);
    } else if (qEnvironmentVariableIsSet("PELLMORE_PASSWORD")) {
        *password = qEnvironmentVariable("PELLMORE_PASSWORD");
    } else if (::isatty(STDIN_FILENO) == 1) {
        promptPassword(err, password);
    } else {
        return refuse(QStringLiteral("no password: give --password-file FILE or PELLMORE_PASSWORD"));
    }
    if (password->isEmpty())
        return refuse(QStringLiteral("the password is empty"));
    return true;
}

bool BatchRun::takePackage()
{
    const QString path = options.packagePath;
    if (!QFileInfo::exists(path))
        return refuse(QStringLiteral("%1: no such package file").arg(path));
    if (!PackageCheck::passesNameTest(path))
        return refuse(QStringLiteral("%1: Upgrade file format error!, please re-select").arg(path));
    QString reason;
    package = PackageCheck::takeCopy(path, options.devType == 1, &reason);
    if (!package)
        return refuse(
            QStringLiteral("%1: Upgrade file content error!, please re-select (%2)").arg(path, reason));
    return true;
}

bool BatchRun::checkExportTarget()
{
    if (options.exportPath.isEmpty())
        return true;
    const QFileInfo target(options.exportPath);
    if (target.exists() || target.isSymLink())
        return refuse(QStringLiteral("the export file %1 exists already; it is never replaced")
                          .arg(options.exportPath));
    if (!target.absoluteDir().exists())
        return refuse(
            QStringLiteral("the folder of the export file %1 does not exist").arg(options.exportPath));
    return true;
}

bool BatchRun::openJournal()
{
    journal = std::make_shared<RunJournal>();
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
        if (target.exists() || target.isSymLink())
            return refuse(QStringLiteral("no run journal: %1 exists already").arg(options.journalPath));
        if (!target.absoluteDir().exists())
            return refuse(
                QStringLiteral("no run journal: the folder of %1 does not exist").arg(options.journalPath));
        if (!QFileInfo(target.absolutePath()).isWritable())
            return refuse(QStringLiteral("no run journal: the folder of %1 cannot be written")
                              .arg(options.journalPath));
        return true;
    }
    // The default folder is made when missing: the nearest folder that exists must take it.
    QFileInfo folder(RunJournal::defaultFolder());
    while (!folder.exists() && !folder.isRoot())
        folder = QFileInfo(folder.absolutePath());
    if (!folder.isDir() || !folder.isWritable())
        return refuse(QStringLiteral("no run journal: %1 cannot be written").arg(folder.absoluteFilePath()));
    return true;
}

bool BatchRun::startCheck()
{
    const bool tcp = options.devType == 1;
    check = new ReachabilityCheck(options.run.ping, tcp, this);
    connect(
        check, &ReachabilityCheck::deviceChecked, this,
        [this](const ReachabilityCheck::Result &result) { checked.append(result); }, Qt::QueuedConnection);
    connect(check, &ReachabilityCheck::finished, this, &BatchRun::checkEnded, Qt::QueuedConnection);
    if (options.json)
        writer.write(out, JsonLines::start(runId, options, QString(), *package, addresses.size()));
    print(humanOut(), QStringLiteral("Checking %1 %2 (package %3, %4 bytes, SHA-256 %5)")
                          .arg(addresses.size())
                          .arg(addresses.size() == 1 ? QStringLiteral("target") : QStringLiteral("targets"))
                          .arg(package->fileName())
                          .arg(package->size())
                          .arg(package->sha256()));
    if (liveProgress) {
        progressTimer = new QTimer(this);
        connect(progressTimer, &QTimer::timeout, this, &BatchRun::drawProgress);
        progressTimer->start(ProgressRefreshMs);
        clock.start();
    }
    check->start(addresses);
    return true;
}

void BatchRun::checkEnded()
{
    if (progressTimer)
        progressTimer->stop();
    clearProgress();
    QCoreApplication::sendPostedEvents(this);
    std::sort(checked.begin(), checked.end(),
              [](const ReachabilityCheck::Result &a, const ReachabilityCheck::Result &b) {
                  return a.index < b.index;
              });
    int reachable = 0;
    for (const ReachabilityCheck::Result &result : qAsConst(checked)) {
        reachable += result.reachable ? 1 : 0;
        if (options.json)
            writer.write(out, JsonLines::checked(runId, result));
        else
            print(out, checkLine(result));
    }
    const bool tcp = options.devType == 1;
    const qint64 estimateMs = ReachabilityCheck::estimatedRunMs(
        checked, package->size(), tcp ? TcpUpload::BlockSize : Tftp::BlockSize, options.run, tcp);
    const int status = reachable == addresses.size() ? ExitSuccessful : ExitNotAllSuccessful;
    print(humanOut(),
          QStringLiteral("Plan: %1 of %2 reachable; %3 at once with a pause of %4 ms: about %5 "
                         "(transfers at the measured round trip; the devices' flashing not counted)")
              .arg(reachable)
              .arg(addresses.size())
              .arg(options.run.atOnce)
              .arg(options.run.pauseMs)
              .arg(durationText(estimateMs)));
    if (options.json)
        writer.write(out, JsonLines::plan(runId, addresses.size(), reachable, estimateMs, status));
    emit finished(status);
}

void BatchRun::printDeviceEnd(const DeviceOutcome &outcome)
{
    ++resultCounts[outcome.result];
    if (options.json) {
        clearProgress();
        writer.write(out, JsonLines::device(runId, outcome));
        return;
    }
    QString line = QStringLiteral("[%1/%2] %3 %4")
                       .arg(outcome.number)
                       .arg(addresses.size())
                       .arg(outcome.address, outcome.result);
    if (!outcome.reason.isEmpty())
        line += QStringLiteral(" (%1)").arg(outcome.reason.text());
    print(out, line);
}

void BatchRun::journalFailed(const QString &text)
{
    journalBroken = true;
    print(err, QStringLiteral("pellmore-batch: %1").arg(text));
}

void BatchRun::printFailure(const QString &text)
{
    // The device's own line on standard output says the same.
    if (!options.quiet)
        print(err, text);
}

void BatchRun::drawProgress()
{
    if (check) {
        writer.write(err, "\r\033[K"
                              + LiveLine::text(checked.size(), addresses.size(), clock.elapsed(), {},
                                               terminalWidth(err))
                                    .toLocal8Bit());
        progressShown = true;
        return;
    }
    if (!worker)
        return;
    QList<LiveLine::Device> inFlight;
    const QVector<RunEngine::SlotState> slotStates = worker->engine()->slotStates();
    for (const RunEngine::SlotState &slot : slotStates) {
        if (!slot.address.isEmpty())
            inFlight.append({slot.address, slot.percent});
    }
    const QString line = LiveLine::text(JobState::instance()->doneCount(), addresses.size(), clock.elapsed(),
                                        inFlight, terminalWidth(err));
    writer.write(err, "\r\033[K" + line.toLocal8Bit());
    progressShown = true;
}

void BatchRun::clearProgress()
{
    if (progressShown.exchange(false))
        writer.write(err, "\r\033[K");
}

void BatchRun::interrupt(int signalNumber)
{
    // A check sends nothing that could be cut: it ends at once.
    if (check) {
        print(err, QStringLiteral("pellmore-batch: the check was interrupted"));
        emit finished(ExitSignalBase + signalNumber);
        return;
    }
    if (!worker)
        return;
    if (++signalCount == 1) {
        firstSignal = signalNumber;
        print(err, QStringLiteral("pellmore-batch: no further device starts; the devices in flight finish "
                                  "(a second signal breaks them off, a third ends at once)"));
        worker->stopStartingDevices();
    } else if (signalCount == 2) {
        print(err, QStringLiteral("pellmore-batch: breaking off the devices in flight (a third signal ends "
                                  "at once)"));
        worker->requestBreak();
    }
}

void BatchRun::runEnded()
{
    if (progressTimer)
        progressTimer->stop();
    clearProgress();
    // Outcomes still queued for printing come first.
    QCoreApplication::sendPostedEvents(this);
    if (options.exportPath.isEmpty()) {
        finish();
        return;
    }
    exporter = new Excel_SaveThread(this);
    connect(exporter, &Excel_SaveThread::saveFinished, this, &BatchRun::exportEnded);
    QString path = options.exportPath;
    path.chop(int(sizeof(".xlsx") - 1));
    if (!exporter->startSave(path, JobState::instance()->resultRows()))
        exportEnded(false);
}

void BatchRun::exportEnded(bool saved)
{
    if (saved) {
        print(humanOut(), QStringLiteral("Exported: %1").arg(options.exportPath));
    } else {
        exportFailed = true;
        print(err, QStringLiteral("pellmore-batch: the export to %1 failed").arg(options.exportPath));
    }
    finish();
}

bool BatchRun::heldBySafetyStop() const
{
    const RunEngine::Hold hold = worker ? worker->engine()->holdCause() : RunEngine::Hold::None;
    return hold == RunEngine::Hold::Canary || hold == RunEngine::Hold::FailureLimit;
}

void BatchRun::finish()
{
    const JobState::Snapshot job = JobState::instance()->snapshot();
    print(humanOut(), job.statusText);
    int status = ExitSuccessful;
    if (firstSignal != 0)
        status = ExitSignalBase + firstSignal;
    else if (journalBroken || exportFailed)
        status = ExitNotWritten;
    else if (heldBySafetyStop())
        status = ExitHeld;
    else if (!job.failList.isEmpty() || job.okList.size() != addresses.size())
        status = ExitNotAllSuccessful;
    if (options.json) {
        JsonLines::Summary summary;
        summary.targets = addresses.size();
        summary.counts = resultCounts;
        summary.heldBy = worker ? worker->engine()->holdCause() : RunEngine::Hold::None;
        summary.journalPath = journal ? journal->path() : QString();
        summary.exportPath = exportFailed ? QString() : options.exportPath;
        summary.exitStatus = status;
        writer.write(out, JsonLines::summary(runId, summary));
    }
    emit finished(status);
}
