#include "gui/upgrade/upgradewid.h"

#include "core/logging/logging.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"
#include "core/run/tcpupgrade.h"
#include "core/run/tftpupgrade.h"
#include "gui/boxes/infomsgbox.h"
#include "gui/boxes/qumsgbox.h"
#include "gui/boxes/transfererrornotifier.h"
#include "gui/export/exportdlg.h"
#include "gui/filedialog.h"
#include "gui/upgrade/packagechecker.h"
#include "ui_upgradewid.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

QString UpgradeWid::lastOpenPath;

namespace {

bool startDetachedProgram(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

// Ends at once, from inside the slot: no return to the event loop and no
// destructors of globals, which could race with threads Qt itself still runs.
// The program keeps no state that would need them.
void exitProcess(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}

UpgradeWid::ProgramStarter &programStarter()
{
    static UpgradeWid::ProgramStarter start = startDetachedProgram;
    return start;
}

UpgradeWid::ProcessEnder &processEnder()
{
    static UpgradeWid::ProcessEnder end = exitProcess;
    return end;
}

} // namespace

UpgradeWid::UpgradeWid(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::UpgradeWid)
{
    ui->setupUi(this);
    jobState = JobState::instance();

    exportDlg = new ExportDlg(this);
    tcpUpgrade = new TcpUpgrade(this);
    tftpUpgrade = new TftpUpgrade(this);
    // The TCP worker reports the failures the operator must see; they are shown here.
    auto *notifier = new TransferErrorNotifier(this);
    notifier->watch(tcpUpgrade);
    // So is a run journal that cannot be written, once a run, in the same queue of boxes.
    for (RunEngine *engine : {tcpUpgrade->engine(), tftpUpgrade->engine()}) {
        connect(engine, &RunEngine::journalFailed, notifier, &TransferErrorNotifier::showFailure,
                Qt::QueuedConnection);
        // The worker creates the journal (a file and a sync of its folder, never
        // on this thread); the status line names it once it is there.
        connect(engine, &RunEngine::journalOpened, this, &UpgradeWid::showJournal, Qt::QueuedConnection);
    }

    packageChecker = new PackageChecker(this);
    connect(packageChecker, &PackageChecker::refused, this, &UpgradeWid::showRefusal);
    connect(packageChecker, &PackageChecker::fileChecked, this, [this](bool accepted) {
        if (accepted)
            refusalText.clear();
        showChecking();
    });
    connect(packageChecker, &PackageChecker::copyTaken, this, &UpgradeWid::startRun);

    refreshTimer = new QTimer(this);
    connect(refreshTimer, &QTimer::timeout, this, &UpgradeWid::timeoutDone);
    refreshTimer->start(RefreshIntervalMs);

    setCaptions();
}

UpgradeWid::~UpgradeWid()
{
    delete ui;
}

void UpgradeWid::setRestartSeams(const ProgramStarter &start, const ProcessEnder &end)
{
    programStarter() = start ? start : ProgramStarter(startDetachedProgram);
    processEnder() = end ? end : ProcessEnder(exitProcess);
}

QList<RunEngine *> UpgradeWid::engines() const
{
    return {tcpUpgrade->engine(), tftpUpgrade->engine()};
}

void UpgradeWid::setUserNameSource(const std::function<QString()> &source)
{
    userNameSource = source;
}

void UpgradeWid::setPackagePath(const QString &path)
{
    ui->lineEdit->setText(QDir::toNativeSeparators(path));
}

void UpgradeWid::setCaptions()
{
    ui->label->setText(QStringLiteral("File"));
    ui->openBtn->setText(QStringLiteral("Open"));
    ui->label_4->setText(QStringLiteral("Sub progress"));
    ui->breakBtn->setText(QStringLiteral("Break"));
    ui->label_2->setText(QStringLiteral("Progress"));
    ui->updateBtn->setText(QStringLiteral("Upgrade"));
    ui->label_3->setText(QStringLiteral("Status"));
    ui->exportBtn->setText(QStringLiteral("Export result"));
    ui->stateLab->showText(QStringLiteral("Please start"));
}

void UpgradeWid::timeoutDone()
{
    showStatus();
    showSubProgress();
    showButtonState(isPanelBusy());
    showOverallProgress(jobState->doneCount(), jobState->ipList().size());
}

// Without addresses there is nothing to start, so the panel counts as busy.
bool UpgradeWid::isPanelBusy() const
{
    return jobState->ipList().isEmpty() || isRunInProgress() || packageChecker->isBusy();
}

void UpgradeWid::showStatus()
{
    if (packageChecker->isBusy()) {
        ui->stateLab->showText(tr("Checking the package\u2026"));
        return;
    }
    // A refusal stays in view until the operator acts on it; an earlier
    // run's summary would read as if the package had been sent.
    if (!refusalText.isEmpty() && !isRunInProgress()) {
        ui->stateLab->showText(refusalText);
        return;
    }
    const QString status = jobState->statusText();
    if (status.isEmpty() && journalPath.isEmpty())
        ui->stateLab->showText(tr("Please start"));
    else
        ui->stateLab->showText(withJournal(status));
}

QString UpgradeWid::withJournal(const QString &status) const
{
    if (journalPath.isEmpty())
        return status;
    const QString journal = tr("Journal: %1").arg(QDir::toNativeSeparators(journalPath));
    return status.isEmpty() ? journal : status + QStringLiteral(" \u2014 ") + journal;
}

void UpgradeWid::showRefusal(const QString &reason)
{
    refusalText = tr("Package refused: %1").arg(reason);
    showStatus();
}

void UpgradeWid::showSubProgress()
{
    // Only this thread writes the value (the worker's progress slot runs here
    // too), so the reset cannot undo a newer report.
    if (jobState->subProgress() > 100)
        jobState->resetSubProgress();
    ui->progressBar_2->setValue(jobState->subProgress());
}

void UpgradeWid::showButtonState(bool busy)
{
    ui->openBtn->setEnabled(!busy);
    ui->updateBtn->setEnabled(!busy);
    ui->exportBtn->setEnabled(!busy);
    // A package check is no run: there is nothing to break yet.
    ui->breakBtn->setEnabled(busy && !packageChecker->isBusy());
}

void UpgradeWid::showOverallProgress(int doneCount, int listSize)
{
    if (listSize == 0) {
        ui->progressBar->setValue(0);
        return;
    }
    // A value above 100 (the list was shortened during a run) lies outside the
    // bar's range; the bar then keeps what it showed.
    ui->progressBar->setValue(static_cast<int>(double(doneCount) / listSize * 100));
}

void UpgradeWid::showChecking()
{
    const bool checking = packageChecker->isBusy();
    // The path checked is the one the field shows until the answer comes.
    ui->lineEdit->setReadOnly(checking);
    if (checking)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
    showStatus();
    showButtonState(isPanelBusy());
}

bool UpgradeWid::isRunInProgress() const
{
    // The worker marks the run in the record only once its thread has begun, so
    // a thread that is starting counts as well.
    return jobState->isRunning() || tcpUpgrade->isRunning() || tftpUpgrade->isRunning();
}

bool UpgradeWid::isBusy(const char *pressed) const
{
    if (isRunInProgress()) {
        qCInfo(lcApp) << pressed << "pressed while a run is in progress; ignored";
        return true;
    }
    if (packageChecker->isBusy()) {
        qCInfo(lcApp) << pressed << "pressed while the package is checked; ignored";
        return true;
    }
    return false;
}

void UpgradeWid::on_openBtn_clicked()
{
    // The run sends the copy it took at its start; a file chosen now would only
    // make the field and the record disagree with it.
    if (isBusy("Open"))
        return;
    const QString path = FileDialog::getOpenFileName(nullptr, tr("File selection"), lastOpenPath);
    lastOpenPath = path;
    if (path.isEmpty())
        return;
    // Shown as the system writes paths (backslashes on Windows).
    ui->lineEdit->setText(QDir::toNativeSeparators(path));
    if (packageChecker->checkFile(path, jobState->devType() != 0))
        showChecking();
}

void UpgradeWid::on_updateBtn_clicked()
{
    // A press that reached the slot anyway must neither swap the worker that
    // Break will stop nor replace the package path shown for the run.
    if (isBusy("Upgrade"))
        return;
    copyDevType = jobState->devType();
    if (packageChecker->takeCheckedCopy(QDir::fromNativeSeparators(ui->lineEdit->text()), copyDevType != 0))
        showChecking();
}

void UpgradeWid::startRun(const std::shared_ptr<const PackageImage> &package)
{
    showChecking();
    if (!package)
        return;
    // The device zone stays open during the copy: a type chosen meanwhile
    // takes a copy checked for it.
    if (jobState->devType() != copyDevType) {
        qCInfo(lcApp) << "the device type changed while the package was copied; copying it again";
        on_updateBtn_clicked();
        return;
    }
    activeWorker = copyDevType != 0 ? static_cast<UpgradeThread *>(tcpUpgrade)
                                    : static_cast<UpgradeThread *>(tftpUpgrade);
    // The journal names the run's type and package, so that a run the program
    // did not see to its end can be offered again at the next start; the
    // worker creates the file.
    auto journal = std::make_shared<RunJournal>();
    journal->setWindowRun(copyDevType, jobState->filePath());
    activeWorker->engine()->setJournal(journal);
    // Disabled now rather than at the next refresh: nothing may rewrite the
    // package path or the record between here and the worker's start.
    if (!activeWorker->startUpgrade(package))
        return;
    journalPath.clear();
    refusalText.clear();
    showButtonState(true);
    runInputs.devType = copyDevType;
    runInputs.userName = userNameSource ? userNameSource() : QString();
    runInputs.targets = jobState->ipList();
    runInputs.packagePath = jobState->filePath();
}

void UpgradeWid::showJournal(const QString &path)
{
    journalPath = path;
    showStatus();
}

void UpgradeWid::on_exportBtn_clicked()
{
    // The export writes its workbook path into the record the run is using.
    if (isBusy("Export result"))
        return;
    exportDlg->exec();
}

void UpgradeWid::on_breakBtn_clicked()
{
    if (breakQuestionOpen || !jobState->isRunning() || !activeWorker)
        return;
    switch (askToBreak()) {
    case BreakAnswer::Cancel:
        return;
    case BreakAnswer::RunEnded:
        // A restart now would only throw the finished run's tables away.
        qCInfo(lcApp) << "Break confirmed after the run had ended; nothing to interrupt";
        InfoMsgBox(this, tr("The run had already ended; its results are kept."));
        return;
    case BreakAnswer::Break:
        break;
    }
    activeWorker->breakUpgrade();
    if (jobState->devType() == 0) {
        InfoMsgBox notice(this, tr("Software will reboot!!!"));
        restartProgram();
    }
}

bool UpgradeWid::mayClose()
{
    // A second request while the question stands does nothing: no box opens
    // inside another.
    if (breakQuestionOpen)
        return false;
    if (!isRunInProgress() || !activeWorker)
        return true;
    if (QApplication::activeModalWidget()) {
        qCInfo(lcApp) << "Close requested during a run while a box is open; ignored";
        return false;
    }
    if (askToBreak() == BreakAnswer::Cancel)
        return false;
    // As at Break: the transfers in flight are cut, their devices recorded,
    // and the window closes once the run has ended. A run that ended during
    // the question only has its thread waited for. No restart: the operator
    // asked to leave.
    activeWorker->breakUpgrade();
    qCInfo(lcApp) << "Run broken off to close the window:" << jobState->statusText();
    return true;
}

UpgradeWid::BreakAnswer UpgradeWid::askToBreak()
{
    RunEngine *engine = activeWorker->engine();
    engine->holdStarts(true);
    breakQuestionOpen = true;
    const bool confirmed = QuMsgBox(this, tr("Do you want to interrupt transmission?")).confirmed();
    breakQuestionOpen = false;
    BreakAnswer answer = BreakAnswer::Cancel;
    if (confirmed) {
        // The record's run flag drops only once every outcome and the summary
        // are in: from then on there is nothing left to interrupt.
        answer = jobState->isRunning() ? BreakAnswer::Break : BreakAnswer::RunEnded;
        // Before the release, so that no device starts in between.
        if (answer == BreakAnswer::Break)
            activeWorker->requestBreak();
    }
    engine->holdStarts(false);
    return answer;
}

void UpgradeWid::restartProgram()
{
    // The program's own executable by its absolute path: a bare name would be
    // looked up on the search path (on Windows the working directory first),
    // where any file of that name would be run instead.
    // As the system writes it: CreateProcess is given backslashes on Windows.
    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    // The new window shows the interrupted run's inputs again.
    QString error;
    const QString inputsFile = runInputs.writeToTemporaryFile(&error);
    QStringList arguments;
    if (inputsFile.isEmpty())
        qCWarning(lcApp) << "The run's inputs cannot be handed to the new instance:" << error;
    else
        arguments << QLatin1String(RunInputs::Option) << inputsFile;
    if (programStarter()(program, arguments)) {
        qCInfo(lcApp) << "Started a new instance:" << program;
    } else {
        qCWarning(lcApp) << "Could not start a new instance of" << program << "; ending all the same";
        if (!inputsFile.isEmpty())
            QFile::remove(inputsFile);
    }
    processEnder()(0);
}
