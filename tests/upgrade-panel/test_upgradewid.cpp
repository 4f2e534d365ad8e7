/*
 * Works the upgrade panel as a user would: presses its buttons, answers its message boxes and
 * compares what it shows with the shared JobState record, which the panel and its two workers use
 * as well. A fake ping decides which addresses seem to exist, so runs end quickly without real
 * devices. The panel follows the record only when it refreshes, so a test calls timeoutDone() or
 * waits before it compares. init() gives each test an empty record and a journal folder of its
 * own. A test that stalls a run has to break it before its panel goes out of scope.
 */
#include "core/run/jobstate.h"
#include "core/run/runjournal.h"
#include "core/run/runengine.h"
#include "core/run/tcpupgrade.h"
#include "core/run/tftpupgrade.h"
#include "fakeping.h"
#include "filesizelimit.h"
#include "gui/filedialog.h"
#include "gui/runinputs.h"
#include "gui/upgrade/packagechecker.h"
#include "gui/upgrade/upgradewid.h"
#include "heldchecks.h"
#include "msgboxanswerer.h"
#include "samplepackage.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Long enough that a run with two devices is still in its pause when the test
// breaks it; the break wakes the pause, so the test never waits it out.
constexpr int LongPauseMs = 120000;

// Addresses no fake ping answers: each device is recorded at once as not existing.
const QString SilentA = QStringLiteral("127.0.9.21");
const QString SilentB = QStringLiteral("127.0.9.22");
// Tests that build addresses from 21 + i get these same three for i = 0, 1 and 2.
const QString SilentC = QStringLiteral("127.0.9.23");

const QString BreakQuestion = QStringLiteral("Do you want to interrupt transmission?");
// Bounds the waits a test makes inside an open box, which must be answered
// whatever they find.
constexpr int WaitInBoxMs = 10000;

// Answers a question box: a click on the button of that caption, or Esc.
// False when the answer left the box open; it is then cancelled, so that no
// test hangs on it.
bool answerQuestion(QMessageBox *box, const QString &how)
{
    // The key goes to the box itself, not to one of its buttons, so the box decides which answer
    // Esc stands for.
    if (how == QLatin1String("Esc")) {
        QTest::keyClick(box, Qt::Key_Escape);
    } else {
        // A caption that no button carries clicks nothing; the box is then still visible below and
        // the function returns false.
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == how)
                button->click();
        }
    }
    // A click or key that answered the box has closed it by now, so its visibility tells whether
    // the answer was taken.
    if (!box->isVisible())
        return true;
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == QLatin1String("Cancel"))
            button->click();
    }
    return false;
}

// The panel under test with its controls looked up by the names of the form. Each test makes its
// own; the workers are children of the widget and go with it.
struct Panel
{
    UpgradeWid widget;

    template<typename T>
    T *child(const char *name) const
    {
        // The form's controls are the panel's own children; the export dialog's
        // controls of the same names lie deeper.
        T *found = widget.findChild<T *>(QLatin1String(name), Qt::FindDirectChildrenOnly);
        // Stops the whole program instead of returning null, since the callers use the result
        // without a test.
        if (!found)
            qFatal("no %s in the panel", name);
        return found;
    }
    QPushButton *button(const char *name) const { return child<QPushButton>(name); }
    QLineEdit *fileField() const { return child<QLineEdit>("lineEdit"); }
    QLabel *status() const { return child<QLabel>("stateLab"); }
    // The names do not tell the two bars apart: progressBar shows the share of devices done,
    // progressBar_2 the record's sub progress.
    QProgressBar *overall() const { return child<QProgressBar>("progressBar"); }
    QProgressBar *sub() const { return child<QProgressBar>("progressBar_2"); }
    // Unlike child(), this searches all levels by type, and it returns null when there is no such
    // worker.
    TcpUpgrade *tcpWorker() const { return widget.findChild<TcpUpgrade *>(); }
    TftpUpgrade *tftpWorker() const { return widget.findChild<TftpUpgrade *>(); }

    // Open, Upgrade, Export result and Break, in that order.
    QList<bool> buttonStates() const
    {
        // The order must stay that of Idle, Busy and Checking below, which are compared with this
        // list as a whole.
        return {button("openBtn")->isEnabled(), button("updateBtn")->isEnabled(),
                button("exportBtn")->isEnabled(), button("breakBtn")->isEnabled()};
    }
};

// Replaces the restart with a count of its steps, for tests where none may come.
void countRestarts(int &restarts)
{
    // Both functions hold the caller's counter by reference, so it has to live as long as a press
    // can reach them. A complete restart counts 2: one for starting the new instance and one for
    // the exit.
    UpgradeWid::setRestartSeams(
        [&restarts](const QString &, const QStringList &) {
            // Reports the new instance as started, so that the panel would go on to the exit and
            // that step would be counted as well.
            ++restarts;
            return true;
        },
        [&restarts](int) { ++restarts; });
}

// A run can be started: addresses are there and nothing is going on. Break alone is disabled.
const QList<bool> Idle = {true, true, true, false};
// The exact reverse of Idle. It is also what the panel shows without any addresses, so these
// states alone do not prove that a run is going.
const QList<bool> Busy = {false, false, false, true};
// While the package is checked: no press at all, Break included (no run yet).
const QList<bool> Checking = {false, false, false, false};

} // namespace

class TestUpgradeWid final : public QObject
{
    Q_OBJECT

private:
    // The same object that the panel and its workers use. What a test sets here is what they read,
    // and it would stay for the next test without the reset in init().
    JobState *job = JobState::instance();
    // Lives as long as the test object: a file written by one test is still there in the next, so
    // a test writes the content it needs again.
    QTemporaryDir packageDir;
    // Each test's own application data folder, where its runs' journals go.
    std::unique_ptr<QTemporaryDir> dataHome;

    // The journals this test's runs wrote, oldest first.
    static QStringList journals()
    {
        // Asked for on each call, because init() points the data folder to a new place for each
        // test. Before the first run there is nothing to list and the result is empty.
        const QDir folder(RunJournal::defaultFolder());
        QStringList paths;
        for (const QString &name : folder.entryList(QDir::Files, QDir::Name))
            paths << folder.filePath(name);
        return paths;
    }

    // The status line of a finished run: its summary and where its journal
    // is, by default the one journal of the test.
    static QString withJournal(const QString &summary, QString journal = QString())
    {
        if (journal.isEmpty()) {
            const QStringList written = journals();
            // Any number but one leaves open which journal is meant. The text returned then
            // matches no status line, and the failed comparison shows the count and the folder.
            if (written.size() != 1)
                return QStringLiteral("(%1 journals in %2)")
                    .arg(written.size())
                    .arg(RunJournal::defaultFolder());
            journal = written.first();
        }
        return summary + QStringLiteral(" \u2014 Journal: ") + QDir::toNativeSeparators(journal);
    }

    // A file any "IP-PDU/MPDU" run takes (its name holds "bin").
    QString anyBinFile(const QString &name)
    {
        const QString path = packageDir.filePath(name);
        QFile file(path);
        // QVERIFY returns without a value, so it cannot be used in a function that returns the
        // path; a failed write ends the program instead. 9 is the length of "any bytes".
        if (!file.open(QIODevice::WriteOnly) || file.write("any bytes") != 9)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // A run of two silent devices that sits in the pause after the first one.
    // IP-PDU/MPDU takes any name with "bin"; UPGRADE SAFELY needs a signed
    // package. Callers test QTest::currentTestFailed() afterwards.
    // Without a package, an "IP-PDU/MPDU" run sends a readable file of the test's own.
    void startStalledRun(Panel &panel, int devType = 0, QString package = QString())
    {
        if (package.isEmpty()) {
            package = packageDir.filePath(QStringLiteral("unchecked.bin"));
            QFile file(package);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("any bytes") == 9);
        }
        // Both workers get the pause, since the device type passed in decides only later which of
        // them runs.
        panel.tcpWorker()->setDevicePause(LongPauseMs);
        panel.tftpWorker()->setDevicePause(LongPauseMs);
        job->setDevType(devType);
        job->setIpList({SilentA, SilentB});
        panel.fileField()->setText(package);
        // The button becomes enabled at a refresh, not when the list is set; without this call the
        // click below could meet a disabled button.
        panel.widget.timeoutDone();
        QVERIFY(panel.button("updateBtn")->isEnabled());
        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
        // At once, not at the next refresh: nothing may be pressed in between.
        QCOMPARE(panel.buttonStates(), Checking);
        // One of two devices is recorded, so the worker now sits in its pause of 120 s and will
        // not touch the second device by itself before the test is over.
        QTRY_COMPARE(job->doneCount(), 1);
        QVERIFY(job->isRunning());
        panel.widget.timeoutDone();
        QCOMPARE(panel.buttonStates(), Busy);
    }

private slots:
    void init()
    {
        // The new folder takes the place of the last one, which is deleted with the journals in
        // it.
        dataHome = std::make_unique<QTemporaryDir>();
        QVERIFY(dataHome->isValid());
        // On Linux, Qt takes the folder for application data from this variable. It has to be set
        // before a run starts, so that the journal lands in the test's own folder and not in the
        // user's.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome->path()));
        job->reset();
        // A file name prepared by an earlier test and never asked for would otherwise answer the
        // first file dialog of this one.
        FileDialog::clearPresets();
        UpgradeWid::setRestartSeams({}, {});
    }

    void cleanup()
    {
        // No test may leave the real restart armed with a replaced one, or the reverse.
        UpgradeWid::setRestartSeams({}, {});
    }

    // Fixes what the form looks like before anything has happened: names, captions, sizes, font,
    // empty bars and the one refresh timer. A change of the layout has to be made here as well.
    void form()
    {
        Panel panel;
        QWidget &w = panel.widget;
        QCOMPARE(w.objectName(), QStringLiteral("UpgradeWid"));
        QCOMPARE(w.size(), QSize(566, 287));
        QCOMPARE(w.font().family(), QStringLiteral("微软雅黑"));
        QCOMPARE(w.font().pointSize(), 11);

        const QList<QPair<const char *, QString>> captions = {
            {"label", QStringLiteral("File")},
            {"openBtn", QStringLiteral("Open")},
            {"label_4", QStringLiteral("Sub progress")},
            {"breakBtn", QStringLiteral("Break")},
            {"label_2", QStringLiteral("Progress")},
            {"updateBtn", QStringLiteral("Upgrade")},
            {"label_3", QStringLiteral("Status")},
            {"exportBtn", QStringLiteral("Export result")},
            {"stateLab", QStringLiteral("Please start")},
        };
        for (const auto &caption : captions) {
            // Labels and buttons share no class with a text() function, so the caption is read
            // through the property "text" that both have.
            QObject *control = w.findChild<QObject *>(QLatin1String(caption.first));
            QVERIFY2(control, caption.first);
            QCOMPARE(control->property("text").toString(), caption.second);
        }
        QCOMPARE(panel.status()->alignment(), Qt::AlignCenter);

        for (const char *name : {"label", "label_2", "label_3"}) {
            auto *label = panel.child<QLabel>(name);
            QCOMPARE(label->minimumSize(), QSize(50, 20));
            QCOMPARE(label->maximumSize(), QSize(80, 20));
        }
        QCOMPARE(panel.child<QLabel>("label_4")->minimumSize(), QSize(100, 20));
        QCOMPARE(panel.child<QLabel>("label_4")->maximumSize(), QSize(100, 20));

        // These four share one width range, 300 to 350, so that their edges stay in line when the
        // panel is resized.
        const QList<QWidget *> middles = {panel.fileField(), panel.sub(), panel.overall(), panel.status()};
        for (QWidget *middle : middles) {
            QCOMPARE(middle->minimumWidth(), 300);
            QCOMPARE(middle->maximumWidth(), 350);
        }
        for (QProgressBar *bar : {panel.sub(), panel.overall()}) {
            QCOMPARE(bar->minimum(), 0);
            QCOMPARE(bar->maximum(), 100);
            QCOMPARE(bar->value(), 0);
            // The bars must fill from left to right with their text at the right, whatever
            // direction the surroundings have.
            QVERIFY(!bar->invertedAppearance());
            QCOMPARE(bar->layoutDirection(), Qt::LeftToRight);
            QVERIFY(bar->styleSheet().contains(QLatin1String("text-align:right;")));
        }
        QCOMPARE(UpgradeWid::RefreshIntervalMs, 500);
        // Only direct children are counted, so a timer inside a worker or dialog does not matter.
        // Exactly one may be there, already running, because a second one would refresh the panel
        // twice in each interval.
        const QList<QTimer *> timers = w.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
        QCOMPARE(timers.size(), 1);
        QVERIFY(timers.first()->isActive());
        QCOMPARE(timers.first()->interval(), UpgradeWid::RefreshIntervalMs);
    }

    // One row per state of the record: what the panel shows at the next refresh.
    void refreshFollowsTheRecord_data()
    {
        // ipList is the list at the moment of the refresh, while devicesDone devices were recorded
        // for a list of three. An empty status means the text that the record holds by then.
        QTest::addColumn<QStringList>("ipList");
        QTest::addColumn<int>("devicesDone");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<QList<bool>>("buttons");
        QTest::addColumn<int>("overall");
        QTest::addColumn<QString>("status");

        const QStringList three = {SilentA, SilentB, QStringLiteral("127.0.9.23")};
        QTest::newRow("no addresses")
            << QStringList() << 0 << false << Busy << 0 << QStringLiteral("Please start");
        QTest::newRow("addresses, never run")
            << three << 0 << false << Idle << 0 << QStringLiteral("Please start");
        // 100 x 1 / 3 is 33.3 and 100 x 2 / 3 is 66.7; both are cut off, not rounded, so the
        // second shows 66 and not 67.
        QTest::newRow("running, 1 of 3 truncates to 33") << three << 1 << false << Busy << 33 << QString();
        QTest::newRow("running, 2 of 3 truncates to 66") << three << 2 << false << Busy << 66 << QString();
        QTest::newRow("finished, 3 of 3")
            << three << 3 << true << Idle << 100 << QStringLiteral("3 failure 0 successful");
        // The record still counts three devices, but with no addresses there is nothing to divide
        // by: the bar shows 0 while the summary stays.
        QTest::newRow("no addresses after a run")
            << QStringList() << 3 << true << Busy << 0 << QStringLiteral("3 failure 0 successful");
    }

    void refreshFollowsTheRecord()
    {
        QFETCH(QStringList, ipList);
        QFETCH(int, devicesDone);
        QFETCH(bool, finished);
        QFETCH(QList<bool>, buttons);
        QFETCH(int, overall);
        QFETCH(QString, status);

        Panel panel;
        // The rows without a run skip this, so that the record stays as if no run had ever begun.
        if (devicesDone > 0 || finished) {
            job->setIpList({SilentA, SilentB, QStringLiteral("127.0.9.23")});
            job->beginRun();
            for (int i = 0; i < devicesDone; ++i) {
                const QString address = QStringLiteral("127.0.9.%1").arg(21 + i);
                job->setStatusText(QStringLiteral("Destination IP isn't existence：") + address);
                job->recordDevice(address, false, QStringLiteral("2026-01-01 00:00:00"),
                                  QStringLiteral("IP isn't existence"));
            }
            // Without this call the run remains open in the record, which is what the "running"
            // rows need; no worker thread is involved.
            if (finished)
                job->finishRun(QStringLiteral("3 failure 0 successful"));
        }
        // Set after the devices were recorded, so that a row can show the panel a list other than
        // the one of the run.
        job->setIpList(ipList);
        if (status.isEmpty())
            status = job->statusText();

        panel.widget.timeoutDone();
        QCOMPARE(panel.buttonStates(), buttons);
        QCOMPARE(panel.overall()->value(), overall);
        QCOMPARE(panel.status()->text(), status);
    }

    // A share above 100 must not reach the bar. The list can get shorter than the number of
    // devices done, and the bar then keeps its last proper value.
    void overallBeyondTheRangeKeepsTheBar()
    {
        Panel panel;
        job->setIpList({SilentA, SilentB, QStringLiteral("127.0.9.23"), QStringLiteral("127.0.9.24")});
        job->beginRun();
        for (int i = 0; i < 3; ++i)
            job->recordDevice(QStringLiteral("127.0.9.%1").arg(21 + i), false,
                              QStringLiteral("2026-01-01 00:00:00"), QStringLiteral("IP isn't existence"));
        panel.widget.timeoutDone();
        // 3 of 4 devices is 75, the value that has to survive the next refresh.
        QCOMPARE(panel.overall()->value(), 75);

        // The list is replaced by a shorter one during the run: 3 of 2 is 150.
        job->setIpList({SilentA, SilentB});
        panel.widget.timeoutDone();
        QCOMPARE(panel.overall()->value(), 75);
    }

    // The bar takes 0 to 100 with both ends included; a report above that counts as 0 and not as
    // 100.
    void subProgress_data()
    {
        QTest::addColumn<int>("reported");
        QTest::addColumn<int>("shownAndStored");
        QTest::newRow("0") << 0 << 0;
        QTest::newRow("57") << 57 << 57;
        QTest::newRow("100 stays") << 100 << 100;
        QTest::newRow("101 is reset") << 101 << 0;
        QTest::newRow("far above is reset") << 12345 << 0;
    }

    void subProgress()
    {
        QFETCH(int, reported);
        QFETCH(int, shownAndStored);
        Panel panel;
        job->setSubProgress(reported, QStringLiteral("OK"));
        // This refresh does more than show the value: a report of 101 is set back to 0 in the
        // record as well as in the bar. The text that came with it is kept.
        panel.widget.timeoutDone();
        QCOMPARE(panel.sub()->value(), shownAndStored);
        QCOMPARE(job->subProgress(), shownAndStored);
        QCOMPARE(job->subStatusText(), QStringLiteral("OK"));
    }

    // The other tests call timeoutDone() themselves and would pass with a timer that is connected
    // to nothing; this one waits for the timer alone.
    void refreshedByItsTimer()
    {
        Panel panel;
        job->setIpList({SilentA});
        job->setSubProgress(42, QStringLiteral("OK"));
        job->setStatusText(QStringLiteral("Transmission successful:127.0.9.21"));
        // No direct call: the display catches up on its own.
        QTRY_COMPARE(panel.sub()->value(), 42);
        QTRY_COMPARE(panel.status()->text(), QStringLiteral("Transmission successful:127.0.9.21"));
        QTRY_COMPARE(panel.buttonStates(), Idle);
    }

    void openChoosesAndChecks()
    {
        Panel panel;
        job->setDevType(0);
        job->setIpList({SilentA});
        MsgBoxAnswerer answerer;
        // This file is never created: for device type 0 the name alone decides whether the choice
        // is taken.
        const QString first = QStringLiteral("/firmware/pdu-2.3.bin");
        FileDialog::presetNext(first);
        QTest::mouseClick(panel.button("openBtn"), Qt::LeftButton);
        QCOMPARE(FileDialog::lastCaption(), QStringLiteral("File selection"));
        QCOMPARE(FileDialog::lastDirectory(), QString());
        // The field is filled at once, but the record takes the path only after the check has
        // ended, which is why the next comparison waits.
        QCOMPARE(panel.fileField()->text(), QDir::toNativeSeparators(first));
        QTRY_COMPARE(job->filePath(), first);
        QTRY_COMPARE(panel.buttonStates(), Idle);

        // The next dialog starts where the last one ended; a rejected name is
        // still put into the field, with the message of the check.
        const QString second = QStringLiteral("/firmware/notes.txt");
        FileDialog::presetNext(second);
        // Prepared before the click, because the message box waits for an answer and the test
        // could not give one afterwards.
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("openBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.lastText(), QStringLiteral("Upgrade file format error!, please re-select"));
        QCOMPARE(FileDialog::lastDirectory(), first);
        QCOMPARE(panel.fileField()->text(), second);
        // The field now shows the rejected name, while the record keeps the last path that passed
        // the check. The two may differ from here on.
        QCOMPARE(job->filePath(), first);
    }

    void openCancelled()
    {
        Panel panel;
        job->setDevType(0);
        job->setIpList({SilentA});
        const QString chosen = QStringLiteral("/firmware/pdu-2.3.bin");
        FileDialog::presetNext(chosen);
        QTest::mouseClick(panel.button("openBtn"), Qt::LeftButton);
        QTRY_COMPARE(job->filePath(), chosen);
        QTRY_COMPARE(panel.buttonStates(), Idle);

        // An empty name is what the file dialog returns when it is cancelled.
        FileDialog::presetNext(QString());
        QTest::mouseClick(panel.button("openBtn"), Qt::LeftButton);
        QCOMPARE(FileDialog::lastDirectory(), chosen);
        // A cancel takes nothing back: the field and the record both keep the earlier choice.
        QCOMPARE(panel.fileField()->text(), chosen);
        QCOMPARE(job->filePath(), chosen);

        // The cancel emptied the remembered place: the next dialog opens at the default.
        FileDialog::presetNext(QString());
        QTest::mouseClick(panel.button("openBtn"), Qt::LeftButton);
        QCOMPARE(FileDialog::lastDirectory(), QString());
    }

    // The text in the field counts when Upgrade is pressed, even if it was typed after a proper
    // file had been chosen. The press must not fall back on the accepted path in the record.
    void upgradeChecksTheTypedText()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        job->setDevType(0);
        job->setIpList({SilentA});
        const QString chosen = QStringLiteral("/firmware/pdu-2.3.bin");
        FileDialog::presetNext(chosen);
        QTest::mouseClick(panel.button("openBtn"), Qt::LeftButton);
        QTRY_COMPARE(job->filePath(), chosen);
        QTRY_COMPARE(panel.buttonStates(), Idle);

        panel.fileField()->setText(QStringLiteral("/firmware/readme.txt"));
        QSignalSpy started(panel.tftpWorker(), &QThread::started);
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        panel.widget.timeoutDone();
        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(),
                 QStringList {QStringLiteral("Upgrade file format error!, please re-select")});
        // After the refusal nothing may have moved: the record keeps the accepted path, no thread
        // was started and no address was probed.
        QCOMPARE(job->filePath(), chosen);
        QCOMPARE(started.count(), 0);
        QVERIFY(!job->isRunning());
        QVERIFY(ping.probedAddresses().isEmpty());
    }

    // The record holds a usable path from before, but the empty field must not be filled from it:
    // the press asks for a file and starts nothing.
    void upgradeRefusesAnEmptyField()
    {
        Panel panel;
        job->setIpList({SilentA});
        job->setFilePath(QStringLiteral("/firmware/earlier.bin"));
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        panel.widget.timeoutDone();
        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.lastText(), QStringLiteral("Please select the upgrade file "));
        QCOMPARE(job->filePath(), QStringLiteral("/firmware/earlier.bin"));
        QVERIFY(!panel.tcpWorker()->isRunning());
        QVERIFY(!panel.tftpWorker()->isRunning());
    }

    // The device type picks the worker; the other one stays idle.
    void upgradeStartsTheWorkerOfTheDeviceType_data()
    {
        QTest::addColumn<int>("devType");
        QTest::newRow("IP-PDU/MPDU") << 0;
        QTest::newRow("UPGRADE SAFELY") << 1;
    }

    void upgradeStartsTheWorkerOfTheDeviceType()
    {
        QFETCH(int, devType);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The content test of UPGRADE SAFELY needs a package that passes it.
        const SamplePackage sample
            = SamplePackage::make(dir.path(), QStringLiteral("pdu"), SamplePackage::firmware(3000));
        QVERIFY2(sample.error.isEmpty(), qPrintable(sample.error));
        // Only the row for device type 1 depends on the signing key. The other row takes the same
        // package by its name and runs in every build.
        if (devType != 0 && !sample.trusted)
            QSKIP("this build trusts another signing key than keys/dev-signing-key.pem");

        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        job->setDevType(devType);
        job->setIpList({SilentA});
        panel.fileField()->setText(sample.path);

        // Both workers are watched, so that a start of the wrong one shows up as well as a missing
        // start of the right one.
        QSignalSpy tcpStarted(panel.tcpWorker(), &QThread::started);
        QSignalSpy tftpStarted(panel.tftpWorker(), &QThread::started);
        panel.widget.timeoutDone();
        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);

        // No answer was prepared for this address, so the one device fails at the ping and the run
        // is over quickly, whichever worker it was.
        QTRY_COMPARE(job->statusText(), QStringLiteral("1 failure 0 successful"));
        QCOMPARE(tcpStarted.count(), devType != 0 ? 1 : 0);
        QCOMPARE(tftpStarted.count(), devType != 0 ? 0 : 1);
        QCOMPARE(job->filePath(), sample.path);
        QCOMPARE(ping.probedAddresses(), QStringList {SilentA});
        // The bar shows devices done, not devices upgraded: one failure out of one is 100.
        QTRY_COMPARE(panel.overall()->value(), 100);
        QTRY_COMPARE(panel.buttonStates(), Idle);
        QCOMPARE(panel.status()->text(), withJournal(QStringLiteral("1 failure 0 successful")));
    }

    // While the package is copied and checked (held here by the check's
    // seam) the window goes on; the panel shows that it is busy and takes no
    // press, and the run starts once the copy is accepted.
    void upgradeChecksOffTheGuiThreadAndTakesNoSecondPress()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        // Keeps a check from finishing until release() is called, which leaves the panel in its
        // checking state for as long as the test looks at it. count() is the number of checks
        // begun.
        HeldChecks checks(*panel.widget.findChild<PackageChecker *>());
        const QString package = packageDir.filePath(QStringLiteral("held.bin"));
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("any bytes") == 9);
        // Closed before the press, so that the bytes are written out by the time the panel copies
        // the file.
        file.close();
        job->setDevType(0);
        job->setIpList({SilentA});
        panel.fileField()->setText(package);
        panel.widget.timeoutDone();
        QSignalSpy started(panel.tftpWorker(), &QThread::started);

        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
        QTRY_COMPARE(checks.count(), 1);
        // A refresh during the check must not put the buttons or the status line back to what the
        // record says, for the record knows of no run yet.
        panel.widget.timeoutDone();
        QCOMPARE(panel.buttonStates(), Checking);
        QCOMPARE(panel.status()->text(), QStringLiteral("Checking the package\u2026"));
        QVERIFY(panel.fileField()->isReadOnly());
        QCOMPARE(panel.widget.cursor().shape(), Qt::BusyCursor);
        // Presses that reach the slots anyway start nothing and open nothing.
        const QString other = packageDir.filePath(QStringLiteral("other.bin"));
        FileDialog::presetNext(other);
        // Calling the slots by name goes around the disabled buttons, as a press would that was
        // already on its way when they were disabled.
        QMetaObject::invokeMethod(&panel.widget, "on_updateBtn_clicked");
        QMetaObject::invokeMethod(&panel.widget, "on_openBtn_clicked");
        // The prepared name is still there to be taken, so the Open slot did not ask for a file.
        QCOMPARE(FileDialog::getOpenFileName(nullptr, QString(), QString()), other);
        QCOMPARE(checks.count(), 1);
        QCOMPARE(started.count(), 0);

        checks.release();
        // Exactly one start: neither the second press nor the wait may lead to another run once
        // the check has passed.
        QTRY_COMPARE(started.count(), 1);
        QCOMPARE(checks.count(), 1);
        QVERIFY(!panel.fileField()->isReadOnly());
        QCOMPARE(panel.widget.cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(job->filePath(), package);
        QTRY_COMPARE(job->statusText(), QStringLiteral("1 failure 0 successful"));
        QTRY_COMPARE(panel.buttonStates(), Idle);
        QCOMPARE(panel.status()->text(), withJournal(QStringLiteral("1 failure 0 successful")));
    }

    // A device type chosen while the package was copied gets a copy checked
    // for it: here the unsigned file an "IP-PDU/MPDU" run would take fails
    // the check of "UPGRADE SAFELY", and no worker starts.
    void deviceTypeChangedDuringTheCopyIsCheckedAgain()
    {
        Panel panel;
        HeldChecks checks(*panel.widget.findChild<PackageChecker *>());
        const QString package = packageDir.filePath(QStringLiteral("unsigned.bin"));
        QFile file(package);
        // 600 bytes without a signature are enough for device type 0, which goes by the name, and
        // must fail the content test of type 1.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(600, 'x')) == 600);
        file.close();
        job->setDevType(0);
        job->setIpList({SilentA});
        panel.fileField()->setText(package);
        panel.widget.timeoutDone();
        QSignalSpy tcpStarted(panel.tcpWorker(), &QThread::started);
        QSignalSpy tftpStarted(panel.tftpWorker(), &QThread::started);
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));

        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
        QTRY_COMPARE(checks.count(), 1);
        // The first check was begun for type 0 and is still held, so its result no longer fits the
        // type now set.
        job->setDevType(1);
        checks.release();
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(),
                 QStringList {QStringLiteral("Upgrade file content error!, please re-select")});
        // The first check passed for the old type and was not used to start a run; the second one,
        // for type 1, ended in the message box.
        QCOMPARE(checks.count(), 2);
        QTRY_COMPARE(panel.buttonStates(), Idle);
        QCOMPARE(tcpStarted.count() + tftpStarted.count(), 0);
        QVERIFY(!job->isRunning());
    }

    // From its start, the status line says where the run's outcome is kept;
    // each run has a journal of its own.
    void statusNamesTheJournalOfTheRun()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        startStalledRun(panel);
        if (QTest::currentTestFailed())
            return;
        // The worker opens the journal and tells the panel.
        const auto namesTheJournal = [&] {
            // Refreshes on each try, since the path of the journal reaches the panel some time
            // after the run has begun.
            panel.widget.timeoutDone();
            return panel.status()->text() == withJournal(job->statusText());
        };
        QTRY_VERIFY2(namesTheJournal(), qPrintable(panel.status()->text()));
        // Calls the worker directly and not by the button, so that no question comes up and no
        // restart follows. The run has ended when the call returns.
        panel.tftpWorker()->breakUpgrade();
        QVERIFY(!job->isRunning());

        panel.tftpWorker()->setDevicePause(0);
        job->setIpList({SilentA});
        panel.fileField()->setText(anyBinFile(QStringLiteral("journal-named.bin")));
        for (int run = 1; run <= 2; ++run) {
            // The journals listed before the run are taken off the list made after it; what
            // remains must be the one file this run wrote.
            const QStringList before = journals();
            // Made anew in each round, so that the count starts at 0 and the first run's end is
            // not taken for the second's.
            QSignalSpy ended(panel.tftpWorker(), &QThread::finished);
            panel.widget.timeoutDone();
            QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
            QTRY_COMPARE(ended.count(), 1);
            QStringList added = journals();
            for (const QString &old : before)
                added.removeOne(old);
            QCOMPARE(added.size(), 1);
            panel.widget.timeoutDone();
            // The journal is named here because the folder holds more than one by now, and
            // withJournal() would otherwise return its text about the count.
            QCOMPARE(panel.status()->text(),
                     withJournal(QStringLiteral("1 failure 0 successful"), added.first()));
            QFile journal(added.first());
            QVERIFY(journal.open(QIODevice::ReadOnly));
            const QByteArray content = journal.readAll();
            QVERIFY2(content.contains(SilentA.toLatin1()), content.constData());
        }
        // The tooltip repeats the whole line, for a path can be longer than the at most 350 pixels
        // that the label gets.
        QCOMPARE(panel.status()->toolTip(), panel.status()->text());
    }

    // A refused package stays in the status line, past every refresh, in place
    // of the last run's summary; the next run replaces it.
    void refusedPackageStaysInTheStatus_data()
    {
        // box is the message shown once, status the line that has to stay after it. They are
        // worded differently, so each has its own column.
        QTest::addColumn<int>("devType");
        QTest::addColumn<QString>("field"); // "%1": the package folder
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("status");
        QTest::newRow("no file") << 0 << QString() << "Please select the upgrade file "
                                 << "Package refused: no file selected";
        QTest::newRow("not a package name") << 0 << "%1/readme.txt"
                                            << "Upgrade file format error!, please re-select"
                                            << "Package refused: not the name of an upgrade file";
        QTest::newRow("unsigned for UPGRADE SAFELY")
            << 1 << "%1/unsigned.bin"
            << "Upgrade file content error!, please re-select"
            << "Package refused: its content or signature does not check";
    }
    void refusedPackageStaysInTheStatus()
    {
        QFETCH(int, devType);
        QFETCH(QString, field);
        QFETCH(QString, box);
        QFETCH(QString, status);
        FakePing ping;
        QVERIFY(ping.isReady());
        // Gives the third row a file that exists and has a proper name, so that it can fail by its
        // content only.
        anyBinFile(QStringLiteral("unsigned.bin"));
        Panel panel;
        job->setIpList({SilentA});
        // A finished run is entered by hand, without a worker. It leaves a summary in the status
        // line but writes no journal, on which the count further down relies.
        job->beginRun();
        job->finishRun(QStringLiteral("1 failure 0 successful"));
        job->setDevType(devType);
        panel.fileField()->setText(field.isEmpty() ? QString() : field.arg(packageDir.path()));
        panel.widget.timeoutDone();
        QCOMPARE(panel.status()->text(), QStringLiteral("1 failure 0 successful"));

        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(), QStringList {box});
        QTRY_COMPARE(panel.buttonStates(), Idle);
        // Refreshes once more after the box has closed: the record still holds the old summary,
        // and the refresh must not bring it back over the refusal.
        panel.widget.timeoutDone();
        QCOMPARE(panel.status()->text(), status);
        // The refusal came before any worker started, so no journal was opened.
        QVERIFY(journals().isEmpty());

        job->setDevType(0);
        panel.fileField()->setText(anyBinFile(QStringLiteral("accepted.bin")));
        QSignalSpy ended(panel.tftpWorker(), &QThread::finished);
        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
        QTRY_COMPARE(ended.count(), 1);
        panel.widget.timeoutDone();
        // The accepted run wrote the only journal of this test, and its status line has replaced
        // the refusal.
        QCOMPARE(panel.status()->text(), withJournal(QStringLiteral("1 failure 0 successful")));
    }

    // A run whose journal cannot be written starts no device and says so in
    // one box; the tables keep to the devices tried, which is none.
    void journalThatCannotBeWrittenShowsOneBox()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        // Both devices would answer, so they cannot be missing from the probes below for being
        // silent: an empty list means that the run never asked.
        ping.answerAll({SilentA, SilentB});
        Panel panel;
        const QString package = packageDir.filePath(QStringLiteral("journal-test.bin"));
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("any bytes") == 9);
        // The package has to be written out before the limit below applies, because the limit
        // holds for every file of this process.
        file.close();
        job->setDevType(0);
        job->setIpList({SilentA, SilentB});
        panel.fileField()->setText(package);
        panel.widget.timeoutDone();
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        {
            // No file of this process may grow: the journal gets not even its header.
            FileSizeLimit fullDisk;
            QVERIFY(fullDisk.set(0));
            QSignalSpy ended(panel.tftpWorker(), &QThread::finished);
            QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
            QTRY_COMPARE(ended.count(), 1);
            // The thread's end and the record's end are two things; both must be reached before
            // the limit's object goes out of scope.
            QTRY_VERIFY(!panel.tftpWorker()->isRunning() && !job->isRunning());
        }
        QTRY_VERIFY(answerer.allAnswered());
        // Two addresses were due, but the journal fails once for the run as a whole: one box, not
        // one for each device.
        QCOMPARE(answerer.shownTexts().size(), 1);
        QVERIFY2(answerer.shownTexts().at(0).startsWith(QStringLiteral("The run journal cannot be written")),
                 qPrintable(answerer.shownTexts().at(0)));
        QVERIFY(answerer.shownTexts().at(0).endsWith(QStringLiteral("no further device was started.")));
        QVERIFY(ping.probedAddresses().isEmpty());
        QCOMPARE(job->doneCount(), 0);
    }

    void upgradeDuringARunStartsNothing()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        startStalledRun(panel);
        if (QTest::currentTestFailed())
            return;
        const QString packageOfTheRun = job->filePath();

        // A press that reaches the slot before the refresh disabled the button.
        job->setDevType(1);
        panel.fileField()->setText(QStringLiteral("/elsewhere/other.bin"));
        // The type was just changed to 1, so a slot that did not look for the run in progress
        // would start this worker next to the other.
        QSignalSpy tcpStarted(panel.tcpWorker(), &QThread::started);
        QMetaObject::invokeMethod(&panel.widget, "on_updateBtn_clicked");
        QCOMPARE(tcpStarted.count(), 0);
        QCOMPARE(job->filePath(), packageOfTheRun);

        // Break still reaches the worker that runs.
        job->setDevType(0);
        // A confirmed break of a run of device type 0 restarts the program. These functions do
        // nothing, which keeps the test program alive.
        UpgradeWid::setRestartSeams([](const QString &, const QStringList &) { return true; }, [](int) {});
        MsgBoxAnswerer answerer;
        // Two boxes follow the press: the question, and then the notice that the program restarts.
        answerer.answerNext(QStringLiteral("Confirm"));
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QVERIFY(!panel.tftpWorker()->isRunning());
        QVERIFY(!job->isRunning());
    }

    // Presses that reach the slots during a run anyway (the buttons are
    // disabled) change neither the field nor the record, and open nothing.
    void openAndExportDuringARunChangeNothing()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        startStalledRun(panel);
        if (QTest::currentTestFailed())
            return;
        const QString packageOfTheRun = job->filePath();
        const QString field = panel.fileField()->text();

        const QString other = packageDir.filePath(QStringLiteral("other.bin"));
        FileDialog::presetNext(other);
        QString opened;
        QTimer closer;
        // A dialog that opened by mistake would block the call of its slot for good. This timer
        // still fires inside the dialog, notes its name and closes it, so the test fails instead
        // of hanging.
        connect(&closer, &QTimer::timeout, [&] {
            if (QWidget *dialog = QApplication::activeModalWidget()) {
                opened = dialog->objectName();
                dialog->close();
            }
        });
        closer.start(10);
        QMetaObject::invokeMethod(&panel.widget, "on_openBtn_clicked");
        QMetaObject::invokeMethod(&panel.widget, "on_exportBtn_clicked");
        closer.stop();
        // Still empty when no modal window came up in either call; otherwise the failure names the
        // dialog.
        QCOMPARE(opened, QString());
        // No chooser was asked for: the answer prepared for one is still there.
        QCOMPARE(FileDialog::getOpenFileName(nullptr, QString(), QString()), other);
        QCOMPARE(panel.fileField()->text(), field);
        QCOMPARE(job->filePath(), packageOfTheRun);
        QVERIFY(job->isRunning());

        // The stalled run has to be ended before the panel goes, and the confirmed break would
        // otherwise restart the real program.
        UpgradeWid::setRestartSeams([](const QString &, const QStringList &) { return true; }, [](int) {});
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
    }

    void breakWithoutARunDoesNothing()
    {
        Panel panel;
        panel.widget.timeoutDone();
        // Without addresses the panel shows Break as enabled although nothing runs, so the click
        // does reach the slot, which has to find that out.
        QCOMPARE(panel.buttonStates(), Busy);
        int restarts = 0;
        countRestarts(restarts);
        // Ready for a question that must not come, so that a wrong one fails
        // the test instead of hanging it.
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QVERIFY(answerer.shownTexts().isEmpty());
        QCOMPARE(restarts, 0);
    }

    void breakCancelledLeavesTheRunGoing()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        startStalledRun(panel);
        if (QTest::currentTestFailed())
            return;
        int restarts = 0;
        countRestarts(restarts);

        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Cancel"));
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(),
                 QStringList {QStringLiteral("Do you want to interrupt transmission?")});
        // Compared with the thread as well as the record: the run is still in its pause after the
        // first device, just as before the question.
        QVERIFY(job->isRunning());
        QVERIFY(panel.tftpWorker()->isRunning());
        QCOMPARE(job->doneCount(), 1);
        QCOMPARE(restarts, 0);

        // Leave no thread behind: break it for real.
        answerer.answerNext(QStringLiteral("Confirm"));
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
    }

    // Starts an "IP-PDU/MPDU" run of the addresses without a pause between
    // devices, whose first device is still being probed when this returns.
    void startRunOnASlowFirstDevice(Panel &panel, FakePing &ping, const QStringList &addresses)
    {
        const QString package = packageDir.filePath(QStringLiteral("slow-first.bin"));
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("any bytes") == 9);
        file.close();
        // Holds back the answer for the first address, so that this device is still in flight when
        // the test presses Break.
        ping.delay(addresses.first(), 1);
        // With no pause, the next device would start right after the first. If it does not, the
        // open question is what holds it.
        panel.tftpWorker()->setDevicePause(0);
        job->setDevType(0);
        job->setIpList(addresses);
        panel.fileField()->setText(package);
        panel.widget.timeoutDone();
        QTest::mouseClick(panel.button("updateBtn"), Qt::LeftButton);
        // The probe of the first address has begun and no other has; from here on the test has
        // only the length of the delay to open its question.
        QTRY_COMPARE(ping.probedAddresses(), QStringList {addresses.first()});
        QTRY_VERIFY(job->isRunning());
        panel.widget.timeoutDone();
        QCOMPARE(panel.buttonStates(), Busy);
    }

    void breakQuestionHoldsNewDevices_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << QStringLiteral("Cancel");
        QTest::newRow("Esc answers Cancel") << QStringLiteral("Esc");
    }

    // While the question stands, the device in flight ends as usual and no
    // other starts; "Cancel" lets the run go on to its end.
    void breakQuestionHoldsNewDevices()
    {
        QFETCH(QString, how);
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        int restarts = 0;
        countRestarts(restarts);
        startRunOnASlowFirstDevice(panel, ping, {SilentA, SilentB, SilentC});
        if (QTest::currentTestFailed())
            return;

        RunEngine *engine = panel.tftpWorker()->engine();
        // The starting values are ones that cannot pass: if the handler never ran, slotHeld stays
        // false and the count stays at -1.
        bool slotHeld = false;
        QStringList probedWhileAsked;
        int doneWhileAsked = -1;
        bool answered = false;
        MsgBoxAnswerer answerer;
        // The handler only notes what it sees. A comparison that failed in here would return
        // before the box was answered and leave it open, so the values are compared after the
        // click.
        answerer.handleNext([&](QMessageBox *box) {
            // The first device ends while the box is open; its slot then waits.
            slotHeld = QTest::qWaitFor([&] { return engine->slotsHeldBack() == 1; }, WaitInBoxMs);
            probedWhileAsked = ping.probedAddresses();
            doneWhileAsked = job->doneCount();
            answered = answerQuestion(box, how);
        });
        // The slot comes back only when the box has been closed, so the handler has run in the
        // meantime.
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(), QStringList {BreakQuestion});
        QVERIFY(answered);
        QVERIFY(slotHeld);
        QCOMPARE(probedWhileAsked, QStringList {SilentA});
        QCOMPARE(doneWhileAsked, 1);

        // After the cancel the slot that was held goes on with the other two addresses. All three
        // stay silent, which makes three failures.
        QTRY_COMPARE(job->statusText(), QStringLiteral("3 failure 0 successful"));
        QCOMPARE(ping.probedAddresses(), (QStringList {SilentA, SilentB, SilentC}));
        QCOMPARE(job->doneCount(), 3);
        // No slot may still be waiting once the question is gone.
        QCOMPARE(engine->slotsHeldBack(), 0);
        QCOMPARE(restarts, 0);
    }

    // A run that ended while the question stood has nothing left to break:
    // its tables stay and the program is not restarted.
    void breakConfirmedAfterTheRunEndedKeepsItsResults()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        int restarts = 0;
        countRestarts(restarts);
        // With a single address, the end of the device in flight is the end of the run, and that
        // happens while the question is open.
        startRunOnASlowFirstDevice(panel, ping, {SilentA});
        if (QTest::currentTestFailed())
            return;

        bool endedWhileAsked = false;
        MsgBoxAnswerer answerer;
        answerer.handleNext([&](QMessageBox *box) {
            endedWhileAsked = QTest::qWaitFor([&] { return !job->isRunning(); }, WaitInBoxMs);
            // A failure here leaves only the handler, but it still counts against the test;
            // answerQuestion() has cancelled the box by then.
            QVERIFY(answerQuestion(box, QStringLiteral("Confirm")));
        });
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QVERIFY(endedWhileAsked);
        QCOMPARE(answerer.shownTexts(),
                 (QStringList {BreakQuestion,
                               QStringLiteral("The run had already ended; its results are kept.")}));
        // "Confirm" was pressed, yet there was no run left to break, so neither step of a restart
        // may have come.
        QCOMPARE(restarts, 0);
        QCOMPARE(job->statusText(), QStringLiteral("1 failure 0 successful"));
        QCOMPARE(job->failList(), QStringList {SilentA});
        QCOMPARE(job->resultRows().size(), 1);
        QTRY_COMPARE(panel.buttonStates(), Idle);
    }

    void breakOfAnUpgradeSafelyRunKeepsTheProgram()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const SamplePackage sample
            = SamplePackage::make(dir.path(), QStringLiteral("pdu"), SamplePackage::firmware(3000));
        QVERIFY2(sample.error.isEmpty(), qPrintable(sample.error));
        if (!sample.trusted)
            QSKIP("this build trusts another signing key than keys/dev-signing-key.pem");
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        // Type 1 with the signed package, so the TCP worker is the one that sits in the pause.
        startStalledRun(panel, 1, sample.path);
        if (QTest::currentTestFailed())
            return;
        int restarts = 0;
        countRestarts(restarts);

        MsgBoxAnswerer answerer;
        // One answer only: after this break no notice of a restart may follow, and shownTexts()
        // below must hold the question alone.
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(),
                 QStringList {QStringLiteral("Do you want to interrupt transmission?")});
        // The break waited for the worker: its summary is already in the record.
        QVERIFY(!panel.tcpWorker()->isRunning());
        // The second device was never tried and appears in neither number of the summary.
        QCOMPARE(job->statusText(), QStringLiteral("1 failure 0 successful"));
        QCOMPARE(job->doneCount(), 1);
        QCOMPARE(restarts, 0);
        panel.widget.timeoutDone();
        QCOMPARE(panel.status()->text(), withJournal(QStringLiteral("1 failure 0 successful")));
        // One device of two is done. The broken run stays at 50 instead of being filled up to 100.
        QCOMPARE(panel.overall()->value(), 50);
        QCOMPARE(panel.buttonStates(), Idle);
    }

    void breakOfAnIpPduRunRestartsTheProgram_data()
    {
        // The old program ends in both cases; what differs is whether the file with the inputs is
        // left for a reader.
        QTest::addColumn<bool>("startSucceeds");
        QTest::newRow("new instance started") << true;
        QTest::newRow("start failed, still ends") << false;
    }

    // The new instance is the program's own executable, started once the
    // notice was closed and the old run has ended, and handed the run's
    // inputs, without the password, in a file of its own.
    void breakOfAnIpPduRunRestartsTheProgram()
    {
        QFETCH(bool, startSucceeds);
        FakePing ping;
        QVERIFY(ping.isReady());
        Panel panel;
        panel.widget.setUserNameSource([] { return QStringLiteral("operator"); });
        // A text that occurs nowhere else in the inputs, so that a search through the raw bytes of
        // the file can show that it was left out.
        const QByteArray password = "secret-typed-pw";
        job->setCredentials(QStringLiteral("operator"), QString::fromLatin1(password));
        startStalledRun(panel);
        if (QTest::currentTestFailed())
            return;
        const QString package = job->filePath();

        MsgBoxAnswerer answerer;
        QStringList events;
        QString handedOver;
        RunInputs inputs;
        QByteArray handedBytes;
        // Nothing is started or ended here. Each step adds a line to events, so that one
        // comparison at the end covers the steps and their order.
        UpgradeWid::setRestartSeams(
            [&](const QString &program, const QStringList &arguments) {
                events << QStringLiteral("start ") + program;
                // 2 means that the notice had already been shown when the start was asked for, and
                // "running 0" below that the old worker had ended.
                events << QStringLiteral("boxes %1").arg(answerer.shownTexts().size());
                events << QStringLiteral("running %1").arg(panel.tftpWorker()->isRunning());
                events << arguments.value(0);
                // The first argument is the option and the second the path of the file with the
                // inputs.
                handedOver = arguments.value(1);
                QFile file(handedOver);
                if (file.open(QIODevice::ReadOnly))
                    handedBytes = file.readAll();
                events << QStringLiteral("permissions %1").arg(int(file.permissions()), 0, 16);
                // Read here and not after the break, because the panel removes the file when this
                // function returns false.
                RunInputs::readFrom(handedOver, &inputs);
                return startSucceeds;
            },
            [&](int status) { events << QStringLiteral("exit %1").arg(status); });
        answerer.answerNext(QStringLiteral("Confirm"));
        answerer.answerNext(QStringLiteral("Confirm"));
        QTest::mouseClick(panel.button("breakBtn"), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(),
                 (QStringList {QStringLiteral("Do you want to interrupt transmission?"),
                               QStringLiteral("Software will reboot!!!")}));
        const QString self = QCoreApplication::applicationFilePath();
        QVERIFY(QFileInfo(self).isAbsolute());
        // For a file that the process owns, Qt sets the User flags along with the Owner flags, so
        // both belong to the expected value. Any right for the group or others would make it
        // differ.
        const int ownerOnly = int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        // The restart comes in this order: notice shown, worker ended, new instance asked for with
        // its two arguments, then exit with status 0. The same list holds when the start failed.
        QCOMPARE(events, (QStringList {QStringLiteral("start ") + self, QStringLiteral("boxes 2"),
                                       QStringLiteral("running 0"), QStringLiteral("--restore-inputs"),
                                       QStringLiteral("permissions %1").arg(ownerOnly, 0, 16),
                                       QStringLiteral("exit 0")}));
        QCOMPARE(job->statusText(), QStringLiteral("1 failure 0 successful"));
        QCOMPARE(inputs.devType, 0);
        QCOMPARE(inputs.userName, QStringLiteral("operator"));
        // Both addresses are handed over, including the one already tried, so that the new
        // instance can offer the whole run again.
        QCOMPARE(inputs.targets, (QStringList {SilentA, SilentB}));
        QCOMPARE(inputs.packagePath, package);
        // Without this, a file that could not be read would pass the search for the password
        // below.
        QVERIFY(!handedBytes.isEmpty());
        QVERIFY(!handedBytes.contains(password));
        // Nobody will read the file of an instance that did not start.
        QCOMPARE(QFile::exists(handedOver), startSucceeds);
        // No real instance reads the file in this test, so it is removed here; in the row of the
        // failed start it is already gone and the call changes nothing.
        QFile::remove(handedOver);
    }
};

// Creates a full QApplication, which the widgets, clicks and message boxes of these tests need.
QTEST_MAIN(TestUpgradeWid)
#include "test_upgradewid.moc"
