#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace Ui {
class UpgradeWid;
}

class ExportDlg;
class JobState;
class QTimer;
class TcpUpgrade;
class TftpUpgrade;
class UpgradeThread;

// The zone the operator drives a batch run from. It learns nothing from the
// workers through signals: a timer reads the job record and redraws the bars,
// the status line and the buttons from it.
class UpgradeWid : public QWidget
{
    Q_OBJECT

public:
    static constexpr int RefreshIntervalMs = 500;

    // How the program replaces itself after a broken "IP-PDU/MPDU" run: start the
    // given executable as a new process, then end this one with the status.
    using ProgramStarter = std::function<bool(const QString &program)>;
    using ProcessEnder = std::function<void(int status)>;

    explicit UpgradeWid(QWidget *parent = nullptr);
    ~UpgradeWid() override;

    // Test seam. Empty functions restore the real start and exit.
    static void setRestartSeams(const ProgramStarter &start, const ProcessEnder &end);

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
    bool isRunInProgress() const;
    void restartProgram();

    Ui::UpgradeWid *ui;
    JobState *jobState = nullptr;
    QTimer *refreshTimer = nullptr;
    ExportDlg *exportDlg = nullptr;
    TcpUpgrade *tcpUpgrade = nullptr;
    TftpUpgrade *tftpUpgrade = nullptr;
    UpgradeThread *activeWorker = nullptr;

    // Where the next file dialog opens, shared by every panel of the process.
    static QString lastOpenPath;
};
