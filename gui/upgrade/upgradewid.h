#pragma once

#include "gui/runinputs.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class UpgradeWid;
}

class ExportDlg;
class JobState;
class PackageChecker;
class PackageImage;
class QTimer;
class RunEngine;
class TcpUpgrade;
class TftpUpgrade;
class UpgradeThread;

// The zone the operator drives a batch run from. It learns nothing from the
// workers through signals: a timer reads the job record and redraws the bars,
// the status line and the buttons from it. The package is checked, and at
// Upgrade copied, off the GUI thread; meanwhile the panel shows that it is
// busy and takes no other press.
class UpgradeWid : public QWidget
{
    Q_OBJECT

public:
    static constexpr int RefreshIntervalMs = 500;

    // How the program replaces itself after a broken "IP-PDU/MPDU" run: start the
    // given executable with the arguments as a new process, then end this one
    // with the status.
    using ProgramStarter = std::function<bool(const QString &program, const QStringList &arguments)>;
    using ProcessEnder = std::function<void(int status)>;

    explicit UpgradeWid(QWidget *parent = nullptr);
    ~UpgradeWid() override;

    // Test seam. Empty functions restore the real start and exit.
    static void setRestartSeams(const ProgramStarter &start, const ProcessEnder &end);

    // Where the user name shown for the device comes from; a run keeps it
    // among its inputs, for a restart.
    void setUserNameSource(const std::function<QString()> &source);
    // Puts a path into the file field, as typed.
    void setPackagePath(const QString &path);

    // The window is asked to close. During a run the operator is asked as
    // at Break; a confirmed break ends the run (waiting for it) and the
    // window may close. True when the window may close now.
    bool mayClose();

    // The engines of both device types, for views of their records.
    QList<RunEngine *> engines() const;

public slots:
    void timeoutDone();

private slots:
    void on_openBtn_clicked();
    void on_updateBtn_clicked();
    void on_exportBtn_clicked();
    void on_breakBtn_clicked();

private:
    void setCaptions();
    void showStatus();
    void showSubProgress();
    void showButtonState(bool busy);
    void showOverallProgress(int doneCount, int listSize);
    void showChecking();
    void showRefusal(const QString &reason);
    // The status with where the run's journal goes, once a run has one.
    QString withJournal(const QString &status) const;
    // The run's journal, as its worker opened it.
    void showJournal(const QString &path);
    bool isPanelBusy() const;
    bool isRunInProgress() const;
    bool isBusy(const char *pressed) const;
    enum class BreakAnswer { Cancel, Break, RunEnded };
    // Asks whether to break the run; no further device starts while the
    // question is open. A confirmed break is requested before the starts
    // are released.
    BreakAnswer askToBreak();
    void startRun(const std::shared_ptr<const PackageImage> &package);
    void restartProgram();

    Ui::UpgradeWid *ui;
    JobState *jobState = nullptr;
    QTimer *refreshTimer = nullptr;
    ExportDlg *exportDlg = nullptr;
    TcpUpgrade *tcpUpgrade = nullptr;
    TftpUpgrade *tftpUpgrade = nullptr;
    UpgradeThread *activeWorker = nullptr;
    PackageChecker *packageChecker = nullptr;
    // The device type the package copy under way is checked for.
    int copyDevType = 0;
    // The break question is open: one box at a time.
    bool breakQuestionOpen = false;
    std::function<QString()> userNameSource;
    // What the operator entered for the run under way or the last one.
    RunInputs runInputs;
    // The journal of the run under way or the last one.
    QString journalPath;
    // Why the last package was refused; shown until a package is accepted or
    // a run starts.
    QString refusalText;

    // Where the next file dialog opens, shared by every panel of the process.
    static QString lastOpenPath;
};
