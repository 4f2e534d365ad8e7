#include "gui/mainwindow.h"

#include "core/logging/logging.h"
#include "core/package/signingkey.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/unfinishedrun.h"
#include "gui/resumeoffer.h"
#include "gui/tables/devicerecords.h"
#include "gui/tables/errstabwid.h"
#include "gui/tables/ipstabwid.h"
#include "gui/tables/okstabwid.h"
#include "gui/targets/devselectwid.h"
#include "gui/targets/ipswid.h"
#include "gui/runinputs.h"
#include "gui/upgrade/upgradewid.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

// The resource lives in a static library: without this call the linker may
// leave it out of the program. Outside any namespace, as the macro requires.
static void initResources()
{
    Q_INIT_RESOURCE(pellmore);
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowIcon(QIcon(iconPath()));

    jobState = JobState::instance();
    createZones();

    QString title = tr("PDU Pellmore V1.8--Signature");
    if (SigningKey::isDevelopmentKey())
        title += QStringLiteral(" (%1)").arg(QLatin1String(SigningKey::DevelopmentMark));
    setWindowTitle(title);
    ui->ipWid->setTitle(QStringLiteral("IP Generation Zone"));
    ui->group->setTitle(QStringLiteral("IP List Show Zone"));
    ui->upWid->setTitle(QStringLiteral("Upgrade Operation Zone"));
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::restoreRunInputs(const QString &file)
{
    RunInputs inputs;
    QString error;
    if (!RunInputs::readFrom(file, &inputs, &error)) {
        qCWarning(lcApp) << "The interrupted run's inputs were not read from" << file << ":" << error;
        return;
    }
    // Handed over once: the next start of the program begins afresh.
    QFile::remove(file);
    devSelectWid->showInputs(inputs.devType, inputs.userName);
    jobState->setIpList(inputs.targets);
    upgradeWid->setPackagePath(inputs.packagePath);
    qCInfo(lcApp) << "The interrupted run's inputs are shown again:" << inputs.targets.size() << "targets";
}

void MainWindow::offerUnfinishedRun(const QString &folder)
{
    auto *offer = new ResumeOffer(this);
    connect(offer, &ResumeOffer::loadRequested, this, &MainWindow::loadUnfinishedRun);
    offer->start(folder);
}

void MainWindow::loadUnfinishedRun(const UnfinishedRun &run)
{
    devSelectWid->showInputs(run.devType, devSelectWid->userName());
    jobState->setIpList(run.notUpgraded);
    upgradeWid->setPackagePath(run.packagePath);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (upgradeWid->mayClose())
        event->accept();
    else
        event->ignore();
}

QString MainWindow::iconPath()
{
    // The working directory's images/ first, as ever; then the copy compiled
    // into the program, so that a window started from any folder has its icon.
    const QString beside = QStringLiteral("images/logo.jpg");
    if (QFileInfo::exists(beside))
        return beside;
    initResources();
    return QStringLiteral(":/pellmore/logo.jpg");
}

void MainWindow::createZones()
{
    // Zones are created in their placeholders in a fixed order: the IP list
    // generation, the upgrade panel, the three tables, then the device zone.
    // The IP and device zones and the upgrade panel sit at their own size in a
    // placeholder without a layout; each table lays out its placeholder itself.
    ipsWid = new IpsWid(ui->ipWid);
    upgradeWid = new UpgradeWid(ui->upWid);
    ipsTabWid = new IpsTabWid(ui->ipsTabWid);
    oksTabWid = new OksTabWid(ui->oksTabWid);
    errsTabWid = new ErrsTabWid(ui->errsTabWid);
    devSelectWid = new DevSelectWid(ui->devWid);
    // The tables' rows tell each device's record, kept here from the engines.
    auto *records = new DeviceRecords(this);
    for (RunEngine *engine : upgradeWid->engines())
        records->watch(engine);
    for (IpsTabWid *table : {ipsTabWid, static_cast<IpsTabWid *>(oksTabWid), static_cast<IpsTabWid *>(errsTabWid)})
        table->setRecords(records);
    upgradeWid->setUserNameSource([this] { return devSelectWid->userName(); });
}
