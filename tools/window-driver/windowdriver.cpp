// Drives the real program from inside its own process, for what must watch the
// program as a whole: its exit status, the instance it starts, a picture of its
// window mid-run. Loaded as a Qt input plugin through QT_QPA_GENERIC_PLUGINS, so
// the program carries no code for it; it reaches the window only through
// widgets and object names, and types and clicks as an operator would.
//
// Settings, from the environment:
//   PELLMORE_DRIVER_LOG       file that receives one JSON line per event
//   PELLMORE_DRIVER_MODE      "break": start the run and break it as soon as
//                             Break is offered; "watch": start the run and log
//                             "ready" once it is halfway with a device mid-transfer;
//                             "finish": start the run, log "finished" (the status
//                             line and the three tables) once it has ended, export
//                             the outcome when PELLMORE_DRIVER_EXPORT_DIR is set
//                             (log "exported") and close the window;
//                             "close": log the window as shown ("shown": its
//                             title, whether it is visible, its icon's sizes)
//                             and close it;
//                             "answer": start no run; log the first message box
//                             and click PELLMORE_DRIVER_ANSWER in it, then log
//                             the inputs the window shows and quit (also when
//                             no box came within InputsWaitMs)
//   PELLMORE_DRIVER_ANSWER    the button to click in "answer" mode
//   PELLMORE_DRIVER_TYPE      the device type to choose, as the list shows it
//   PELLMORE_DRIVER_USER, PELLMORE_DRIVER_PASSWORD
//                             when set, typed in and confirmed
//   PELLMORE_DRIVER_RANGE     "FIRST,LAST": the address range to enter
//   PELLMORE_DRIVER_PACKAGE   the text to type into the package field
//   PELLMORE_DRIVER_EXPORT_DIR, PELLMORE_DRIVER_EXPORT_NAME
//                             the export dialog's folder and file name ("finish")
// Every message box is logged and answered with "Confirm". Only the first
// instance that logs into the file drives; a later one (a restarted program)
// logs itself, then the inputs its window shows once its address table has
// rows (or after InputsWaitMs), and quits.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGenericPlugin>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>

namespace {

constexpr int PollMs = 50;
constexpr int ReadyOverallPercent = 50;
constexpr int ReadySubMinPercent = 15;
constexpr int ReadySubMaxPercent = 85;
constexpr int InputsWaitMs = 5000;
// The tables follow the record on a timer of their own: after the run, the
// driver waits this long at most for every target to show an outcome.
constexpr int TablesSettleMs = 5000;

QString setting(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

void logEvent(const QJsonObject &event)
{
    QFile log(setting("PELLMORE_DRIVER_LOG"));
    if (!log.open(QIODevice::Append | QIODevice::WriteOnly))
        return;
    log.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
}

int loggedInstances()
{
    QFile log(setting("PELLMORE_DRIVER_LOG"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    while (!log.atEnd()) {
        const QJsonObject event = QJsonDocument::fromJson(log.readLine()).object();
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("instance"))
            ++count;
    }
    return count;
}

// A control of a zone, found by the zone's and the control's object names; the
// same control names occur in several zones.
template<typename T>
T *control(const char *zone, const char *name, Qt::FindChildOptions options = Qt::FindDirectChildrenOnly)
{
    const QWidgetList tops = QApplication::topLevelWidgets();
    for (QWidget *top : tops) {
        QWidget *zoneWidget
            = top->objectName() == QLatin1String(zone) ? top : top->findChild<QWidget *>(QLatin1String(zone));
        if (zoneWidget)
            return zoneWidget->findChild<T *>(QLatin1String(name), options);
    }
    return nullptr;
}

// A click from an event of its own, so the poll timer is free again while the
// click's modal box runs its loop.
void clickLater(QAbstractButton *button)
{
    QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
}

class WindowDriver : public QObject
{
    Q_OBJECT

public:
    WindowDriver()
    {
        QTimer::singleShot(0, this, &WindowDriver::begin);
    }

private:
    enum class Stage { FillIn, PressUpgrade, PressBreak, WatchRun, AwaitEnd, Export, Close, Idle };

    void begin()
    {
        const bool first = loggedInstances() == 0;
        logEvent({{QStringLiteral("event"), QStringLiteral("instance")},
                  {QStringLiteral("pid"), QCoreApplication::applicationPid()},
                  {QStringLiteral("arguments"), QJsonArray::fromStringList(QCoreApplication::arguments())},
                  {QStringLiteral("executable"), QCoreApplication::applicationFilePath()},
                  {QStringLiteral("cwd"), QDir::currentPath()}});
        if (setting("PELLMORE_DRIVER_MODE") == QLatin1String("close")) {
            logShownWindow();
            return;
        }
        if (setting("PELLMORE_DRIVER_MODE") == QLatin1String("answer")) {
            sinceStart.start();
            connect(&poll, &QTimer::timeout, this, &WindowDriver::answerFirstBox);
            poll.start(PollMs);
            return;
        }
        if (!first) {
            sinceStart.start();
            connect(&poll, &QTimer::timeout, this, &WindowDriver::logInputsOnceShown);
            poll.start(PollMs);
            return;
        }
        connect(&poll, &QTimer::timeout, this, &WindowDriver::step);
        poll.start(PollMs);
    }

    void logShownWindow()
    {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (!top->inherits("QMainWindow"))
                continue;
            QJsonArray iconSizes;
            for (const QSize &size : top->windowIcon().availableSizes())
                iconSizes.append(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()));
            logEvent({{QStringLiteral("event"), QStringLiteral("shown")},
                      {QStringLiteral("title"), top->windowTitle()},
                      {QStringLiteral("visible"), top->isVisible()},
                      {QStringLiteral("width"), top->width()},
                      {QStringLiteral("height"), top->height()},
                      {QStringLiteral("iconSizes"), iconSizes}});
            top->close();
        }
    }

    // "answer": the first box gets the answer asked for; then the window's
    // inputs are logged once its address table has rows, or after InputsWaitMs.
    void answerFirstBox()
    {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (box == answered)
                return;
            answered = box;
            ++boxesAnswered;
            logEvent({{QStringLiteral("event"), QStringLiteral("box")}, {QStringLiteral("text"), box->text()}});
            const QList<QAbstractButton *> buttons = box->buttons();
            for (QAbstractButton *button : buttons) {
                if (button->text() == setting("PELLMORE_DRIVER_ANSWER"))
                    clickLater(button);
            }
            return;
        }
        if (boxesAnswered == 0 && sinceStart.elapsed() < InputsWaitMs)
            return;
        disconnect(&poll, &QTimer::timeout, this, &WindowDriver::answerFirstBox);
        sinceStart.start();
        connect(&poll, &QTimer::timeout, this, &WindowDriver::logInputsOnceShown);
    }

    void logInputsOnceShown()
    {
        const QStringList targets = tableAddresses("ipsTabWid");
        if (targets.isEmpty() && sinceStart.elapsed() < InputsWaitMs)
            return;
        poll.stop();
        logEvent({{QStringLiteral("event"), QStringLiteral("inputs")},
                  {QStringLiteral("type"), control<QComboBox>("DevSelectWid", "ChooseTypeBox",
                                                              Qt::FindChildrenRecursively)->currentText()},
                  {QStringLiteral("user"), fieldText("DevSelectWid", "userEdit")},
                  {QStringLiteral("password"), fieldText("DevSelectWid", "pwdEdit")},
                  {QStringLiteral("targets"), QJsonArray::fromStringList(targets)},
                  {QStringLiteral("package"), fieldText("UpgradeWid", "lineEdit")}});
        QTimer::singleShot(100, qApp, &QCoreApplication::quit);
    }

    static QString fieldText(const char *zone, const char *name)
    {
        auto *field = control<QLineEdit>(zone, name, Qt::FindChildrenRecursively);
        return field ? field->text() : QString();
    }

    // The addresses a table shows, without its "---" filler rows.
    static QStringList tableAddresses(const char *placeholder)
    {
        QStringList addresses;
        QTableWidget *table = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *zone = top->findChild<QWidget *>(QLatin1String(placeholder)))
                table = zone->findChild<QTableWidget *>();
        }
        for (int row = 0; table && row < table->rowCount(); ++row) {
            const QTableWidgetItem *item = table->item(row, 0);
            if (item && item->text() != QLatin1String("---"))
                addresses << item->text();
        }
        return addresses;
    }

    void step()
    {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            answer(box);
            return;
        }
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
            if (dialog->objectName() == QLatin1String("ExportDlg"))
                driveExport(dialog);
            return;
        }
        switch (stage) {
        case Stage::FillIn:
            fillIn();
            break;
        case Stage::PressUpgrade:
            if (press("updateBtn"))
                stage = stageAfterUpgrade();
            break;
        case Stage::PressBreak:
            if (press("breakBtn"))
                stage = Stage::Idle;
            break;
        case Stage::WatchRun:
            if (isHalfwayMidTransfer()) {
                logEvent({{QStringLiteral("event"), QStringLiteral("ready")}});
                stage = Stage::Idle;
            }
            break;
        case Stage::AwaitEnd:
            if (hasRunEnded() && haveTablesSettled())
                logRunEnd();
            break;
        case Stage::Export:
            if (press("exportBtn"))
                stage = Stage::Idle;
            break;
        case Stage::Close:
            closeMainWindow();
            break;
        case Stage::Idle:
            break;
        }
    }

    static Stage stageAfterUpgrade()
    {
        const QString mode = setting("PELLMORE_DRIVER_MODE");
        if (mode == QLatin1String("break"))
            return Stage::PressBreak;
        return mode == QLatin1String("finish") ? Stage::AwaitEnd : Stage::WatchRun;
    }

    // The run has started (Break was offered) and the panel takes presses again.
    bool hasRunEnded()
    {
        auto *breakButton = control<QAbstractButton>("UpgradeWid", "breakBtn");
        auto *upgradeButton = control<QAbstractButton>("UpgradeWid", "updateBtn");
        if (!breakButton || !upgradeButton)
            return false;
        runStarted = runStarted || breakButton->isEnabled();
        return runStarted && !breakButton->isEnabled() && upgradeButton->isEnabled();
    }

    // Every listed target in one of the outcome tables, or TablesSettleMs
    // since the run ended.
    bool haveTablesSettled()
    {
        if (!sinceRunEnd.isValid())
            sinceRunEnd.start();
        const int outcomes = tableAddresses("oksTabWid").size() + tableAddresses("errsTabWid").size();
        return outcomes == tableAddresses("ipsTabWid").size() || sinceRunEnd.hasExpired(TablesSettleMs);
    }

    void logRunEnd()
    {
        auto *status = control<QWidget>("UpgradeWid", "stateLab");
        logEvent({{QStringLiteral("event"), QStringLiteral("finished")},
                  {QStringLiteral("status"), status ? status->property("text").toString() : QString()},
                  {QStringLiteral("ips"), QJsonArray::fromStringList(tableAddresses("ipsTabWid"))},
                  {QStringLiteral("oks"), QJsonArray::fromStringList(tableAddresses("oksTabWid"))},
                  {QStringLiteral("errs"), QJsonArray::fromStringList(tableAddresses("errsTabWid"))}});
        if (setting("PELLMORE_DRIVER_EXPORT_DIR").isEmpty()) {
            closeMainWindow();
            return;
        }
        stage = Stage::Export;
    }

    // Fills the dialog in and presses Export once; after its box has been
    // answered and Quit is offered again, leaves the dialog and the window.
    void driveExport(QDialog *dialog)
    {
        auto *exportButton = dialog->findChild<QAbstractButton *>(QStringLiteral("exportBtn"));
        auto *quitButton = dialog->findChild<QAbstractButton *>(QStringLiteral("quitBtn"));
        if (!exportButton || !quitButton)
            return;
        if (!exportPressed) {
            dialog->findChild<QLineEdit *>(QStringLiteral("pathEdit"))->setText(setting("PELLMORE_DRIVER_EXPORT_DIR"));
            dialog->findChild<QLineEdit *>(QStringLiteral("fileEdit"))->setText(setting("PELLMORE_DRIVER_EXPORT_NAME"));
            logEvent({{QStringLiteral("event"), QStringLiteral("press")},
                      {QStringLiteral("button"), QStringLiteral("ExportDlg.exportBtn")}});
            clickLater(exportButton);
            exportPressed = true;
            boxesBeforeExport = boxesAnswered;
            return;
        }
        if (boxesAnswered == boxesBeforeExport || !quitButton->isEnabled())
            return;
        logEvent({{QStringLiteral("event"), QStringLiteral("exported")}});
        clickLater(quitButton);
        stage = Stage::Close;
    }

    void closeMainWindow()
    {
        stage = Stage::Idle;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->inherits("QMainWindow"))
                QMetaObject::invokeMethod(top, "close", Qt::QueuedConnection);
        }
    }

    void fillIn()
    {
        auto *typeBox = control<QComboBox>("DevSelectWid", "ChooseTypeBox", Qt::FindChildrenRecursively);
        auto *rangeRadio = control<QRadioButton>("IpsWid", "radio_3", Qt::FindChildrenRecursively);
        auto *packageField = control<QLineEdit>("UpgradeWid", "lineEdit");
        if (!typeBox || !rangeRadio || !packageField)
            return;
        typeBox->setCurrentIndex(typeBox->findText(setting("PELLMORE_DRIVER_TYPE")));
        if (qEnvironmentVariableIsSet("PELLMORE_DRIVER_USER")) {
            control<QLineEdit>("DevSelectWid", "userEdit", Qt::FindChildrenRecursively)
                ->setText(setting("PELLMORE_DRIVER_USER"));
            control<QLineEdit>("DevSelectWid", "pwdEdit", Qt::FindChildrenRecursively)
                ->setText(setting("PELLMORE_DRIVER_PASSWORD"));
            control<QAbstractButton>("DevSelectWid", "okBtn", Qt::FindChildrenRecursively)->click();
        }
        rangeRadio->click();
        const QStringList range = setting("PELLMORE_DRIVER_RANGE").split(QLatin1Char(','));
        // The range controls sit in a container of their own inside the zone.
        control<QLineEdit>("IpsWid", "startEdit", Qt::FindChildrenRecursively)->setText(range.value(0));
        control<QLineEdit>("IpsWid", "endEdit", Qt::FindChildrenRecursively)->setText(range.value(1));
        control<QAbstractButton>("IpsWid", "btn_2", Qt::FindChildrenRecursively)->click();
        packageField->setText(setting("PELLMORE_DRIVER_PACKAGE"));
        logEvent({{QStringLiteral("event"), QStringLiteral("filled in")}});
        stage = Stage::PressUpgrade;
    }

    bool press(const char *name)
    {
        auto *button = control<QAbstractButton>("UpgradeWid", name);
        if (!button || !button->isEnabled())
            return false;
        logEvent({{QStringLiteral("event"), QStringLiteral("press")},
                  {QStringLiteral("button"), QLatin1String(name)}});
        clickLater(button);
        return true;
    }

    bool isHalfwayMidTransfer() const
    {
        auto *overall = control<QProgressBar>("UpgradeWid", "progressBar");
        auto *sub = control<QProgressBar>("UpgradeWid", "progressBar_2");
        return overall && sub && overall->value() >= ReadyOverallPercent && sub->value() >= ReadySubMinPercent
               && sub->value() <= ReadySubMaxPercent;
    }

    void answer(QMessageBox *box)
    {
        if (box == answered)
            return;
        answered = box;
        ++boxesAnswered;
        logEvent({{QStringLiteral("event"), QStringLiteral("box")}, {QStringLiteral("text"), box->text()}});
        const QList<QAbstractButton *> buttons = box->buttons();
        for (QAbstractButton *button : buttons) {
            if (button->text() == QLatin1String("Confirm"))
                clickLater(button);
        }
    }

    QTimer poll;
    QElapsedTimer sinceStart;
    QElapsedTimer sinceRunEnd;
    Stage stage = Stage::FillIn;
    bool runStarted = false;
    bool exportPressed = false;
    int boxesAnswered = 0;
    int boxesBeforeExport = 0;
    QPointer<QMessageBox> answered;
};

} // namespace

class WindowDriverPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "windowdriver.json")

public:
    QObject *create(const QString &key, const QString &) override
    {
        if (key.compare(QLatin1String("pellmorewindowdriver"), Qt::CaseInsensitive) != 0)
            return nullptr;
        return new WindowDriver;
    }
};

#include "windowdriver.moc"
