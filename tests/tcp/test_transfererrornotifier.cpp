/*
 * Runs upgrades against loopback addresses and checks the message box that a failed transfer
 * raises. The notifier watches the run and the answerer is armed before the run starts, so the
 * first failure already finds both in place. The QTRY macros then keep the test thread's event
 * loop turning while the run works. JobState is shared by the whole process, so init resets it
 * before each test.
 */
#include "core/run/jobstate.h"
#include "devicerun.h"
#include "devsimprocess.h"
#include "gui/boxes/criticalmsgbox.h"
#include "gui/boxes/transfererrornotifier.h"
#include "msgboxanswerer.h"
#include "testpackage.h"

#include <QAbstractButton>
#include <QTranslator>
#include <QtTest>

namespace {

// Marks every text it is asked for, with the context it was asked in.
class ContextTranslator final : public QTranslator
{
public:
    // "Confirm" asked for in CriticalMsgBox comes back as "[CriticalMsgBox]Confirm". The source
    // text is read as UTF-8 because some messages hold a full-width comma.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        return QLatin1Char('[') + QLatin1String(context) + QLatin1Char(']') + QString::fromUtf8(sourceText);
    }
    // No translation file is loaded, so the base class would report itself empty and
    // installTranslator would return false.
    bool isEmpty() const override { return false; }
};

} // namespace

class TestTransferErrorNotifier final : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        JobState::instance()->reset();
        JobState::instance()->setCredentials(QStringLiteral("admin"), QStringLiteral("secret"));
    }

    // The box shows the address and the reason, belongs to no window, and the
    // run goes on to the next device while it is open.
    void showsEachFailureWhileTheRunGoesOn()
    {
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 5000);
        const QString refusing = QStringLiteral("127.0.5.80");
        const QString good = QStringLiteral("127.0.5.81");
        DevSimProcess refusingDevice;
        QVERIFY(refusingDevice.start({"--tcp", refusing, "--fault", "login-refused"}));
        DevSimProcess goodDevice;
        QVERIFY(goodDevice.start({"--tcp", good}));

        DeviceRun worker;
        TransferErrorNotifier notifier;
        notifier.watch(&worker);
        worker.package = PackageImage::take(package.path);
        worker.addresses = QStringList {refusing, good};

        MsgBoxAnswerer answerer;
        bool critical = false;
        bool parentless = false;
        bool runEndedWhileOpen = false;
        answerer.handleNext([&](QMessageBox *box) {
            critical = qobject_cast<CriticalMsgBox *>(box) != nullptr;
            parentless = box->parentWidget() == nullptr;
            // This waits inside the handler, with the box still open. On a timeout the macro
            // leaves only the lambda, so runEndedWhileOpen stays false and the check at the end
            // fails.
            QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
            runEndedWhileOpen = box->isVisible();
            box->buttons().constFirst()->click();
        });
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 60000);
        QTRY_VERIFY(answerer.shownTexts().size() >= 1);
        QCOMPARE(answerer.shownTexts().constFirst(),
                 refusing + QStringLiteral(" Username error，transmission failure!!"));
        QVERIFY(critical);
        QVERIFY(parentless);
        QVERIFY(runEndedWhileOpen);
        // One outcome for each address, in order: the refused login fails, and the device after it
        // is still served.
        QCOMPARE(worker.outcomes(), (QList<bool> {false, true}));
    }

    void messagesAreTranslatedAsTcpUpgrade()
    {
        ContextTranslator translator;
        QCoreApplication::installTranslator(&translator);
        // No device is started for this address, so the transfer fails for lack of an answer.
        const QString address = QStringLiteral("127.0.5.82");
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 5000);
        DeviceRun worker;
        TransferErrorNotifier notifier;
        notifier.watch(&worker);
        worker.package = PackageImage::take(package.path);
        worker.addresses = QStringList {address};
        MsgBoxAnswerer answerer;
        // The button's text goes through the translator too, so it has to be named with its
        // marker.
        answerer.answerNext(QStringLiteral("[CriticalMsgBox]Confirm"));
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(answerer.allAnswered(), 30000);
        QCoreApplication::removeTranslator(&translator);
        // The marker stands between address and message, which shows that the address is joined on
        // outside the translated text.
        QCOMPARE(answerer.lastText(),
                 address + QStringLiteral("[TcpUpgrade] Transmission failure，please check network!!"));
    }
};

QTEST_MAIN(TestTransferErrorNotifier)
#include "test_transfererrornotifier.moc"
