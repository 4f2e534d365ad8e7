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

protected:
    // During a run, closing asks first, as Break does.
    void closeEvent(QCloseEvent *event) override;

private:
    void createZones();

    Ui::MainWindow *ui;
    JobState *jobState = nullptr;
    IpsWid *ipsWid = nullptr;
    UpgradeWid *upgradeWid = nullptr;
    IpsTabWid *ipsTabWid = nullptr;
    OksTabWid *oksTabWid = nullptr;
    ErrsTabWid *errsTabWid = nullptr;
    DevSelectWid *devSelectWid = nullptr;
};
