#include "cli/batchrun.h"

#include "cli/credentialsfile.h"
#include "cli/inputfile.h"
#include "cli/jsonlines.h"
#include "cli/liveline.h"

#include "core/addresses/ipv4address.h"
#include "core/export/excel_savethread.h"
#include "core/package/packagecheck.h"
#include "core/package/packageimage.h"
#include "core/run/fleetupgrade.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"
#include "core/transfer/tcpclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <algorithm>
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
    const bool planned = options.targets == BatchOptions::Targets::Inventory ? planInventory() : planList();
    if (!planned || !checkExportTarget())
        return false;
    runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (options.check)
        return checkJournalTarget() && startCheck();
    if (!openJournal())
        return false;

    JobState *job = JobState::instance();
    job->setIpList(addresses);
    job->setDevType(options.devType);
    job->setCredentials(options.userName, singlePassword);
    job->setFilePath(options.packagePath);

    auto *fleet = new FleetUpgrade(hasType(RunTarget::UpgradeSafely), hasType(RunTarget::IpPdu), this);
    connect(fleet, &FleetUpgrade::failureSig, this, &BatchRun::printFailure);
    worker = fleet;
    RunOptions runOptions = options.run;
    // The terminal's outcome, workbook included, names every target.
    runOptions.recordHeldInJob = true;
    worker->setRunOptions(runOptions);
    worker->engine()->setJournal(journal);
    connect(worker->engine(), &RunEngine::journalFailed, this, &BatchRun::journalFailed,
            Qt::QueuedConnection);
    connect(worker->engine(), &RunEngine::deviceEnded, this, &BatchRun::printDeviceEnd, Qt::QueuedConnection);
    connect(worker, &QThread::finished, this, &BatchRun::runEnded, Qt::QueuedConnection);
    startProgress();
    if (options.json)
        writer.write(out, JsonLines::start(runId, options, journal->path(), packages, addresses.size()));
    print(humanOut(), QStringLiteral("Journal: %1").arg(journal->path()));
    if (!worker->startRun(targets))
        return refuse(QStringLiteral("the run could not be started"));
    return true;
}

void BatchRun::startProgress()
{
    if (!liveProgress)
        return;
    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &BatchRun::drawProgress);
    progressTimer->start(ProgressRefreshMs);
    clock.start();
}

bool BatchRun::hasType(int devType) const
{
    for (const RunTarget &target : targets) {
        if (target.devType == devType)
            return true;
    }
    return false;
}

// One type, one package and one login for every address of the list.
bool BatchRun::planList()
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
    if (options.devType == RunTarget::UpgradeSafely) {
        QHash<QString, QString> passwords;
        if (!readPasswords({options.userName}, &passwords))
            return false;
        singlePassword = passwords.value(options.userName);
    }
    if (!takePackage(options.packagePath, options.devType, QString()))
        return false;
    targets = RunEngine::targetsOf(addresses, packages.constLast().image);
    for (RunTarget &target : targets)
        target.devType = options.devType;
    return true;
}

// Each row of the inventory with its own type, package, login and group.
bool BatchRun::planInventory()
{
    const QString path = options.targetArguments.value(0);
    const QString name = path == QLatin1String("-") ? QStringLiteral("standard input") : path;
    QByteArray bytes;
    QString error;
    if (!InputFile::read(path, Inventory::MaxBytes, &bytes, &error))
        return refuse(QStringLiteral("cannot read the inventory %1: %2").arg(name, error));
    QList<Inventory::Row> rows;
    if (!Inventory::parse(bytes, name, &rows, &error))
        return refuse(error);
    if (!options.retryJournal.isEmpty() && !keepRowsToRetry(&rows))
        return false;
    if (rows.isEmpty())
        return refuse(QStringLiteral("no targets: the inventory %1 lists no device").arg(name));

    const QDir folder = path == QLatin1String("-") ? QDir::current() : QFileInfo(path).absoluteDir();
    QStringList users;
    for (const Inventory::Row &row : qAsConst(rows)) {
        const QString where = QStringLiteral("%1:%2: ").arg(name).arg(row.line);
        RunTarget target;
        target.address = row.address;
        target.group = row.group;
        target.devType = row.devType >= 0 ? row.devType : options.devType;
        if (target.devType < 0)
            return refuse(where + QStringLiteral("no device type: give a type column or --type"));
        if (target.devType == RunTarget::UpgradeSafely) {
            target.userName = row.user.isEmpty() ? options.userName : row.user;
            if (target.userName.isEmpty())
                return refuse(where
                              + QStringLiteral("an \"UPGRADE SAFELY\" device needs a user: give a "
                                               "user column or --user"));
            if (!users.contains(target.userName))
                users.append(target.userName);
        } else if (!row.user.isEmpty()) {
            return refuse(where + QStringLiteral("\"IP-PDU/MPDU\" devices take no login"));
        }
        const QString packagePath
            = row.package.isEmpty() ? options.packagePath : folder.filePath(row.package);
        if (packagePath.isEmpty())
            return refuse(where + QStringLiteral("no package: give a package column or --package"));
        // Every package is checked once, by the check of its type, before any device is touched.
        const auto same
            = [&](const PackageUse &use) { return use.devType == target.devType && use.path == packagePath; };
        auto use = std::find_if(packages.begin(), packages.end(), same);
        if (use == packages.end()) {
            if (!takePackage(packagePath, target.devType, where))
                return false;
            use = packages.end() - 1;
        }
        target.package = use->image;
        target.tftpBlockSize = row.tftpBlockSize;
        target.tftpWindowSize = row.tftpWindowSize;
        if ((row.tftpBlockSize >= 0 || row.tftpWindowSize >= 0) && target.devType != RunTarget::IpPdu)
            return refuse(
                where + QStringLiteral("blksize and windowsize are TFTP options of \"IP-PDU/MPDU\" devices"));
        targets.append(target);
        addresses.append(target.address);
    }
    QHash<QString, QString> passwords;
    if (!users.isEmpty() && !readPasswords(users, &passwords))
        return false;
    for (RunTarget &target : targets) {
        if (target.devType == RunTarget::UpgradeSafely)
            target.password = passwords.value(target.userName);
    }
    if (users.size() == 1)
        singlePassword = passwords.value(users.first());
    return true;
}

// With --retry-failed: the rows whose device did not end "Successful" there.
bool BatchRun::keepRowsToRetry(QList<Inventory::Row> *rows)
{
    QStringList failed;
    QString error;
    QStringList warnings;
    if (!RunJournal::failedAddresses(options.retryJournal, &failed, &error, &warnings))
        return refuse(error);
    for (const QString &warning : qAsConst(warnings))
        print(err, QStringLiteral("pellmore-batch: %1").arg(warning));
    QSet<quint32> retry;
    for (const QString &address : qAsConst(failed)) {
        if (const std::optional<quint32> value = Ipv4Address::toValue(address))
            retry.insert(*value);
    }
    QList<Inventory::Row> kept;
    for (const Inventory::Row &row : qAsConst(*rows)) {
        if (retry.contains(Ipv4Address::toValue(row.address).value_or(0)))
            kept.append(row);
    }
    if (kept.isEmpty())
        return refuse(
            QStringLiteral("nothing to retry: every device of the inventory ended \"Successful\" in %1")
                .arg(options.retryJournal));
    *rows = kept;
    return true;
}

// The password of each user: all of them from --credentials, or the one
// password of a single login from its file, the environment or the prompt.
bool BatchRun::readPasswords(const QStringList &users, QHash<QString, QString> *passwords)
{
    if (!options.credentialsFile.isEmpty()) {
        QByteArray bytes;
        QString why;
        if (!InputFile::read(options.credentialsFile, CredentialsFile::MaxBytes, &bytes, &why))
            return refuse(QStringLiteral("cannot read the credentials file: %1").arg(why));
        warnIfOthersMayRead(options.credentialsFile);
        if (!CredentialsFile::parse(bytes, options.credentialsFile, passwords, &why))
            return refuse(why);
        for (const QString &user : users) {
            if (!passwords->contains(user))
                return refuse(
                    QStringLiteral("%1 has no password for the user %2").arg(options.credentialsFile, user));
        }
        return true;
    }
    if (users.size() > 1)
        return refuse(QStringLiteral("the devices log in as %1 users (%2): give their passwords with "
                                     "--credentials FILE")
                          .arg(users.size())
                          .arg(users.join(QStringLiteral(", "))));
    QString password;
    if (!readPassword(&password))
        return false;
    passwords->insert(users.value(0), password);
    return true;
}

void BatchRun::warnIfOthersMayRead(const QString &path)
{
    const QFileInfo info(path);
    if (info.isFile() && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
        print(err, QStringLiteral("pellmore-batch: warning: the password file %1 can be read by other "
                                  "users (chmod 600 %1)")
                       .arg(path));
}

bool BatchRun::readPassword(QString *password)
{
    if (!options.passwordFile.isEmpty()) {
        QByteArray bytes;
        QString why;
        if (!InputFile::read(options.passwordFile, MaxPasswordFileBytes, &bytes, &why))
            return refuse(QStringLiteral("cannot read the password file: %1").arg(why));
        warnIfOthersMayRead(options.passwordFile);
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

bool BatchRun::takePackage(const QString &path, int devType, const QString &where)
{
    if (!QFileInfo::exists(path))
        return refuse(QStringLiteral("%1%2: no such package file").arg(where, path));
    if (!PackageCheck::passesNameTest(path))
        return refuse(QStringLiteral("%1%2: Upgrade file format error!, please re-select").arg(where, path));
    QString reason;
    const std::shared_ptr<const PackageImage> image
        = PackageCheck::takeCopy(path, devType == RunTarget::UpgradeSafely, &reason);
    if (!image)
        return refuse(QStringLiteral("%1%2: Upgrade file content error!, please re-select (%3)")
                          .arg(where, path, reason));
    // Only --json and --check name the digest; it costs a read of the whole copy.
    packages.append({image, devType, path, options.json || options.check ? image->sha256() : QString()});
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
    // A fleet's journal says each device's type, group and package.
    journal->setTargetColumns(options.targets == BatchOptions::Targets::Inventory
                              || options.run.tftpBlockSize > 0 || options.run.tftpWindowSize > 0);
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
    check = new ReachabilityCheck(options.run.ping, false, this);
    connect(
        check, &ReachabilityCheck::deviceChecked, this,
        [this](const ReachabilityCheck::Result &result) { checked.append(result); }, Qt::QueuedConnection);
    connect(check, &ReachabilityCheck::finished, this, &BatchRun::checkEnded, Qt::QueuedConnection);
    if (options.json)
        writer.write(out, JsonLines::start(runId, options, QString(), packages, addresses.size()));
    print(humanOut(), QStringLiteral("Checking %1 %2")
                          .arg(addresses.size())
                          .arg(addresses.size() == 1 ? QStringLiteral("target") : QStringLiteral("targets")));
    for (const PackageUse &use : qAsConst(packages))
        print(humanOut(), QStringLiteral("Package %1 (%2, %3 bytes, SHA-256 %4)")
                              .arg(use.image->fileName(), RunTarget::typeName(use.devType))
                              .arg(use.image->size())
                              .arg(use.sha256));
    startProgress();
    // The port is tried for the devices whose transfer opens a connection.
    QList<bool> tcpPorts;
    for (const RunTarget &target : qAsConst(targets))
        tcpPorts.append(target.devType == RunTarget::UpgradeSafely);
    check->start(addresses, tcpPorts);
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
    // The plan of each group: how many of its devices can be reached.
    QStringList groups;
    QHash<QString, QPair<int, int>> groupCounts;
    for (ReachabilityCheck::Result &result : checked) {
        const RunTarget &target = targets.at(result.index);
        result.packageBytes = target.package->size();
        reachable += result.reachable ? 1 : 0;
        if (!target.group.isEmpty()) {
            if (!groupCounts.contains(target.group))
                groups.append(target.group);
            QPair<int, int> &counts = groupCounts[target.group];
            counts.first += result.reachable ? 1 : 0;
            ++counts.second;
        }
        if (options.json)
            writer.write(out, JsonLines::checked(runId, result, target.group));
        else
            print(out, checkLine(result));
    }
    for (const QString &group : qAsConst(groups)) {
        const QPair<int, int> counts = groupCounts.value(group);
        print(humanOut(),
              QStringLiteral("Group %1: %2 of %3 reachable").arg(group).arg(counts.first).arg(counts.second));
    }
    const qint64 estimateMs = ReachabilityCheck::estimatedRunMs(checked, options.run);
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
