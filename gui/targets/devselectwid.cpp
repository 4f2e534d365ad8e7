#include "gui/targets/devselectwid.h"

#include "core/logging/logging.h"
#include "core/run/jobstate.h"
#include "gui/boxes/criticalmsgbox.h"
#include "ui_devselectwid.h"

#include <QSettings>

namespace {

// Factory login of the devices, used when the settings name none.
const QString FactoryUser = QStringLiteral("admin");
const QString FactoryPassword = QStringLiteral("tamsk");

} // namespace

DevSelectWid::DevSelectWid(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::DevSelectWid)
{
    // The index-changed slot is connected by name at the end of the form's
    // set-up, so the form's own selection never reaches the job record.
    ui->setupUi(this);
    loadDefaultCredentials();
    jobState = JobState::instance();

    lockTimer.setInterval(LockPollMs);
    connect(&lockTimer, &QTimer::timeout, this, &DevSelectWid::timeoutDone);
    lockTimer.start();

    credentialsLocked = false;
    // A fresh record holds type 1: the change from the form's index 0 runs the
    // slot, which writes the same value back and enables the edits.
    ui->ChooseTypeBox->setCurrentIndex(jobState->devType());
    setControlTexts();
    if (jobState->devType() == 0)
        setCredentialsEnabled(false);
}

DevSelectWid::~DevSelectWid()
{
    delete ui;
}

QString DevSelectWid::userName() const
{
    return ui->userEdit->text();
}

void DevSelectWid::showInputs(int devType, const QString &userName)
{
    ui->ChooseTypeBox->setCurrentIndex(devType);
    if (!userName.isEmpty())
        ui->userEdit->setText(userName);
}

void DevSelectWid::loadDefaultCredentials()
{
    const QSettings settings {QLatin1String(SettingsOrganization), QLatin1String(SettingsApplication)};
    ui->userEdit->setText(settings.value(QLatin1String(DefaultUserKey), FactoryUser).toString());
    ui->pwdEdit->setText(settings.value(QLatin1String(DefaultPasswordKey), FactoryPassword).toString());
}

void DevSelectWid::setControlTexts()
{
    ui->groupBox->setTitle(QStringLiteral("Type Of Equipment Selection Zone"));
    ui->label->setText(QStringLiteral("Username"));
    ui->label_2->setText(QStringLiteral("Password"));
    ui->okBtn->setText(QStringLiteral("Confirm"));
    ui->label_3->setText(QStringLiteral("Upgrade mode"));
}

void DevSelectWid::timeoutDone()
{
    // Disabling the zone keeps the children's own enabled states, so the zone
    // comes back exactly as it was when the run ends.
    setEnabled(!jobState->isRunning());
}

void DevSelectWid::on_ChooseTypeBox_currentIndexChanged(int index)
{
    jobState->setDevType(index);
    setCredentialsEnabled(index != 0);
    qCInfo(lcTargets) << "device type" << index;
}

void DevSelectWid::on_okBtn_clicked()
{
    if (credentialsLocked) {
        ui->okBtn->setText(QStringLiteral("Confirm"));
        setCredentialsEnabled(true);
        credentialsLocked = false;
        return;
    }
    if (jobState->devType() == 0 || validateCredentials()) {
        setCredentialsEnabled(false);
        ui->okBtn->setText(QStringLiteral("Modify"));
        credentialsLocked = true;
    }
}

void DevSelectWid::setCredentialsEnabled(bool enabled)
{
    ui->userEdit->setEnabled(enabled);
    ui->pwdEdit->setEnabled(enabled);
}

bool DevSelectWid::validateCredentials()
{
    const QString user = ui->userEdit->text();
    const QString password = ui->pwdEdit->text();
    QString message;
    if (user.isEmpty())
        message = tr("Username is empty，please re-enter!!");
    if (password.isEmpty())
        message = tr("Password is empty，please re-enter!!");
    if (!message.isEmpty()) {
        CriticalMsgBox box(this, message);
        return false;
    }
    // Stored as typed: spaces may belong to a device password.
    jobState->setCredentials(user, password);
    return true;
}
