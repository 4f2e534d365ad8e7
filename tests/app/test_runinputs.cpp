/*
 * Checks that a run's inputs survive the way through a temporary file: written by
 * writeToTemporaryFile(), read by readFrom(), and loaded into a window by restoreRunInputs(). A
 * refused file must leave the target object or the window's state untouched. The window tests look
 * at both the controls and the JobState singleton, which the whole program shares, so init()
 * resets it before each test. Settings are redirected to a temporary directory before the first
 * window is built.
 */
#include "core/addresses/ipv4address.h"
#include "core/run/jobstate.h"
#include "gui/mainwindow.h"
#include "gui/runinputs.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

RunInputs sampleInputs()
{
    RunInputs inputs;
    inputs.devType = 0;
    inputs.userName = QStringLiteral("opérateur 7");
    inputs.targets = QStringList {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.02"), QStringLiteral("192.168.1.163")};
    inputs.packagePath = QStringLiteral("/srv/firmware/mpdu 2.4/mpdu-fw.bin");
    return inputs;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // write() returns the number of bytes taken, or -1 on failure, so a short write counts as
    // failed too. The QFile closes, and so flushes, when the function returns.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

// The hand-over of a run's inputs from the instance a Break ends to the one it
// starts: the file, what it refuses, and the window that shows what it read.
class TestRunInputs final : public QObject
{
    Q_OBJECT

    QTemporaryDir settingsDir;

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDir.isValid());
        // Must come before the first QSettings object is created, as the path does not change for
        // existing ones. Both scopes are moved because a key missing in the user's settings is
        // looked up in the system's.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settingsDir.path());
    }

    void init() { JobState::instance()->reset(); }

    void roundTripOfAFullList()
    {
        RunInputs written = sampleInputs();
        written.targets.clear();
        for (quint32 value = 0x0a000000; value < 0x0a000000 + 65536; ++value)
            written.targets.append(Ipv4Address::fromValue(value));
        QString error;
        const QString path = written.writeToTemporaryFile(&error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        QVERIFY(QFileInfo(path).fileName().startsWith(QLatin1String("pellmore-inputs-")));
        // Only the rights of group and others are masked out and compared; none of them may be
        // set.
        QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup
                                             | QFile::WriteOther),
                 QFile::Permissions());
        // readFrom() refuses a longer file as "too large", so a full list has to stay within the
        // limit.
        QVERIFY(QFileInfo(path).size() <= RunInputs::MaxFileBytes);

        RunInputs read;
        QVERIFY2(RunInputs::readFrom(path, &read, &error), qPrintable(error));
        // Removed before the comparisons, because a failing one returns from the test and would
        // leave the file behind.
        QFile::remove(path);
        QCOMPARE(read.devType, written.devType);
        QCOMPARE(read.userName, written.userName);
        QCOMPARE(read.targets, written.targets);
        QCOMPARE(read.packagePath, written.packagePath);
    }

    // Anything but a hand-over is refused whole, and the inputs stay as they were.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("content"); // FIFO: a FIFO without a writer
        QTest::addColumn<QString>("reason");
        // Most rows below spoil one thing in this text, so the expected reason can only come from
        // that change.
        const QByteArray valid = R"({"pellmoreRunInputs":1,"deviceType":0,"userName":"u","targets":["10.0.0.1"],"packagePath":"/p.bin"})";
        QTest::newRow("not JSON") << QByteArray("10.0.0.1\n") << "not a hand-over of run inputs";
        QTest::newRow("other JSON") << QByteArray(R"({"deviceType":0})") << "not a hand-over of run inputs";
        // The pattern includes the end of the key, since replace() changes every match and a bare
        // "1" also occurs in the address.
        QTest::newRow("later format") << QByteArray(valid).replace(R"(Inputs":1)", R"(Inputs":2)")
                                      << "not a hand-over of run inputs";
        QTest::newRow("unknown device type") << QByteArray(valid).replace(R"(Type":0)", R"(Type":2)")
                                             << "unknown device type";
        QTest::newRow("no device type") << QByteArray(valid).replace(R"("deviceType":0,)", "")
                                        << "unknown device type";
        QTest::newRow("a target that is no address")
            << QByteArray(valid).replace("10.0.0.1", "10.0.0.256") << "a target is no IPv4 address";
        QTest::newRow("targets not a list") << QByteArray(valid).replace(R"(["10.0.0.1"])", R"("10.0.0.1")")
                                            << "no target list";
        // JSON allows trailing blanks, so the content is still valid and only its length is wrong.
        QTest::newRow("too large") << valid + QByteArray(RunInputs::MaxFileBytes, ' ') << "too large";
        QTest::newRow("FIFO") << QByteArray("FIFO") << "not a regular file";
    }
    void refusals()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("inputs.json"));
        // The word is only a marker for this branch. Opening a FIFO for reading normally blocks
        // until a writer comes, so a reader that does not check the file type would hang here.
        if (content == "FIFO")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(writeFile(path, content));
        // Filled beforehand so that a partial read shows: the row without a device type still has
        // a good list of one target, which must not replace these three.
        RunInputs read = sampleInputs();
        QString error;
        QVERIFY(!RunInputs::readFrom(path, &read, &error));
        QCOMPARE(error, reason);
        QCOMPARE(read.targets, sampleInputs().targets);
        QCOMPARE(read.devType, sampleInputs().devType);
    }

    // The window of the new instance shows what the file held, once.
    void windowShowsTheHandedOverInputs()
    {
        const RunInputs inputs = sampleInputs();
        const QString path = inputs.writeToTemporaryFile();
        QVERIFY(!path.isEmpty());
        MainWindow window;
        window.restoreRunInputs(path);
        QCOMPARE(window.findChild<QComboBox *>(QStringLiteral("ChooseTypeBox"))->currentText(),
                 QStringLiteral("IP-PDU/MPDU"));
        QCOMPARE(JobState::instance()->devType(), 0);
        QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("userEdit"))->text(), inputs.userName);
        // The file carries no password, so this text has to come from the window itself.
        QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("pwdEdit"))->text(), QStringLiteral("tamsk"));
        QCOMPARE(JobState::instance()->ipList(), inputs.targets);
        // Searched from the panel down, because "lineEdit" is too general a name to look up in the
        // whole window.
        QWidget *panel = window.findChild<QWidget *>(QStringLiteral("UpgradeWid"));
        QCOMPARE(panel->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->text(), inputs.packagePath);
        // An accepted file is used up by reading it; the refused one in the next test stays where
        // it is.
        QVERIFY(!QFile::exists(path));
    }

    void windowIgnoresARefusedFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("inputs.json"));
        QVERIFY(writeFile(path, "10.0.0.1\n"));
        MainWindow window;
        window.restoreRunInputs(path);
        // Type 1 together with an empty list and path shows that nothing of the file was taken
        // over.
        QCOMPARE(JobState::instance()->devType(), 1);
        QVERIFY(JobState::instance()->ipList().isEmpty());
        QWidget *panel = window.findChild<QWidget *>(QStringLiteral("UpgradeWid"));
        QVERIFY(panel->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->text().isEmpty());
        QVERIFY(QFile::exists(path));
    }
};

QTEST_MAIN(TestRunInputs)
#include "test_runinputs.moc"
