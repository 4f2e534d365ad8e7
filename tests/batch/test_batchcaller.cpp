#include "devsimprocess.h"
#include "fakeping.h"
#include "samplepackage.h"
#include "testdirs.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int RunTimeoutMs = 150000;
constexpr int InFlightTimeoutMs = 60000;
const QString User = QStringLiteral("admin");
const QString Password = QStringLiteral("tamsk");
const QString Community = QStringLiteral("rack-community-7");

} // namespace

// pellmore-batch and the program that starts it: the caller's Ctrl-C and the
// hangup of its terminal, and the secrets the caller hands over in the
// environment. Against simulated devices on 127.0.12.x.
class TestBatchCaller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(ping.isReady());
        package = SamplePackage::make(dir.path(), QStringLiteral("pdu-fw"), SamplePackage::firmware(40000));
        QVERIFY2(package.error.isEmpty(), qPrintable(package.error));
        if (!package.trusted)
            QSKIP("the build trusts another key than the development one");
    }

    void ctrlCThenHangup_data()
    {
        QTest::addColumn<bool>("ansible");
        QTest::addColumn<bool>("stopWithParent");

        QTest::newRow("a caller that exits on Ctrl-C") << false << false;
        QTest::newRow("a caller that exits on Ctrl-C, --stop-with-parent") << false << true;
        QTest::newRow("ansible-playbook, --stop-with-parent") << true << true;
    }

    // The caller leads the session of a terminal and pellmore-batch runs in
    // its foreground process group. One Ctrl-C reaches both; the caller
    // exits, so the terminal hangs up (SIGHUP) and goes away (writes fail).
    // The hangup is no second signal: every device in flight gets its
    // package whole, the one not started is held, each has its record, and
    // the status is the Ctrl-C's.
    void ctrlCThenHangup()
    {
        QFETCH(bool, ansible);
        QFETCH(bool, stopWithParent);
        const QString tag = QString::number(int(ansible)) + QString::number(int(stopWithParent));
        const QStringList devices {QStringLiteral("127.0.12.1"), QStringLiteral("127.0.12.2"),
                                   QStringLiteral("127.0.12.3")};
        ping.answerAll(devices);
        DevSimProcess simulator;
        // Slow replies: a transfer takes some seconds.
        QVERIFY(simulator.start({"--tcp", devices.join(QLatin1Char(',')), "--user", User, "--password",
                                 Password, "--fault", "slow:100"}));
        const QString journal = dir.filePath(QStringLiteral("hangup-%1.csv").arg(tag));
        const QString pidFile = dir.filePath(QStringLiteral("hangup-%1.pid").arg(tag));
        QStringList batch {TestDirs::binaryDir() + QStringLiteral("/pellmore-batch"),
                           "--range",
                           devices.first(),
                           devices.last(),
                           "--type",
                           "upgrade-safely",
                           "--user",
                           User,
                           "--package",
                           package.path,
                           "--pause-ms",
                           "0",
                           "--at-once",
                           "2",
                           "--journal",
                           journal};
        if (stopWithParent)
            batch << "--stop-with-parent";
        const QString harness = TestDirs::sourceDir() + QStringLiteral("/tests/batch/ptycaller.py");
        QStringList caller;
        if (ansible)
            caller = ansibleCaller(tag, pidFile, batch);
        else
            caller = QStringList {"python3", harness, "--caller", pidFile} + batch;

        QProcess terminal;
        QProcessEnvironment environment = baseEnvironment();
        // A terminal that takes the live line, drawn until it goes away.
        environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
        environment.insert(QStringLiteral("PELLMORE_PASSWORD"), Password);
        terminal.setProcessEnvironment(environment);
        terminal.setWorkingDirectory(dir.path());
        terminal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        terminal.start(QStringLiteral("python3"), QStringList {harness, pidFile} + caller);
        QVERIFY(terminal.waitForStarted(10000));
        auto killTerminal = qScopeGuard([&terminal] {
            // Closing its input makes the harness kill what it started.
            terminal.closeWriteChannel();
            if (terminal.state() != QProcess::NotRunning && !terminal.waitForFinished(10000))
                terminal.kill();
        });
        QTRY_VERIFY_WITH_TIMEOUT(terminal.canReadLine(), InFlightTimeoutMs);
        QVERIFY(terminal.readLine().startsWith("batch "));
        // Both devices of the first pair are in the middle of their transfer.
        QTRY_VERIFY_WITH_TIMEOUT(sessionOpen(simulator, devices.at(0)) && sessionOpen(simulator, devices.at(1)),
                                 InFlightTimeoutMs);
        QVERIFY2(simulator.sessionLines(devices.at(0)).isEmpty() && simulator.sessionLines(devices.at(1)).isEmpty(),
                 qPrintable(simulator.output()));
        terminal.write("ctrl-c\n");

        QTRY_VERIFY_WITH_TIMEOUT(terminal.canReadLine(), InFlightTimeoutMs);
        QCOMPARE(terminal.readLine().trimmed(), QByteArray("caller exited"));
        QTRY_VERIFY_WITH_TIMEOUT(terminal.canReadLine(), RunTimeoutMs);
        QCOMPARE(terminal.readLine().trimmed(), QByteArray("batch status 130"));
        killTerminal.dismiss();
        // It may have ended while the line was awaited, and waitForFinished() then says false.
        QVERIFY(terminal.state() == QProcess::NotRunning || terminal.waitForFinished(10000));
        QCOMPARE(terminal.exitStatus(), QProcess::NormalExit);
        QCOMPARE(terminal.exitCode(), 0);

        const QString records = QString::fromUtf8(readFile(journal));
        for (int i = 0; i < 2; ++i)
            QVERIFY2(records.contains(QStringLiteral(",%1,Successful,").arg(devices.at(i))), qPrintable(records));
        QVERIFY2(records.contains(QStringLiteral(",%1,Held,held: the run was broken off").arg(devices.at(2))),
                 qPrintable(records));
        simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));
        for (int i = 0; i < 2; ++i) {
            const QStringList lines = simulator.sessionLines(devices.at(i));
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().contains(QStringLiteral(": upgraded; received ")), qPrintable(lines.first()));
        }
        QVERIFY(simulator.sessionLines(devices.at(2)).isEmpty());
    }

    // PELLMORE_PASSWORD and PELLMORE_SNMP_COMMUNITY are read and gone from
    // the environment before anything starts: ping, started for each device,
    // inherits neither, and the password still logs in.
    void secretsStayInTheProcess()
    {
        QTemporaryDir recorder;
        QVERIFY(recorder.isValid());
        // Records its environment, then runs the next ping on PATH, the fake that answers.
        const QString script = recorder.filePath(QStringLiteral("ping"));
        writeFile(script, "#!/bin/sh\n"
                          "env > \"$(dirname \"$0\")/environment.$$\"\n"
                          "PATH=${PATH#*:} exec ping \"$@\"\n");
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QStringList devices {QStringLiteral("127.0.12.10"), QStringLiteral("127.0.12.11")};
        ping.answerAll(devices);
        DevSimProcess simulator;
        QVERIFY(simulator.start(
            {"--tcp", devices.join(QLatin1Char(',')), "--user", User, "--password", Password}));

        QProcess batch;
        QProcessEnvironment environment = baseEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           recorder.path() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("PELLMORE_PASSWORD"), Password);
        environment.insert(QStringLiteral("PELLMORE_SNMP_COMMUNITY"), Community);
        batch.setProcessEnvironment(environment);
        batch.setWorkingDirectory(dir.path());
        batch.start(TestDirs::binaryDir() + QStringLiteral("/pellmore-batch"),
                    {"--range", devices.first(), devices.last(), "--type", "upgrade-safely", "--user", User,
                     "--package", package.path, "--pause-ms", "0", "--journal",
                     dir.filePath(QStringLiteral("secrets.csv"))});
        QVERIFY(batch.waitForStarted(10000));
        batch.closeWriteChannel();
        QVERIFY(batch.waitForFinished(RunTimeoutMs));
        const QString out = QString::fromUtf8(batch.readAllStandardOutput());
        QCOMPARE(batch.exitCode(), 0);
        QVERIFY2(out.trimmed().endsWith(QStringLiteral("2 successful")), qPrintable(out));
        simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));

        const QStringList recorded
            = QDir(recorder.path()).entryList({QStringLiteral("environment.*")}, QDir::Files);
        QCOMPARE(recorded.size(), devices.size());
        for (const QString &name : recorded) {
            const QByteArray seen = readFile(recorder.filePath(name));
            // The environment ping runs with: its replies are read in C.
            QVERIFY2(QByteArray("\n" + seen).contains("\nLC_ALL=C\n"), seen.constData());
            QVERIFY2(!seen.contains("PELLMORE_PASSWORD") && !seen.contains("PELLMORE_SNMP_COMMUNITY"),
                     seen.constData());
            QVERIFY(!seen.contains(Password.toUtf8()) && !seen.contains(Community.toUtf8()));
        }
    }

private:
    // What the tests' runs share: their journals' folder in the test's own, no secret yet.
    QProcessEnvironment baseEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        environment.remove(QStringLiteral("PELLMORE_PASSWORD"));
        environment.remove(QStringLiteral("PELLMORE_SNMP_COMMUNITY"));
        const QStringList ansibleVariables = environment.keys().filter(QRegularExpression(QStringLiteral("^ANSIBLE_")));
        for (const QString &name : ansibleVariables)
            environment.remove(name);
        // Whatever Ansible writes stays in the test's folder.
        environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("ANSIBLE_LOCAL_TEMP"), dir.filePath(QStringLiteral("ansible-local")));
        environment.insert(QStringLiteral("ANSIBLE_REMOTE_TEMP"), dir.filePath(QStringLiteral("ansible-remote")));
        environment.insert(QStringLiteral("ANSIBLE_NOCOLOR"), QStringLiteral("1"));
        environment.insert(QStringLiteral("ANSIBLE_RETRY_FILES_ENABLED"), QStringLiteral("0"));
        return environment;
    }

    // ansible-playbook runs the batch on localhost with a command task; a
    // shell in between writes its process ID and becomes pellmore-batch.
    QStringList ansibleCaller(const QString &tag, const QString &pidFile, const QStringList &batch)
    {
        const QString playbook = dir.filePath(QStringLiteral("rollout-%1.yml").arg(tag));
        QByteArray argv = "        - sh\n"
                          "        - -c\n"
                          "        - 'echo \"$$\" > \"$0.new\" && mv \"$0.new\" \"$0\" && exec \"$@\"'\n";
        for (const QString &argument : QStringList {pidFile} + batch)
            argv += "        - '" + argument.toUtf8() + "'\n";
        writeFile(playbook, "- hosts: localhost\n"
                            "  connection: local\n"
                            "  gather_facts: false\n"
                            "  tasks:\n"
                            "    - name: Run pellmore-batch\n"
                            "      ansible.builtin.command:\n"
                            "        argv:\n"
                                + argv);
        return {QStringLiteral("ansible-playbook"), QStringLiteral("-i"), QStringLiteral("localhost,"),
                QStringLiteral("-e"), QStringLiteral("ansible_python_interpreter=/usr/bin/python3"), playbook};
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static bool sessionOpen(DevSimProcess &devices, const QString &address)
    {
        return devices.output().contains(QStringLiteral("pellmore-devsim: %1 connected").arg(address));
    }

    QTemporaryDir dir;
    FakePing ping;
    SamplePackage package;
};

QTEST_GUILESS_MAIN(TestBatchCaller)
#include "test_batchcaller.moc"
