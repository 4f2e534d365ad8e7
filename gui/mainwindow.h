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
