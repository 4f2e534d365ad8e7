/*
 * Drives the main window inside the test process through complete upgrade runs against simulated
 * devices on loopback addresses. Simulator processes play the devices, FakePing decides which
 * addresses answer a ping, Window fills in and clicks the controls, and MsgBoxAnswerer and
 * ModalDriver deal with dialogs that would otherwise block. The results are read from three sides:
 * the shared JobState record, the widgets that follow it, and the files the devices stored. A test
 * fills in type, login where used, range and package before it presses Upgrade, and an answer must
 * be queued before the box it is meant for appears.
 */
#include "core/run/jobstate.h"
#include "core/run/runjournal.h"
#include "core/run/tcpupgrade.h"
#include "core/run/tftpupgrade.h"
#include "fakeping.h"
#include "gui/filedialog.h"
#include "gui/mainwindow.h"
#include "gui/upgrade/packagechecker.h"
#include "gui/upgrade/upgradewid.h"
#include "msgboxanswerer.h"
#include "samplepackage.h"
#include "testdirs.h"
#include "workbookreader.h"

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr int ShortPauseMs = 200;
// Long enough that a run is still in its pause when the test breaks it; the
// break wakes the pause.
constexpr int LongPauseMs = 120000;
constexpr int RunTimeoutMs = 90000;
constexpr int SimulatorStartMs = 20000;

// The login the window enters. A simulator started with a different password turns it down, which
// gives the tests their refusing device.
const QString User = QStringLiteral("admin");
const QString Password = QStringLiteral("tamsk");

// One pellmore-devsim process on loopback, stopped with the object.
class Simulator
{
public:
    // Starting does not wait for the process; a test has to call waitUntilListening before it lets
    // a run reach the devices. Error output is merged in, so the log shown on a failed start
    // includes it.
    explicit Simulator(const QStringList &arguments)
    {
        process.setProgram(TestDirs::tool(QStringLiteral("pellmore-devsim")));
        // The simulator also ends when this test does, however it ends.
        process.setArguments(arguments + QStringList {QStringLiteral("--stop-with-stdin")});
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
    }

    // Asks politely first and allows five seconds; the kill then makes sure that the address and
    // port are free for the next test.
    ~Simulator()
    {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    // Waits for the line each simulated device prints once it listens.
    bool waitUntilListening(int devices = 1)
    {
        // Expects one line per device, so a process that serves two addresses needs a count of 2.
        // Gives up when the process ends or after SimulatorStartMs.
        QElapsedTimer clock;
        clock.start();
        while (listeningLines() < devices) {
            if (process.state() == QProcess::NotRunning || clock.hasExpired(SimulatorStartMs))
                return false;
            process.waitForReadyRead(200);
            output += process.readAll();
        }
        return true;
    }

    QByteArray log() const { return output; }

private:
    // Counts over the whole output every time, because a line can arrive split across two reads.
    int listeningLines() const { return output.count("TCP on") + output.count("TFTP on"); }

    QProcess process;
    QByteArray output;
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The main window with the controls a test reaches, found by zone and object name.
struct Window
{
    // Must stay ahead of panel, whose initialiser searches this window: members are initialised in
    // the order of their declaration.
    MainWindow window;
    UpgradeWid *panel = window.findChild<UpgradeWid *>();

    template<typename T>
    T *in(const char *zone, const char *name) const
    {
        // Looking inside the zone keeps a control of the same name elsewhere from being picked. A
        // missing control aborts the whole test program, so callers use the result without a null
        // check.
        QWidget *zoneWidget = window.findChild<QWidget *>(QLatin1String(zone));
        T *found = zoneWidget ? zoneWidget->findChild<T *>(QLatin1String(name)) : nullptr;
        if (!found)
            qFatal("no %s in %s", name, zone);
        return found;
    }

    // Any child of the panel with this name is its own control: the export
    // dialog, also the panel's child, is searched only after them.
    template<typename T>
    T *panelControl(const char *name) const
    {
        T *found = panel->findChild<T *>(QLatin1String(name), Qt::FindDirectChildrenOnly);
        if (!found)
            qFatal("no %s in the panel", name);
        return found;
    }

    void shortenPauses(int ms) const
    {
        // Which worker runs depends on the type chosen, so both get the pause. Call it before
        // Upgrade is pressed.
        panel->findChild<TcpUpgrade *>()->setDevicePause(ms);
        panel->findChild<TftpUpgrade *>()->setDevicePause(ms);
    }

    void chooseType(const QString &type) const
    {
        auto *box = in<QComboBox>("DevSelectWid", "ChooseTypeBox");
        box->setCurrentIndex(box->findText(type));
    }

    void confirmLogin(const QString &user, const QString &password) const
    {
        in<QLineEdit>("DevSelectWid", "userEdit")->setText(user);
        in<QLineEdit>("DevSelectWid", "pwdEdit")->setText(password);
        QTest::mouseClick(in<QPushButton>("DevSelectWid", "okBtn"), Qt::LeftButton);
    }

    void enterRange(const QString &first, const QString &last) const
    {
        // Both ends belong to the range: .41 to .43 gives three targets, and the same address
        // twice gives one.
        QTest::mouseClick(in<QRadioButton>("IpsWid", "radio_3"), Qt::LeftButton);
        in<QLineEdit>("IpsWid", "startEdit")->setText(first);
        in<QLineEdit>("IpsWid", "endEdit")->setText(last);
        QTest::mouseClick(in<QPushButton>("IpsWid", "btn_2"), Qt::LeftButton);
    }

    // The check that follows runs off the GUI thread; this waits for its end.
    void openPackage(const QString &path) const
    {
        // The path has to be waiting before the click, because the click is what asks for a file.
        FileDialog::presetNext(path);
        QTest::mouseClick(panelControl<QPushButton>("openBtn"), Qt::LeftButton);
        QTRY_VERIFY(!panel->findChild<PackageChecker *>()->isBusy());
    }

    void press(const char *button) const
    {
        // The buttons follow the record on the panel's tick; take it now.
        panel->timeoutDone();
        // A disabled button ignores the click, hence the refresh above. The click runs its handler
        // directly: when that handler waits on modal dialogs, this returns only after they are
        // closed, and callers may check the result at once.
        QTest::mouseClick(panelControl<QPushButton>(button), Qt::LeftButton);
    }

    // The addresses a table shows, without its "---" filler rows.
    QStringList table(const char *placeholder) const
    {
        auto *table = window.findChild<QWidget *>(QLatin1String(placeholder))->findChild<QTableWidget *>();
        QStringList texts;
        for (int row = 0; table && row < table->rowCount(); ++row) {
            const QTableWidgetItem *item = table->item(row, 0);
            if (item && !item->text().isEmpty() && item->text() != QLatin1String("---"))
                texts << item->text();
        }
        return texts;
    }

    QString status() const { return panelControl<QLabel>("stateLab")->text(); }
};

// Runs an action on the modal dialog with this object name once it is open,
// from the dialog's own loop.
class ModalDriver : public QObject
{
public:
    // Looks every 20 ms for the dialog. The step returns true when its work is finished, which
    // stops the timer, and false to be called again. It must therefore cope with repeated calls.
    ModalDriver(const QString &dialogName, std::function<bool(QDialog *)> step)
        : name(dialogName)
        , action(std::move(step))
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            // The test itself is held up in the click that opened the dialog, but timers still
            // fire in the dialog's event loop. While a message box lies on top, that box is the
            // active modal widget, its name does not match, and the step is skipped.
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (dialog && dialog->objectName() == name && action(dialog))
                timer.stop();
        });
        timer.start(20);
    }

private:
    QString name;
    std::function<bool(QDialog *)> action;
    QTimer timer;
};

} // namespace

// The tests follow one another in a single process and share the one JobState, so the record and
// the data folder are renewed before each of them. Every test also has device addresses of its
// own, which keeps a late packet from one run away from the next.
class TestWindowRuns final : public QObject
{
    Q_OBJECT

private:
    JobState *job = JobState::instance();
    // Each test's own application data folder: its run's journal is the one there.
    std::unique_ptr<QTemporaryDir> dataHome;

    // What the status line shows once the test's one run has ended.
    static QString withJournal(const QString &summary)
    {
        // Needs exactly one file in the folder. With none or several it returns a text the status
        // line cannot match, so that the failed comparison shows the count and the folder.
        const QDir folder(RunJournal::defaultFolder());
        const QStringList written = folder.entryList(QDir::Files);
        if (written.size() != 1)
            return QStringLiteral("(%1 journals in %2)").arg(written.size()).arg(folder.path());
        return summary + QStringLiteral(" \u2014 Journal: ")
               + QDir::toNativeSeparators(folder.filePath(written.first()));
    }

private slots:
    void init()
    {
        // The old folder is deleted as the new one takes its place. The variable must be set
        // before a test creates its window, so that the journal goes into this folder and
        // withJournal finds it.
        dataHome = std::make_unique<QTemporaryDir>();
        QVERIFY(dataHome->isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome->path()));
        job->reset();
        FileDialog::clearPresets();
        // Keeps a break from starting or ending a real program: the first function starts nothing
        // and returns false, and the second fails the test if an exit is asked for.
        UpgradeWid::setRestartSeams([](const QString &, const QStringList &) { return false; },
                                    [](int) { QFAIL("the program ended"); });
    }

    void cleanup() { UpgradeWid::setRestartSeams({}, {}); }

    void upgradeSafelyRunFromTheWindow()
    {
        // The three addresses give the three outcomes of one run: accepted, login refused, and no
        // reply to the ping. They are consecutive so that one range covers them.
        const QString upgraded = QStringLiteral("127.0.9.41");
        const QString refusing = QStringLiteral("127.0.9.42");
        const QString silent = QStringLiteral("127.0.9.43");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const SamplePackage sample
            = SamplePackage::make(dir.path(), QStringLiteral("pdu-e2e"), SamplePackage::firmware(20000));
        QVERIFY2(sample.error.isEmpty(), qPrintable(sample.error));
        // Safe upgrades need a package whose signature this build accepts; without a matching key
        // the package would be refused, so the test is skipped instead of failing.
        if (!sample.trusted)
            QSKIP("this build trusts another signing key than keys/dev-signing-key.pem");
        const QString package = sample.path;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("received")));

        FakePing ping;
        QVERIFY(ping.isReady());
        // The silent address is left out on purpose: with no ping reply the run records it as not
        // existing.
        ping.answer(upgraded);
        ping.answer(refusing);
        Simulator good({QStringLiteral("--tcp"), upgraded, QStringLiteral("--user"), User,
                        QStringLiteral("--password"), Password, QStringLiteral("--save"),
                        dir.filePath(QStringLiteral("received"))});
        Simulator strict({QStringLiteral("--tcp"), refusing, QStringLiteral("--user"), User,
                          QStringLiteral("--password"), QStringLiteral("another")});
        QVERIFY2(good.waitUntilListening(), good.log().constData());
        QVERIFY2(strict.waitUntilListening(), strict.log().constData());

        Window w;
        w.shortenPauses(ShortPauseMs);
        w.chooseType(QStringLiteral("UPGRADE SAFELY"));
        w.confirmLogin(User, Password);
        w.enterRange(upgraded, silent);
        QCOMPARE(job->ipList(), (QStringList {upgraded, refusing, silent}));
        w.openPackage(package);
        QCOMPARE(job->filePath(), package);

        MsgBoxAnswerer answerer;
        // Queued before the run begins, because the box comes up at a moment the worker decides.
        // One answer is enough: the refused login raises a box, the address without a ping reply
        // does not.
        answerer.answerNext(QStringLiteral("Confirm"));
        w.press("updateBtn");
        QTRY_COMPARE_WITH_TIMEOUT(job->statusText(), QStringLiteral("2 failure 1 successful"), RunTimeoutMs);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(),
                 QStringList {refusing + QStringLiteral(" Username error，transmission failure!!")});

        QTRY_COMPARE(w.table("ipsTabWid"), (QStringList {upgraded, refusing, silent}));
        QTRY_COMPARE(w.table("oksTabWid"), QStringList {upgraded});
        QTRY_COMPARE(w.table("errsTabWid"), (QStringList {refusing, silent}));
        QTRY_COMPARE(w.status(), withJournal(QStringLiteral("2 failure 1 successful")));
        // Failed devices count as done, so the bar is full with one success out of three.
        QCOMPARE(w.panelControl<QProgressBar>("progressBar")->value(), 100);
        QVERIFY(w.panelControl<QPushButton>("updateBtn")->isEnabled());
        QVERIFY(!w.panelControl<QPushButton>("breakBtn")->isEnabled());
        QCOMPARE(ping.probedAddresses(), (QStringList {upgraded, refusing, silent}));

        const QByteArray received
            = readAll(dir.filePath(QStringLiteral("received/") + upgraded + QStringLiteral(".bin")));
        // Comparing the sizes first gives readable numbers on a failure; the content check that
        // follows would only say that the data differ. The device stores the body of the package,
        // not the whole signed file.
        QCOMPARE(received.size(), SamplePackage::bodyOf(readAll(package)).size());
        QVERIFY(received == SamplePackage::bodyOf(readAll(package)));
        QVERIFY(
            !QFile::exists(dir.filePath(QStringLiteral("received/") + refusing + QStringLiteral(".bin"))));

        const QList<QStringList> rows = job->resultRows();
        QCOMPARE(rows.size(), 3);
        // Two different texts for the two devices counted as failures: a refused login is a
        // Failure, a missing ping reply has its own wording.
        const QStringList results
            = {QStringLiteral("Successful"), QStringLiteral("Failure"), QStringLiteral("IP isn't existence")};
        const QStringList addresses = {upgraded, refusing, silent};
        for (int i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows.at(i).value(0), QString::number(i + 1));
            QVERIFY(
                QDateTime::fromString(rows.at(i).value(1), QStringLiteral("yyyy-MM-dd hh:mm:ss")).isValid());
            QCOMPARE(rows.at(i).value(2), addresses.at(i));
            QCOMPARE(rows.at(i).value(3), results.at(i));
        }

        // Export result: the dialog of the panel writes the three records.
        const QString workbookBase = dir.filePath(QStringLiteral("outcome"));
        bool exportPressed = false;
        ModalDriver exporter(QStringLiteral("ExportDlg"), [&](QDialog *dialog) {
            // The first call fills in the dialog and presses export. Later calls wait for the
            // success box to be answered and for Quit to be enabled before they close it.
            if (!exportPressed) {
                dialog->findChild<QLineEdit *>(QStringLiteral("pathEdit"))
                    ->setText(dir.path() + QLatin1Char('/'));
                dialog->findChild<QLineEdit *>(QStringLiteral("fileEdit"))
                    ->setText(QStringLiteral("outcome"));
                // Queued, so that the step returns to the timer before the click's handler runs; a
                // handler that shows a box would otherwise keep this call open and the next steps
                // from following.
                QMetaObject::invokeMethod(dialog->findChild<QPushButton *>(QStringLiteral("exportBtn")),
                                          "click", Qt::QueuedConnection);
                exportPressed = true;
                return false;
            }
            auto *quit = dialog->findChild<QPushButton *>(QStringLiteral("quitBtn"));
            if (!answerer.allAnswered() || !quit->isEnabled())
                return false;
            QMetaObject::invokeMethod(quit, "click", Qt::QueuedConnection);
            return true;
        });
        // Must come before the press: with no answer outstanding, allAnswered would already be
        // true and the step could press Quit before the box appeared.
        answerer.answerNext(QStringLiteral("Confirm"));
        w.press("exportBtn");
        QVERIFY(answerer.allAnswered());
        QCOMPARE(answerer.lastText(), QStringLiteral("\nExport successful!!\n")
                                          + QDir::toNativeSeparators(workbookBase + QStringLiteral(".xlsx"))
                                          + QLatin1Char('\n'));

        const ReadWorkbook book = WorkbookReader::read(workbookBase + QStringLiteral(".xlsx"));
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QVERIFY(book.sheets.contains(QStringLiteral("Sheet1")));
        QCOMPARE(book.texts, rows);
    }

    void ipPduRunFromTheWindow()
    {
        const QStringList devices = {QStringLiteral("127.0.9.51"), QStringLiteral("127.0.9.52")};
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Under folders, so that only the file's own name may reach the devices.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("releases/2026")));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("roots/51")));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("roots/52")));
        const QString package = dir.filePath(QStringLiteral("releases/2026/mpdu-fw.bin"));
        // Plain bytes without a signature: this type accepts them, so the test needs no signing
        // key and no skip.
        const QByteArray content = SamplePackage::firmware(5000);
        QVERIFY(writeFile(package, content));

        FakePing ping;
        QVERIFY(ping.isReady());
        // Held by pointer because a Simulator contains a QProcess, which can be neither copied nor
        // moved.
        std::vector<std::unique_ptr<Simulator>> simulators;
        for (const QString &device : devices) {
            ping.answer(device);
            simulators.push_back(std::make_unique<Simulator>(
                QStringList {QStringLiteral("--tftp"), device, QStringLiteral("--root"),
                             dir.filePath(QStringLiteral("roots/") + device.section(QLatin1Char('.'), 3))}));
            QVERIFY2(simulators.back()->waitUntilListening(), simulators.back()->log().constData());
        }

        Window w;
        w.shortenPauses(ShortPauseMs);
        w.chooseType(QStringLiteral("IP-PDU/MPDU"));
        w.enterRange(devices.first(), devices.last());
        w.openPackage(package);
        QCOMPARE(job->filePath(), package);
        w.press("updateBtn");

        // The space at the end belongs to the text of a run without failures.
        QTRY_COMPARE_WITH_TIMEOUT(job->statusText(), QStringLiteral("2 successful "), RunTimeoutMs);
        QTRY_COMPARE(w.table("oksTabWid"), devices);
        QTRY_COMPARE(w.table("errsTabWid"), QStringList());
        for (const QString &device : devices) {
            const QString received = dir.filePath(
                QStringLiteral("roots/%1/mpdu-fw.bin").arg(device.section(QLatin1Char('.'), 3)));
            // The last block's acknowledgement is not awaited: the file may be
            // complete on the device a moment after the run counted it.
            QTRY_COMPARE(readAll(received).size(), content.size());
            QVERIFY(readAll(received) == content);
        }
        QTRY_COMPARE(w.panelControl<QProgressBar>("progressBar_2")->value(), 100);
    }

    void packageReplacedDuringARunIsNotSent_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("UPGRADE SAFELY") << QStringLiteral("UPGRADE SAFELY");
        QTest::newRow("IP-PDU/MPDU") << QStringLiteral("IP-PDU/MPDU");
    }

    // The run sends the copy it checked when Upgrade was pressed, to every
    // device: replacing the file on disk, before the first device and again
    // after it, or choosing another package meanwhile changes nothing.
    void packageReplacedDuringARunIsNotSent()
    {
        QFETCH(QString, type);
        const bool tcp = type == QLatin1String("UPGRADE SAFELY");
        const QStringList devices
            = tcp ? QStringList {QStringLiteral("127.0.9.81"), QStringLiteral("127.0.9.82")}
                  : QStringList {QStringLiteral("127.0.9.83"), QStringLiteral("127.0.9.84")};
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const SamplePackage sample
            = SamplePackage::make(dir.path(), QStringLiteral("pdu-swap"), SamplePackage::firmware(5000));
        QVERIFY2(sample.error.isEmpty(), qPrintable(sample.error));
        if (tcp && !sample.trusted)
            QSKIP("this build trusts another signing key than keys/dev-signing-key.pem");
        // Valid but longer, so if the run took this one by mistake, the size comparison would
        // already show it.
        const SamplePackage other
            = SamplePackage::make(dir.path(), QStringLiteral("pdu-other"), SamplePackage::firmware(7000));
        QVERIFY2(other.error.isEmpty(), qPrintable(other.error));
        const QByteArray checked = readAll(sample.path);

        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answerAll(devices);
        std::vector<std::unique_ptr<Simulator>> simulators;
        if (tcp) {
            QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("received")));
            // One process serves both TCP addresses and saves by address; for TFTP each device
            // gets its own process, since the root folder is set per process.
            simulators.push_back(std::make_unique<Simulator>(
                QStringList {QStringLiteral("--tcp"), devices.join(QLatin1Char(',')),
                             QStringLiteral("--user"), User, QStringLiteral("--password"), Password,
                             QStringLiteral("--save"), dir.filePath(QStringLiteral("received"))}));
            QVERIFY2(simulators.back()->waitUntilListening(2), simulators.back()->log().constData());
        } else {
            for (const QString &device : devices) {
                const QString root = dir.filePath(QStringLiteral("roots/") + device);
                QVERIFY(QDir().mkpath(root));
                simulators.push_back(std::make_unique<Simulator>(
                    QStringList {QStringLiteral("--tftp"), device, QStringLiteral("--root"), root}));
                QVERIFY2(simulators.back()->waitUntilListening(), simulators.back()->log().constData());
            }
        }

        Window w;
        w.shortenPauses(ShortPauseMs);
        w.chooseType(type);
        if (tcp)
            w.confirmLogin(User, Password);
        w.enterRange(devices.first(), devices.last());
        w.openPackage(sample.path);
        w.press("updateBtn");
        // The run has its copy once the check off the GUI thread has ended.
        QTRY_VERIFY(!w.panel->findChild<PackageChecker *>()->isBusy());
        // Before any device was reached: the same layout with one payload byte
        // changed, which no device may get.
        QByteArray tampered = checked;
        // Flipping the lowest bit changes the byte for certain and leaves the length alone, so
        // only the content comparison can notice it.
        tampered[100] = char(tampered.at(100) ^ 0x01);
        QVERIFY(writeFile(sample.path, tampered));
        FileDialog::presetNext(other.path);
        // Calls the slot directly, because a mouse click would do nothing if the button is
        // disabled during the run.
        QMetaObject::invokeMethod(w.panel, "on_openBtn_clicked");

        QTRY_VERIFY_WITH_TIMEOUT(job->doneCount() >= 1, RunTimeoutMs);
        // The first change is still in the buffer, so the file now differs from the checked copy
        // at offsets 100 and 200.
        tampered[200] = char(tampered.at(200) ^ 0x01);
        QVERIFY(writeFile(sample.path, tampered));
        QTRY_COMPARE_WITH_TIMEOUT(job->statusText(), QStringLiteral("2 successful "), RunTimeoutMs);

        // Over TCP the devices store the body alone, over TFTP the complete file under the
        // package's own name.
        const QByteArray expected = tcp ? SamplePackage::bodyOf(checked) : checked;
        for (const QString &device : devices) {
            const QString received
                = tcp ? dir.filePath(QStringLiteral("received/") + device + QStringLiteral(".bin"))
                      : dir.filePath(QStringLiteral("roots/") + device + QStringLiteral("/")
                                     + QFileInfo(sample.path).fileName());
            // The last block's acknowledgement is not awaited by every device.
            QTRY_COMPARE(readAll(received).size(), expected.size());
            QVERIFY2(readAll(received) == expected, qPrintable(device));
        }
        QCOMPARE(job->filePath(), sample.path);
    }

    void breakCancelledThenConfirmed()
    {
        const QStringList devices = {QStringLiteral("127.0.9.61"), QStringLiteral("127.0.9.62")};
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const SamplePackage sample
            = SamplePackage::make(dir.path(), QStringLiteral("pdu-break"), SamplePackage::firmware(5000));
        QVERIFY2(sample.error.isEmpty(), qPrintable(sample.error));
        if (!sample.trusted)
            QSKIP("this build trusts another signing key than keys/dev-signing-key.pem");
        const QString package = sample.path;

        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answerAll(devices);
        Simulator simulator({QStringLiteral("--tcp"), devices.join(QLatin1Char(',')),
                             QStringLiteral("--user"), User, QStringLiteral("--password"), Password});
        QVERIFY2(simulator.waitUntilListening(2), simulator.log().constData());

        Window w;
        // The run waits after the first device until the break ends it.
        w.shortenPauses(LongPauseMs);
        w.chooseType(QStringLiteral("UPGRADE SAFELY"));
        w.confirmLogin(User, Password);
        w.enterRange(devices.first(), devices.last());
        w.openPackage(package);
        w.press("updateBtn");
        // The pause of 120 s outlasts the 90 s limit here, so the run still has its second device
        // ahead when the break is tried.
        QTRY_COMPARE_WITH_TIMEOUT(job->doneCount(), 1, RunTimeoutMs);
        QVERIFY(job->isRunning());

        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Cancel"));
        w.press("breakBtn");
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.lastText(), QStringLiteral("Do you want to interrupt transmission?"));
        QVERIFY(job->isRunning());
        QVERIFY(w.panel->findChild<TcpUpgrade *>()->isRunning());

        answerer.answerNext(QStringLiteral("Confirm"));
        w.press("breakBtn");
        QVERIFY(answerer.allAnswered());
        // The break has waited for the worker: the summary covers the one device done.
        QVERIFY(!job->isRunning());
        QCOMPARE(job->statusText(), QStringLiteral("1 successful "));
        QCOMPARE(job->okList(), QStringList {devices.first()});
        QCOMPARE(job->resultRows().size(), 1);
        // The second address was not even pinged, so the break came before any contact with it.
        QCOMPARE(ping.probedAddresses(), QStringList {devices.first()});
        // UPGRADE SAFELY: no restart (the seam would fail the test), the window stays.
        QTRY_COMPARE(w.status(), withJournal(QStringLiteral("1 successful ")));
        // One of two devices is done: 1 / 2 = 50 percent.
        QCOMPARE(w.panelControl<QProgressBar>("progressBar")->value(), 50);
        QVERIFY(w.panelControl<QPushButton>("updateBtn")->isEnabled());
    }

    void breakDuringATransfer()
    {
        const QString device = QStringLiteral("127.0.9.63");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const SamplePackage sample
            = SamplePackage::make(dir.path(), QStringLiteral("pdu-cut"), SamplePackage::firmware(5000));
        QVERIFY2(sample.error.isEmpty(), qPrintable(sample.error));
        if (!sample.trusted)
            QSKIP("this build trusts another signing key than keys/dev-signing-key.pem");

        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answer(device);
        // Takes every block and then never confirms: the transfer stays open.
        Simulator simulator(
            {QStringLiteral("--tcp"), device, QStringLiteral("--fault"), QStringLiteral("no-finish")});
        QVERIFY2(simulator.waitUntilListening(), simulator.log().constData());

        Window w;
        w.shortenPauses(ShortPauseMs);
        w.chooseType(QStringLiteral("UPGRADE SAFELY"));
        w.confirmLogin(User, Password);
        w.enterRange(device, device);
        w.openPackage(sample.path);
        w.press("updateBtn");
        // Full block progress with the run still active is the state wanted here: the data are out
        // and the worker waits for the confirmation.
        QTRY_COMPARE_WITH_TIMEOUT(job->subProgress(), 100, RunTimeoutMs);
        QVERIFY(job->isRunning());

        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        w.press("breakBtn");
        QVERIFY(answerer.allAnswered());
        QVERIFY(!job->isRunning());
        // The device cut off counts as failed, in contrast to a break in the pause, which leaves
        // the next device out of the count.
        QCOMPARE(job->statusText(), QStringLiteral("1 failure 0 successful"));
        QCOMPARE(job->failList(), QStringList {device});
        QCOMPARE(job->resultRows().value(0).value(3), QStringLiteral("Failure"));
        // A break is no transfer failure: no error box follows it.
        QVERIFY(!QApplication::activeModalWidget());
        QTRY_COMPARE(w.table("errsTabWid"), QStringList {device});
    }

    void rejectedPackageStartsNothing()
    {
        const QString device = QStringLiteral("127.0.9.71");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const SamplePackage sample
            = SamplePackage::make(dir.path(), QStringLiteral("pdu-good"), SamplePackage::firmware(5000));
        QVERIFY2(sample.error.isEmpty(), qPrintable(sample.error));
        if (!sample.trusted)
            QSKIP("this build trusts another signing key than keys/dev-signing-key.pem");
        const QString package = sample.path;
        // The same package with one payload byte changed after signing.
        QByteArray tampered = readAll(package);
        tampered[100] = char(tampered.at(100) ^ 0x01);
        const QString tamperedPath = dir.filePath(QStringLiteral("pdu-tampered.bin"));
        QVERIFY(writeFile(tamperedPath, tampered));

        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answer(device);

        Window w;
        w.shortenPauses(ShortPauseMs);
        w.chooseType(QStringLiteral("UPGRADE SAFELY"));
        w.confirmLogin(User, Password);
        w.enterRange(device, device);
        w.openPackage(package);
        QCOMPARE(job->filePath(), package);

        // Puts the path into the field without the open button, so the check made on Upgrade is
        // the one that has to refuse it. The good package opened before lets the test see that its
        // record stays.
        w.panelControl<QLineEdit>("lineEdit")->setText(tamperedPath);
        // Both spies must exist before the press; a signal sent earlier would not be counted. Both
        // workers are QThreads, so a start of either shows.
        QSignalSpy tcpStarted(w.panel->findChild<TcpUpgrade *>(), &QThread::started);
        QSignalSpy tftpStarted(w.panel->findChild<TftpUpgrade *>(), &QThread::started);
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        w.press("updateBtn");
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(),
                 QStringList {QStringLiteral("Upgrade file content error!, please re-select")});
        QCOMPARE(job->filePath(), package);
        QCOMPARE(tcpStarted.count() + tftpStarted.count(), 0);
        QVERIFY(!job->isRunning());
        // Not even a ping went out: the refusal comes before the first contact with a device.
        QVERIFY(ping.calls().isEmpty());
        // Said until the next run, past every refresh.
        w.panel->timeoutDone();
        QCOMPARE(w.status(), QStringLiteral("Package refused: its content or signature does not check"));
    }
};

// Unlike a guiless test, this one creates widgets in its own process and needs a full
// QApplication.
QTEST_MAIN(TestWindowRuns)
#include "test_window_runs.moc"
