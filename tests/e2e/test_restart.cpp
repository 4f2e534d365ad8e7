#include "fakeping.h"
#include "testdirs.h"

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

namespace {

// TFTP "devices" that take the write request and never answer, so the run is
// still on its first devices when the break comes.
const QStringList SilentDevices
    = {QStringLiteral("127.0.9.31"), QStringLiteral("127.0.9.32"), QStringLiteral("127.0.9.33")};
constexpr quint16 TftpPort = 69;

QList<QJsonObject> readLog(const QString &path)
{
    QList<QJsonObject> events;
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return events;
    while (!log.atEnd()) {
        const QByteArray line = log.readLine().trimmed();
        if (!line.isEmpty())
            events.append(QJsonDocument::fromJson(line).object());
    }
    return events;
}

QList<QJsonObject> eventsOf(const QList<QJsonObject> &events, const QString &kind)
{
    QList<QJsonObject> found;
    for (const QJsonObject &event : events) {
        if (event.value(QStringLiteral("event")).toString() == kind)
            found.append(event);
    }
    return found;
}

// A process that has ended is gone or a zombie nobody reaped yet.
bool hasEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "Z";
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool writeScript(const QString &path, const QByteArray &content)
{
    return writeFile(path, content)
           && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// Runs the real program, breaks an "IP-PDU/MPDU" run from its window and
// watches what happens to the process: the program must start its own
// executable again and end with status 0, and the new window must show the
// interrupted run's inputs, the password excepted.
class TestRestart final : public QObject
{
    Q_OBJECT

private slots:
    void breakOfAnIpPduRunStartsTheProgramAgain()
    {
        const QString program = TestDirs::binaryDir() + QStringLiteral("/pellmore");
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));

        FakePing ping;
        QVERIFY(ping.isReady());
        std::vector<std::unique_ptr<QUdpSocket>> devices;
        for (const QString &address : SilentDevices) {
            ping.answer(address);
            devices.push_back(std::make_unique<QUdpSocket>());
            QVERIFY2(devices.back()->bind(QHostAddress(address), TftpPort),
                     qPrintable(devices.back()->errorString()));
        }

        // The working directory, also first on the search path, holds programs
        // named like this one: a restart by name would run one of them.
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString planted = work.filePath(QStringLiteral("planted-ran"));
        const QByteArray impostor = "#!/bin/sh\ntouch '" + QFile::encodeName(planted) + "'\n";
        QVERIFY(writeScript(work.filePath(QStringLiteral("pellmore")), impostor));
        QVERIFY(writeScript(work.filePath(QStringLiteral("Pellmore.exe")), impostor));
        const QString package = work.filePath(QStringLiteral("pdu-firmware.bin"));
        QVERIFY(writeFile(package, QByteArray(3000, 'x')));
        const QString logPath = work.filePath(QStringLiteral("driver.log"));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"),
                   work.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(PELLMORE_DRIVER_PLUGIN_DIR));
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("pellmorewindowdriver"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_LOG"), logPath);
        env.insert(QStringLiteral("PELLMORE_DRIVER_MODE"), QStringLiteral("break"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_TYPE"), QStringLiteral("IP-PDU/MPDU"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_RANGE"),
                   SilentDevices.first() + QLatin1Char(',') + SilentDevices.last());
        env.insert(QStringLiteral("PELLMORE_DRIVER_PACKAGE"), package);
        env.insert(QStringLiteral("PELLMORE_DRIVER_USER"), QStringLiteral("operator-7"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_PASSWORD"), QStringLiteral("typed-secret"));

        QProcess first;
        first.setProcessEnvironment(env);
        first.setWorkingDirectory(work.path());
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(program, QStringList());
        QVERIFY(first.waitForStarted());
        const qint64 firstPid = first.processId();
        QVERIFY2(first.waitForFinished(90000), "the program did not end after the break");
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);

        QList<QJsonObject> events = readLog(logPath);
        QStringList boxes;
        for (const QJsonObject &box : eventsOf(events, QStringLiteral("box")))
            boxes << box.value(QStringLiteral("text")).toString();
        QCOMPARE(boxes, (QStringList {QStringLiteral("Do you want to interrupt transmission?"),
                                      QStringLiteral("Software will reboot!!!")}));

        // The new instance logs itself once its window is up; a program run by
        // name from the search path would leave its mark instead.
        QTRY_VERIFY_WITH_TIMEOUT(eventsOf(readLog(logPath), QStringLiteral("instance")).size() == 2
                                     || QFile::exists(planted),
                                 30000);
        QVERIFY2(!QFile::exists(planted), "a program named like this one was started from the search path");
        QCOMPARE(eventsOf(readLog(logPath), QStringLiteral("instance")).size(), 2);
        events = eventsOf(readLog(logPath), QStringLiteral("instance"));
        const QJsonObject old = events.at(0);
        const QJsonObject restarted = events.at(1);
        QCOMPARE(old.value(QStringLiteral("pid")).toVariant().toLongLong(), firstPid);
        QVERIFY(restarted.value(QStringLiteral("pid")).toVariant().toLongLong() != firstPid);
        const QString absolute = QFileInfo(program).canonicalFilePath();
        QCOMPARE(QFileInfo(restarted.value(QStringLiteral("executable")).toString()).canonicalFilePath(),
                 absolute);
        // The program's own path and the file that hands the inputs over.
        const QJsonArray arguments = restarted.value(QStringLiteral("arguments")).toArray();
        QCOMPARE(arguments.size(), 3);
        QCOMPARE(QFileInfo(arguments.at(0).toString()).canonicalFilePath(), absolute);
        QCOMPARE(arguments.at(1).toString(), QStringLiteral("--restore-inputs"));
        QCOMPARE(restarted.value(QStringLiteral("cwd")).toString(),
                 old.value(QStringLiteral("cwd")).toString());
        QVERIFY(!QFile::exists(planted));

        const qint64 newPid = restarted.value(QStringLiteral("pid")).toVariant().toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(hasEnded(newPid), 30000);

        // Break, restart, and the operator can go on where the run stopped.
        const QList<QJsonObject> shown = eventsOf(readLog(logPath), QStringLiteral("inputs"));
        QCOMPARE(shown.size(), 1);
        const QJsonObject inputs = shown.first();
        QCOMPARE(inputs.value(QStringLiteral("type")).toString(), QStringLiteral("IP-PDU/MPDU"));
        QCOMPARE(inputs.value(QStringLiteral("user")).toString(), QStringLiteral("operator-7"));
        QVERIFY(inputs.value(QStringLiteral("password")).toString() != QLatin1String("typed-secret"));
        QCOMPARE(inputs.value(QStringLiteral("targets")).toArray(), QJsonArray::fromStringList(SilentDevices));
        QCOMPARE(inputs.value(QStringLiteral("package")).toString(), package);
        // Read once and gone: a later start of the program begins afresh.
        QVERIFY(!QFile::exists(arguments.at(2).toString()));
    }
};

QTEST_GUILESS_MAIN(TestRestart)
#include "test_restart.moc"
