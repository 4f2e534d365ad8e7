/*
 * Checks that a firmware run cut off by a kill is offered again at the next start, and just once.
 * The test starts the real program with a driver plugin that operates its window, waits until the
 * journal on disk holds the first failure, and kills the process. Two more starts share the same
 * home folder, so they find what the killed run left behind; the driver's JSON log tells which
 * boxes and inputs their windows showed. The order matters: the kill must come after the first
 * outcome is written and before the remaining devices are finished.
 */
#include "fakeping.h"
#include "testdirs.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// The first address answers no ping and fails at once; the others are TFTP
// "devices" that take the write request and never answer, so the run is still
// on them when the program is killed.
const QString Unreachable = QStringLiteral("127.0.9.40");
// These follow directly on the unreachable address, so the range from .40 to .43 gives the run
// exactly four devices.
const QStringList SilentDevices
    = {QStringLiteral("127.0.9.41"), QStringLiteral("127.0.9.42"), QStringLiteral("127.0.9.43")};
constexpr quint16 TftpPort = 69;
constexpr int ProgramEndMs = 60000;

// Reads the log afresh on each call. A log not yet created gives an empty list, and a line that is
// not valid JSON becomes an empty object whose kind matches no name asked for here.
QList<QJsonObject> eventsOf(const QString &logPath, const QString &kind)
{
    QList<QJsonObject> found;
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return found;
    while (!log.atEnd()) {
        const QJsonObject event = QJsonDocument::fromJson(log.readLine().trimmed()).object();
        if (event.value(QStringLiteral("event")).toString() == kind)
            found.append(event);
    }
    return found;
}

// The search covers the whole tree because the program picks the folder below the data home
// itself. The order of the paths is not defined, so take the first one only when there is a single
// journal.
QStringList journalsIn(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, {QStringLiteral("*.csv")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

// A missing file reads like an empty one, which lets a polling condition simply try again.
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

} // namespace

// Runs the real program, kills it mid-run as a crash would, and starts it
// again: the new window must offer the devices the run did not upgrade, once.
class TestResume final : public QObject
{
    Q_OBJECT

    QProcessEnvironment environment(const QString &home, const QString &logPath, const QString &mode) const
    {
        // Placing Qt's data and config folders under home keeps the user's own files out of the
        // test and lets successive starts see the same journal. The generic plugin setting makes
        // Qt load the driver when the program's GUI starts.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(PELLMORE_DRIVER_PLUGIN_DIR));
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("pellmorewindowdriver"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_LOG"), logPath);
        env.insert(QStringLiteral("PELLMORE_DRIVER_MODE"), mode);
        return env;
    }

    // Starts the window in "answer" mode, answering the first box with answer;
    // true once the program has ended with status 0.
    bool startAndAnswer(const QString &home, const QString &logPath, const QString &answer)
    {
        QProcess program;
        QProcessEnvironment env = environment(home, logPath, QStringLiteral("answer"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_ANSWER"), answer);
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(TestDirs::binaryDir() + QStringLiteral("/pellmore"), QStringList());
        if (!program.waitForStarted() || !program.waitForFinished(ProgramEndMs)) {
            // Killing and waiting here leaves no process behind that would still write to the log
            // or the home folder.
            program.kill();
            program.waitForFinished();
            return false;
        }
        return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
    }

private slots:
    void aKilledRunIsOfferedOnce_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("confirm") << QStringLiteral("Confirm");
        QTest::newRow("cancel") << QStringLiteral("Cancel");
    }

    void aKilledRunIsOfferedOnce()
    {
        QFETCH(QString, answer);
        const QString program = TestDirs::binaryDir() + QStringLiteral("/pellmore");
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));

        FakePing ping;
        QVERIFY(ping.isReady());
        std::vector<std::unique_ptr<QUdpSocket>> devices;
        for (const QString &address : SilentDevices) {
            ping.answer(address);
            // A bound socket swallows the write request silently. Without it the system would
            // report the port as unreachable, and the device could fail at once instead of staying
            // in flight.
            devices.push_back(std::make_unique<QUdpSocket>());
            QVERIFY2(devices.back()->bind(QHostAddress(address), TftpPort),
                     qPrintable(devices.back()->errorString()));
        }
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // The comma and the space must survive the way back into the window: the Confirm case
        // compares the full path.
        const QString package = home.filePath(QStringLiteral("pdu, firmware.bin"));
        QVERIFY(writeFile(package, QByteArray(3000, 'x')));

        // The run: killed once the unreachable device's outcome is on disk,
        // while the next device is in flight and the last ones wait.
        const QString runLog = home.filePath(QStringLiteral("run.log"));
        QProcessEnvironment env = environment(home.path(), runLog, QStringLiteral("watch"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_TYPE"), QStringLiteral("IP-PDU/MPDU"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_RANGE"),
                   Unreachable + QLatin1Char(',') + SilentDevices.last());
        env.insert(QStringLiteral("PELLMORE_DRIVER_PACKAGE"), package);
        QProcess run;
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(program, QStringList());
        QVERIFY(run.waitForStarted());
        const QByteArray failedLine = Unreachable.toUtf8() + ",IP isn't existence";
        QTRY_VERIFY_WITH_TIMEOUT(journalsIn(home.path()).size() == 1
                                     && readAll(journalsIn(home.path()).first()).contains(failedLine),
                                 60000);
        run.kill(); // SIGKILL: nothing of the program's own runs any more
        QVERIFY(run.waitForFinished());
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);

        const QString journal = journalsIn(home.path()).first();
        const QByteArray journalBefore = readAll(journal);
        const QList<QByteArray> lines = journalBefore.split('\n');
        // A piece after the third one means the third line has its line break, so the line read
        // below is complete.
        QVERIFY(lines.size() > 3);
        // The run's start: the time of the first "Planned" line.
        const QString startTime = QString::fromUtf8(lines.at(2).split(',').value(1));
        QVERIFY2(lines.at(2).contains(",Planned,"), lines.at(2).constData());
        const QString hhmm = QDateTime::fromString(startTime, Qt::ISODate).toString(QStringLiteral("hh:mm"));
        QVERIFY(!hhmm.isEmpty());

        const QString answerLog = home.filePath(QStringLiteral("answer.log"));
        QVERIFY(startAndAnswer(home.path(), answerLog, answer));
        const QList<QJsonObject> boxes = eventsOf(answerLog, QStringLiteral("box"));
        QCOMPARE(boxes.size(), 1);
        // All four planned devices appear in the counts: 0 + 1 + 3 = 4. The one in flight at the
        // kill counts as not tried, and the offer takes in the failed one too: 1 + 3 = 4.
        QCOMPARE(boxes.first().value(QStringLiteral("text")).toString(),
                 QStringLiteral("The run of %1 (4 devices) did not end: 0 upgraded, 1 failed, 3 not tried. "
                                "Load the 4 devices not upgraded?")
                     .arg(hhmm));
        const QList<QJsonObject> shown = eventsOf(answerLog, QStringLiteral("inputs"));
        QCOMPARE(shown.size(), 1);
        const QJsonObject inputs = shown.first();
        if (answer == QLatin1String("Confirm")) {
            QCOMPARE(inputs.value(QStringLiteral("type")).toString(), QStringLiteral("IP-PDU/MPDU"));
            QCOMPARE(inputs.value(QStringLiteral("targets")).toArray(),
                     QJsonArray::fromStringList(QStringList {Unreachable} + SilentDevices));
            QCOMPARE(inputs.value(QStringLiteral("package")).toString(), package);
        } else {
            QCOMPARE(inputs.value(QStringLiteral("targets")).toArray(), QJsonArray());
            QCOMPARE(inputs.value(QStringLiteral("package")).toString(), QString());
        }
        // Whatever the answer, the journal stays as the run left it.
        QCOMPARE(readAll(journal), journalBefore);

        // Answered once: the next start does not ask again.
        const QString againLog = home.filePath(QStringLiteral("again.log"));
        QVERIFY(startAndAnswer(home.path(), againLog, answer));
        // One instance and one set of inputs prove that the driver was at work, so the absence of
        // a box is not merely an empty log.
        QCOMPARE(eventsOf(againLog, QStringLiteral("instance")).size(), 1);
        QCOMPARE(eventsOf(againLog, QStringLiteral("box")).size(), 0);
        QCOMPARE(eventsOf(againLog, QStringLiteral("inputs")).size(), 1);
    }
};

// No GUI application object is needed here, as the windows live in the child processes.
QTEST_GUILESS_MAIN(TestResume)
#include "test_resume.moc"
