#pragma once

#include <QMainWindow>

namespace Ui {
class MainWindow;
}

class DevSelectWid;
class ErrsTabWid;
class IpsTabWid;
class IpsWid;
class JobState;
class OksTabWid;
class UpgradeWid;
struct UnfinishedRun;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The file the window icon is read from.
    static QString iconPath();

    // Shows the inputs of a run that a Break interrupted, handed over in the
    // file by the instance that ended (see RunInputs), and removes the file.
    void restoreRunInputs(const QString &file);
    // Looks for a window run that did not end and offers to load its devices
    // not upgraded, once the window is shown; folder holds the journals.
    void offerUnfinishedRun(const QString &folder);

protected:
    // During a run, closing asks first, as Break does.
    void closeEvent(QCloseEvent *event) override;

private:
    void createZones();
    void loadUnfinishedRun(const UnfinishedRun &run);

    Ui::MainWindow *ui;
    JobState *jobState = nullptr;
    IpsWid *ipsWid = nullptr;
    UpgradeWid *upgradeWid = nullptr;
    IpsTabWid *ipsTabWid = nullptr;
    OksTabWid *oksTabWid = nullptr;
    ErrsTabWid *errsTabWid = nullptr;
    DevSelectWid *devSelectWid = nullptr;
};
