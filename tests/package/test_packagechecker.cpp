/*
 * Tests PackageChecker's two entry points, checkFile and takeCheckedCopy, against real files,
 * FIFOs, directories and devices. The data tables name an input by keyword, and makePath turns it
 * into a path inside a temporary directory. A call returns only whether a check began; the verdict
 * comes later through fileChecked or copyTaken, so the tests wait with the QTRY macros, which keep
 * the event loop running. Refusals are told in a message box, so a MsgBoxAnswerer is armed before
 * the call that may raise one. An accepted path ends up in the JobState singleton, which the tests
 * share.
 */
#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "gui/upgrade/packagechecker.h"
#include "heldchecks.h"
#include "msgboxanswerer.h"
#include "packagefixture.h"

#include <QApplication>
#include <QDialog>
#include <QFutureWatcherBase>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>
#include <QWidget>
#include <QtTest>


#include <sys/stat.h>
#include <sys/types.h>

namespace {

// FILE: a file written from `content`; FIFO: a FIFO without a writer; DIR: a
// directory and DEVICE: a link to /dev/zero, both under names that pass the
// name test. Anything else is used as it is.
QString makePath(const QTemporaryDir &dir, const QString &text, const QByteArray &content)
{
    if (text == QLatin1String("FILE")) {
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        return PackageFixture::write(path, content) ? path : QString();
    }
    if (text == QLatin1String("FIFO")) {
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        // mkfifo fails if the name already exists, so a directory serves for one input only. The
        // null string returned on failure is what callers test for.
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
    }
    if (text == QLatin1String("DIR")) {
        const QString path = dir.filePath(QStringLiteral("bin"));
        return QDir(dir.path()).mkdir(QStringLiteral("bin")) ? path : QString();
    }
    if (text == QLatin1String("DEVICE")) {
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        return QFile::link(QStringLiteral("/dev/zero"), path) ? path : QString();
    }
    return text;
}

// Compared exactly with the text of the box; the rows of checkFile_data spell out the same
// sentence, so the two have to change together.
const QString ContentError = QStringLiteral("Upgrade file content error!, please re-select");

} // namespace

// Records what is looked up for translation and translates nothing.
class RecordingTranslator final : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char * = nullptr,
                      int = -1) const override
    {
        // Context and source text are joined by a bar, so one string comparison proves both.
        lookups << QString::fromLatin1(context) + QLatin1Char('|') + QString::fromLatin1(sourceText);
        // A null result makes Qt fall back to the source text, so installing this translator
        // changes no text on screen.
        return QString();
    }
    // installTranslator returns false for a translator that reports itself empty. No catalogue is
    // loaded here, so the inherited answer would fail the test that installs it.
    bool isEmpty() const override { return false; }
    // Mutable because translate is const and still has to record.
    mutable QStringList lookups;
};

class TestPackageChecker final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row too, so a device type or path stored by one row
    // cannot leak into the next.
    void init() { JobState::instance()->reset(); }

    void checkFile_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<QString>("text"); // FILE: a file written from `content`
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message"); // empty: accepted without a message

        const QByteArray valid = PackageFixture::package(PackageFixture::payload(3000), "&A1&B2&", "1");
        QByteArray tampered = valid;
        // Writing through the index detaches the copy, so `valid` keeps its bytes. Flipping one
        // bit with XOR is certain to change the byte, whatever it was.
        tampered[0] = char(tampered.at(0) ^ 0x01);

        // The trailing space belongs to the expected text, as the comparison is exact.
        QTest::newRow("empty field") << 1 << "" << QByteArray() << "Please select the upgrade file ";
        QTest::newRow("empty field, IP-PDU") << 0 << "" << QByteArray() << "Please select the upgrade file ";
        QTest::newRow("upper-case BIN")
            << 1 << "/x/FIRMWARE.BIN" << QByteArray() << "Upgrade file format error!, please re-select";
        QTest::newRow("upper-case BIN, IP-PDU")
            << 0 << "/x/FIRMWARE.BIN" << QByteArray() << "Upgrade file format error!, please re-select";
        QTest::newRow("IP-PDU never opens the file") << 0 << "/nonexistent/fw.bin" << QByteArray() << "";
        QTest::newRow("valid package") << 1 << "FILE" << valid << "";
        QTest::newRow("tampered package")
            << 1 << "FILE" << tampered << "Upgrade file content error!, please re-select";
        QTest::newRow("missing package")
            << 1 << "/nonexistent/fw.bin" << QByteArray() << "Upgrade file content error!, please re-select";
        // Refused at once with a reason; a FIFO without a writer would block the window.
        QTest::newRow("FIFO") << 1 << "FIFO" << QByteArray()
                              << "Upgrade file content error!, please re-select";
        QTest::newRow("directory") << 1 << "DIR" << QByteArray()
                                   << "Upgrade file content error!, please re-select";
        QTest::newRow("endless device")
            << 1 << "DEVICE" << QByteArray() << "Upgrade file content error!, please re-select";
    }
    void checkFile()
    {
        QFETCH(int, devType);
        QFETCH(QString, text);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        // Only the rows that write a package depend on the key the build trusts; the others still
        // run with any key.
        if (text == QLatin1String("FILE") && !PackageFixture::buildTrustsDevKey())
            QSKIP("the build trusts another key than keys/dev-signing-key.pub.pem");

        QTemporaryDir dir;
        text = makePath(dir, text, content);
        QVERIFY(!text.isNull());
        // A recognisable earlier choice, so that a refusal which overwrote or cleared the stored
        // path would show.
        const QString previous = QStringLiteral("/earlier/choice.bin");
        JobState::instance()->setDevType(devType);
        JobState::instance()->setFilePath(previous);

        // Declared before the checker that is given it, so that it is destroyed after it.
        QWidget panel;
        PackageChecker checker(&panel);
        QSignalSpy checked(&checker, &PackageChecker::fileChecked);
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        // Refused by its name at once; anything else is answered by the signal.
        const bool began = checker.checkFile(text, devType != 0);
        // The busy state has to agree with the return value right after the call: the result can
        // only arrive once events are processed again.
        QCOMPARE(checker.isBusy(), began);
        if (began)
            QTRY_COMPARE(checked.count(), 1);
        QVERIFY(!checker.isBusy());
        // The order matters: after a refusal by name the spy may hold no signal, and first() must
        // not be called on an empty list.
        const bool accepted = began && checked.first().first().toBool();
        if (message.isEmpty()) {
            QVERIFY(accepted);
            QVERIFY(answerer.shownTexts().isEmpty());
            QCOMPARE(JobState::instance()->filePath(), text);
        } else {
            QVERIFY(!accepted);
            QTRY_VERIFY(answerer.allAnswered());
            QCOMPARE(answerer.shownTexts(), QStringList {message});
            QCOMPARE(JobState::instance()->filePath(), previous);
        }
    }

    // At Upgrade the run gets a copy of what was checked; IP-PDU/MPDU devices
    // take any name, but the file must be there to be copied and hold something.
    void takeCheckedCopy_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("accepted");

        const QByteArray valid = PackageFixture::package(PackageFixture::payload(3000), "&A1&B2&", "1");
        QByteArray tampered = valid;
        // Damages a byte further in than checkFile_data does, which flips a bit in byte 0.
        tampered[10] = char(tampered.at(10) ^ 0x01);
        QTest::newRow("valid package") << 1 << "FILE" << valid << true;
        QTest::newRow("tampered package") << 1 << "FILE" << tampered << false;
        QTest::newRow("IP-PDU, any readable file") << 0 << "FILE" << QByteArray("any bytes") << true;
        QTest::newRow("IP-PDU, empty file") << 0 << "FILE" << QByteArray() << false;
        QTest::newRow("IP-PDU, missing file") << 0 << "/nonexistent/fw.bin" << QByteArray() << false;
        QTest::newRow("IP-PDU, FIFO") << 0 << "FIFO" << QByteArray() << false;
        QTest::newRow("IP-PDU, device") << 0 << "DEVICE" << QByteArray() << false;
    }

    void takeCheckedCopy()
    {
        QFETCH(int, devType);
        QFETCH(QString, text);
        QFETCH(QByteArray, content);
        QFETCH(bool, accepted);
        // Tested by device type and not by "FILE" as in checkFile: the IP-PDU rows write files
        // too, but their acceptance needs no signature.
        if (devType != 0 && !PackageFixture::buildTrustsDevKey())
            QSKIP("the build trusts another key than keys/dev-signing-key.pub.pem");
        QTemporaryDir dir;
        text = makePath(dir, text, content);
        QVERIFY(!text.isNull());
        const QString previous = QStringLiteral("/earlier/choice.bin");
        JobState::instance()->setDevType(devType);
        JobState::instance()->setFilePath(previous);

        PackageChecker checker(nullptr);
        QSignalSpy taken(&checker, &PackageChecker::copyTaken);
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        // True even for the rows that end in a refusal: it says that the check began, and the
        // verdict comes with the signal.
        QVERIFY(checker.takeCheckedCopy(text, devType != 0));
        QTRY_COMPARE(taken.count(), 1);
        const auto copy = taken.first().first().value<std::shared_ptr<const PackageImage>>();
        // The signal comes once either way; a refusal is a null pointer in it.
        QCOMPARE(bool(copy), accepted);
        if (accepted) {
            QVERIFY(answerer.shownTexts().isEmpty());
            QCOMPARE(JobState::instance()->filePath(), text);
            // Asks for one byte more than was written, so a copy that is too long fails as well.
            // For the 9 bytes of "any bytes" it requests 10 and must get exactly those 9.
            QVERIFY(copy->read(0, content.size() + 1) == content);
        } else {
            QTRY_VERIFY(answerer.allAnswered());
            QCOMPARE(answerer.shownTexts(), QStringList {ContentError});
            QCOMPARE(JobState::instance()->filePath(), previous);
        }
    }

    // The copy and its check run on another thread while the window's own
    // loop goes on; a second check is refused while one is under way.
    void checkRunsOffTheGuiThread()
    {
        QTemporaryDir dir;
        const QString path = makePath(dir, QStringLiteral("FILE"), QByteArray("any bytes"));
        QVERIFY(!path.isNull());
        PackageChecker checker(nullptr);
        // In place before the check starts, so that the check stops here until release() and the
        // busy state can be examined without a race.
        HeldChecks checks(checker);
        QSignalSpy taken(&checker, &PackageChecker::copyTaken);
        // Passing false asks for no package check, so this test needs no signing key and is never
        // skipped.
        QVERIFY(checker.takeCheckedCopy(path, false));
        QTRY_COMPARE(checks.count(), 1);
        QVERIFY(checks.thread() != QThread::currentThread());

        bool loopRan = false;
        // A zero timer fires only when events are processed, so the flag proves that this thread's
        // loop still turns while the check is held.
        QTimer::singleShot(0, [&loopRan] { loopRan = true; });
        QTRY_VERIFY(loopRan);
        QVERIFY(checker.isBusy());
        QVERIFY(!checker.takeCheckedCopy(path, false));
        QVERIFY(!checker.checkFile(path, false));
        QCOMPARE(taken.count(), 0);

        checks.release();
        QTRY_COMPARE(taken.count(), 1);
        QVERIFY(taken.first().first().value<std::shared_ptr<const PackageImage>>());
        // Still one: the two refused calls were dropped, not queued to run after the first.
        QCOMPARE(checks.count(), 1);
        QVERIFY(!checker.isBusy());
    }

    // Once given, the copy belongs to whoever took it: the checker keeps no
    // reference, so a run that ends frees it on its own thread, not on the
    // window's at the next check.
    void copyIsNotKeptOnceGiven()
    {
        QTemporaryDir dir;
        const QString path = makePath(dir, QStringLiteral("FILE"), QByteArray(5000, 'x'));
        QVERIFY(!path.isNull());
        PackageChecker checker(nullptr);
        QSignalSpy taken(&checker, &PackageChecker::copyTaken);
        QVERIFY(checker.takeCheckedCopy(path, false));
        QTRY_COMPARE(taken.count(), 1);
        // The spy stores the signal's arguments, so its list still owns the copy after this
        // temporary pointer is gone. A weak pointer watches the copy without keeping it alive.
        std::weak_ptr<const PackageImage> copy = taken.first().first().value<std::shared_ptr<const PackageImage>>();
        QVERIFY(!copy.expired());
        // Drops the spy's reference, the last one the test holds; if the copy lives on after this,
        // something else has kept it.
        taken.clear();
        // Waits instead of testing once, as the last reference may be let go only when further
        // events are handled.
        QTRY_VERIFY(copy.expired());
        QVERIFY(!checker.isBusy());
    }

    // A rejection that comes back while another dialog is open waits for it
    // to close: a box never opens inside another.
    void rejectionWaitsForAnOpenDialog()
    {
        QTemporaryDir dir;
        // Plain filler is no package, so it is refused whichever key the build trusts.
        const QString path = makePath(dir, QStringLiteral("FILE"), QByteArray(600, 'x'));
        QVERIFY(!path.isNull());
        QDialog other;
        other.open();
        // open() returns at once, so wait until the dialog really is the active modal one before
        // starting the check.
        QTRY_COMPARE(QApplication::activeModalWidget(), &other);

        PackageChecker checker(nullptr);
        QSignalSpy checked(&checker, &PackageChecker::fileChecked);
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        QVERIFY(checker.checkFile(path, true));
        // Reaches the checker's own watcher through the object tree, so the test relies on it
        // being a descendant of the checker.
        auto *answer = checker.findChild<QFutureWatcherBase *>();
        QVERIFY(answer);
        QTRY_VERIFY(answer->isFinished());
        // One more round of events gives the finished check its chance to open a box, without
        // which finding none would prove little.
        QCoreApplication::processEvents();
        QVERIFY(answerer.shownTexts().isEmpty());
        // A refusal that has not been shown yet still counts as busy, and fileChecked is held back
        // with it.
        QVERIFY(checker.isBusy());
        QCOMPARE(checked.count(), 0);

        other.close();
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(answerer.shownTexts(), QStringList {ContentError});
        QTRY_COMPARE(checked.count(), 1);
        QCOMPARE(checked.first().first().toBool(), false);
    }

    // Translations are found by context and source text together, so a message looked up under
    // another context would stay untranslated.
    void messagesUseTheUpgradePanelsContext()
    {
        RecordingTranslator translator;
        QVERIFY(QCoreApplication::installTranslator(&translator));
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        PackageChecker checker(nullptr);
        // A name that is refused at once keeps this free of threads: the lookup has to happen
        // within the call, as the translator is removed right after it.
        QVERIFY(!checker.checkFile(QStringLiteral("/x/FIRMWARE.BIN"), true));
        QCoreApplication::removeTranslator(&translator);
        QVERIFY(translator.lookups.contains(
            QStringLiteral("UpgradeWid|Upgrade file format error!, please re-select")));
    }
};

// The tests open widgets and modal dialogs, so they need the full QApplication this macro creates,
// not the guiless variant.
QTEST_MAIN(TestPackageChecker)
#include "test_packagechecker.moc"
