#pragma once

#include <QTimer>
#include <QWidget>

namespace Ui {
class DevSelectWid;
}

class JobState;

// The device type decides the whole upgrade path; the credentials are only
// needed, and only checked, for the type that logs in ("UPGRADE SAFELY").
class DevSelectWid : public QWidget
{
    Q_OBJECT

public:
    // How often the zone looks whether a run has started or ended.
    static constexpr int LockPollMs = 200;

    // The form holds no credentials: the initial texts are the settings'
    // default device login, and nothing the operator types is written back.
    static constexpr const char *SettingsOrganization = "Pellmore";
    static constexpr const char *SettingsApplication = "Pellmore";
    static constexpr const char *DefaultUserKey = "device/defaultUser";
    static constexpr const char *DefaultPasswordKey = "device/defaultPassword";

    explicit DevSelectWid(QWidget *parent = nullptr);
    ~DevSelectWid() override;

    // The user name the zone shows.
    QString userName() const;
    // Shows a device type and, unless empty, a user name, as if chosen and typed.
    void showInputs(int devType, const QString &userName);

public slots:
    void timeoutDone();

private slots:
    void on_ChooseTypeBox_currentIndexChanged(int index);
    void on_okBtn_clicked();

private:
    void loadDefaultCredentials();
    void setControlTexts();
    void setCredentialsEnabled(bool enabled);
    bool validateCredentials();

    Ui::DevSelectWid *ui;
    JobState *jobState = nullptr;
    QTimer lockTimer;
    bool credentialsLocked = false;
};
