#include "core/run/jobstate.h"
#include "core/run/tftpupgrade.h"
#include "fakeping.h"
#include "gui/mainwindow.h"
#include "gui/upgrade/upgradewid.h"
#include "msgboxanswerer.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Long enough that a run of two devices is still in its pause when the window
// is closed; a break wakes the pause, so no test waits it out.
constexpr int LongPauseMs = 120000;

// Addresses no fake ping answers: each device ends at once as not existing.
const QString SilentA = QStringLiteral("127.0.9.41");
const QString SilentB = QStringLiteral("127.0.9.42");

const QString BreakQuestion = QStringLiteral("Do you want to interrupt transmission?");

} // namespace

// Closing the window (Alt+F4, the close button) during a run asks as Break
// does; without a run the window closes at once.
class TestWindowClose final : public QObject
{
    Q_OBJECT

    JobState *job = JobState::instance();
    QTemporaryDir settingsDir;
    QTemporaryDir packageDir;
    int restarts = 0;

    UpgradeWid *panelOf(MainWindow &window) { return window.findChild<UpgradeWid *>(); }
    TftpUpgrade *tftpWorkerOf(MainWindow &window) { return window.findChild<TftpUpgrade *>(); }

    // An "IP-PDU/MPDU" run of two silent devices, in the pause after the first.
    void startStalledRun(MainWindow &window)
    {
        const QString package = packageDir.filePath(QStringLiteral("close-test.bin"));
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("any bytes") == 9);
        file.close();
        UpgradeWid *panel = panelOf(window);
        QVERIFY(panel);
        tftpWorkerOf(window)->setDevicePause(LongPauseMs);
        job->setDevType(0);
        job->setIpList({SilentA, SilentB});
        panel->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(package);
        panel->timeoutDone();
        auto *upgrade = panel->findChild<QPushButton *>(QStringLiteral("updateBtn"));
        QVERIFY(upgrade->isEnabled());
        QTest::mouseClick(upgrade, Qt::LeftButton);
        QTRY_COMPARE(job->doneCount(), 1);
        QVERIFY(job->isRunning());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDir.isValid());
        QVERIFY(packageDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settingsDir.path());
        // A window closed by a test must not end the test program.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void init()
    {
        job->reset();
        restarts = 0;
        // A broken "IP-PDU/MPDU" run restarts the program; closing never may.
        UpgradeWid::setRestartSeams(
            [this](const QString &, const QStringList &) {
                ++restarts;
                return true;
            },
            [this](int) { ++restarts; });
    }

    void cleanup() { UpgradeWid::setRestartSeams({}, {}); }

    void closeWithoutARunClosesAtOnce()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Ready for a question that must not come.
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Cancel"));
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
        QVERIFY(answerer.shownTexts().isEmpty());
    }

    void closeDuringARunAsksFirst_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("closes");
        QTest::newRow("Cancel keeps the window and the run") << QStringLiteral("Cancel") << false;
        QTest::newRow("Esc answers Cancel") << QStringLiteral("Esc") << false;
        QTest::newRow("Confirm breaks the run, then closes") << QStringLiteral("Confirm") << true;
    }

    void closeDuringARunAsksFirst()
    {
        QFETCH(QString, how);
        QFETCH(bool, closes);
        FakePing ping;
        QVERIFY(ping.isReady());
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        startStalledRun(window);
        if (QTest::currentTestFailed())
            return;
        TftpUpgrade *worker = tftpWorkerOf(window);

        bool runningWhileAsked = false;
        bool secondCloseClosed = true;
        bool askedOnce = false;
        bool answerClosedTheBox = false;
        MsgBoxAnswerer answerer;
        answerer.handleNext([&](QMessageBox *box) {
            runningWhileAsked = job->isRunning() && worker->isRunning();
            // A second request while the question stands opens no box and
            // closes nothing (sent as the system sends it: close() itself
            // ignores a request while one is under way).
            QCloseEvent second;
            QApplication::sendEvent(&window, &second);
            secondCloseClosed = second.isAccepted() || !window.isVisible();
            askedOnce = box->isVisible() && QApplication::activeModalWidget() == box;
            if (how == QLatin1String("Esc")) {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                for (QAbstractButton *button : box->buttons()) {
                    if (button->text() == how)
                        button->click();
                }
            }
            answerClosedTheBox = !box->isVisible();
            // Never left open, whatever the answer did.
            if (box->isVisible())
                box->buttons().last()->click();
        });
        const bool closed = window.close();
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(), QStringList {BreakQuestion});
        QVERIFY(runningWhileAsked);
        QVERIFY(!secondCloseClosed);
        QVERIFY(askedOnce);
        QVERIFY(answerClosedTheBox);
        QCOMPARE(closed, closes);
        QCOMPARE(window.isVisible(), !closes);
        QCOMPARE(restarts, 0);
        if (closes) {
            // The window closed only once the run had ended, with its summary.
            QVERIFY(!worker->isRunning());
            QVERIFY(!job->isRunning());
            QCOMPARE(job->statusText(), QStringLiteral("1 failure 0 successful"));
            QCOMPARE(job->doneCount(), 1);
            return;
        }
        QVERIFY(job->isRunning());
        QVERIFY(worker->isRunning());
        QCOMPARE(job->doneCount(), 1);

        // Leave no thread behind: close for real.
        answerer.answerNext(QStringLiteral("Confirm"));
        QVERIFY(window.close());
        QVERIFY(answerer.allAnswered());
        QVERIFY(!worker->isRunning());
    }

    // While Break's question stands, a close request neither opens a second
    // box nor closes the window; the question's answer decides alone.
    void closeWhileBreakAsksDoesNothing()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        startStalledRun(window);
        if (QTest::currentTestFailed())
            return;
        UpgradeWid *panel = panelOf(window);
        panel->timeoutDone();

        bool closedWhileAsked = true;
        MsgBoxAnswerer answerer;
        answerer.handleNext([&](QMessageBox *box) {
            closedWhileAsked = window.close() || !window.isVisible();
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QLatin1String("Cancel"))
                    button->click();
            }
        });
        QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("breakBtn")), Qt::LeftButton);
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(), QStringList {BreakQuestion});
        QVERIFY(!closedWhileAsked);
        QVERIFY(window.isVisible());
        QVERIFY(job->isRunning());

        answerer.answerNext(QStringLiteral("Confirm"));
        QVERIFY(window.close());
        QVERIFY(answerer.allAnswered());
        QVERIFY(!tftpWorkerOf(window)->isRunning());
        QCOMPARE(restarts, 0);
    }
};

QTEST_MAIN(TestWindowClose)
#include "test_windowclose.moc"
