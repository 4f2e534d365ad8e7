/*
 * Checks the simulator program from outside, through its exit code, its printed text and raw
 * socket traffic. runToEnd() serves the calls that must end by themselves, such as help and
 * refused arguments, while DevSimProcess serves those that stay up. The length test speaks the
 * upload exchange by hand over a plain socket, so the simulator is judged apart from the program's
 * own client.
 */
#include "devsimprocess.h"
#include "testdirs.h"

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QtTest>

namespace {

struct Finished
{
    int exitCode = -1;
    QString output;
};

Finished runToEnd(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(TestDirs::tool(QStringLiteral("pellmore-devsim")), arguments);
    Finished result;
    // A simulator that starts serving instead of refusing would never end by itself. After 20 s it
    // is killed, and the result keeps exit code -1, which fails the callers' comparisons with 0 or
    // 2.
    if (process.waitForFinished(20000)) {
        result.exitCode = process.exitCode();
        result.output = QString::fromUtf8(process.readAll());
    } else {
        process.kill();
        process.waitForFinished();
    }
    return result;
}

QByteArray credential(const QByteArray &text)
{
    // The hex digest is 64 characters long and the fixed four follow it, so a credential is 68
    // bytes whatever the length of the text.
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex() + "0042";
}

} // namespace

class TestDevSim final : public QObject
{
    Q_OBJECT

private slots:
    void helpDocumentsOptionsAndFaults()
    {
        const Finished run = runToEnd({QStringLiteral("--help")});
        QCOMPARE(run.exitCode, 0);
        const QStringList documented {
            "--tcp",      "--chip",        "--user",       "--password",           "--save",
            "--fault",    "login-refused", "drop-after:K", "err-after:K",          "finish-early:K",
            "no-finish",  "slow:MS",       "coalesce",     "handshake-reply:TEXT", "err-text:TEXT",
            "127.0.0.0/8"};
        const QStringList reboots {
            "--reboot",           "--reboot-fault",     "never-back",   "old-version",
            "away-after:SECONDS", "start-away:SECONDS", "ADDRESS away", "ADDRESS back version VERSION"};
        const QStringList versions {"--version", "--new-version", "--snmp-community"};
        for (const QString &text : documented + reboots + versions)
            QVERIFY2(run.output.contains(text), qPrintable(text));
    }

    void refusesWhatItMustNotServe_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const QString notLoopback = QStringLiteral("only loopback addresses (127.0.0.0/8) may be simulated");
        QTest::newRow("private address") << QStringList {"--tcp", "192.168.1.10"} << notLoopback;
        // One valid address does not rescue the list: the whole start is refused.
        QTest::newRow("one bad address among loopback ones")
            << QStringList {"--tcp", "127.0.5.90,10.0.0.1"} << notLoopback;
        QTest::newRow("not loopback") << QStringList {"--tcp", "10.0.0.1"} << notLoopback;
        QTest::newRow("host name") << QStringList {"--tcp", "localhost"} << "is not an IPv4 address";
        QTest::newRow("nothing to simulate") << QStringList {} << "nothing to simulate";
        QTest::newRow("unknown fault")
            << QStringList {"--tcp", "127.0.5.90", "--fault", "explode"} << "unknown fault mode \"explode\"";
        QTest::newRow("fault without its count")
            << QStringList {"--tcp", "127.0.5.90", "--fault", "drop-after"} << "needs an argument";
        // The same word is known once TFTP devices are simulated, so the set of valid faults
        // depends on the kinds asked for.
        QTest::newRow("a TFTP fault with TCP devices only")
            << QStringList {"--tcp", "127.0.5.90", "--fault", "drop-every:2"}
            << "unknown fault mode \"drop-every:2\"";
        QTest::newRow("bad chip") << QStringList {"--tcp", "127.0.5.90", "--chip", "2"}
                                  << "--chip takes 0 or 1";
    }
    void refusesWhatItMustNotServe()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Finished run = runToEnd(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.output.contains(message), qPrintable(run.output));
        // The refusal must come before any device listens, even where the first address of the
        // list is a valid one.
        QVERIFY(!run.output.contains(QStringLiteral("TCP on")));
    }

    // The simulator checks the length the header announced, whatever sends it.
    void checksTheAnnouncedLength_data()
    {
        QTest::addColumn<int>("sent");
        QTest::addColumn<QByteArray>("lastReply");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("saved");
        // The header below announces 1500 bytes. After a first block of 1024 the rows send 476,
        // 576 or 376 more, which makes the total exact, 100 over or 100 short.
        QTest::newRow("exact") << 1500 << QByteArray("FINISH") << "upgraded, saved to" << true;
        QTest::newRow("too much") << 1600 << QByteArray("ERR")
                                  << "received more than the 1500 bytes announced" << false;
        QTest::newRow("too little") << 1400 << QByteArray("OK")
                                    << "closed by the tool before the end; received 1400" << false;
    }
    void checksTheAnnouncedLength()
    {
        QFETCH(int, sent);
        QFETCH(QByteArray, lastReply);
        QFETCH(QString, line);
        QFETCH(bool, saved);

        QTemporaryDir dir;
        const QString address = QStringLiteral("127.0.5.93");
        DevSimProcess device;
        QVERIFY(device.start({"--tcp", address, "--user", "u", "--password", "p", "--save", dir.path()}));
        QTcpSocket socket;
        QByteArray replies;
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] { replies += socket.readAll(); });
        socket.connectToHost(QHostAddress(address), 30966);
        QVERIFY(socket.waitForConnected(10000));
        const QList<QByteArray> handshake {"1500&A1&B2&", credential("u"), credential("p")};
        for (int i = 0; i < handshake.size(); ++i) {
            socket.write(handshake.at(i));
            // Waiting for one more OK after each part keeps the three parts from running together
            // on the stream. The collected replies must read OK, then OKOK, then OKOKOK.
            QTRY_COMPARE(replies, QByteArray("OK").repeated(i + 1));
        }
        replies.clear();
        socket.write(QByteArray(1024, 'a'));
        QTRY_COMPARE(replies, QByteArray("OK"));
        socket.write(QByteArray(sent - 1024, 'b'));
        QTRY_VERIFY(replies.endsWith(lastReply));
        // Qt sends what is still buffered before it closes, so the short row's 1400 bytes arrive
        // ahead of the close.
        socket.disconnectFromHost();
        // The session line comes through another process's output, so it is polled for instead of
        // being expected at once.
        QTRY_COMPARE(device.sessionLines(address).size(), 1);
        QVERIFY2(device.sessionLines(address).at(0).contains(line), qPrintable(device.output()));
        QCOMPARE(QFile::exists(dir.filePath(address + QStringLiteral(".bin"))), saved);
    }

    void bothKindsInOneProcess()
    {
        QTemporaryDir root;
        DevSimProcess devices;
        // One fault of each kind goes to the same process, which must accept both because it
        // simulates both kinds.
        QVERIFY(devices.start({"--tcp", "127.0.5.95", "--tftp", "127.0.5.96", "--root", root.path(),
                               "--fault", "no-finish", "--fault", "dup-ack"}));
        // start() has already seen the TFTP address announced; this adds the program's name and
        // port 69.
        QVERIFY2(devices.output().contains(QStringLiteral("pellmore-devsim: TFTP on 127.0.5.96:69")),
                 qPrintable(devices.output()));
    }

    void stopsWhenItsStarterGoes()
    {
        DevSimProcess device;
        QVERIFY(device.start({"--tcp", "127.0.5.94"}));
        // Only the closed pipe asks the simulator to stop here: no signal is sent, and the exit
        // code must still be 0.
        QVERIFY(device.closeInput());
        QVERIFY(device.waitForExit(10000));
        QCOMPARE(device.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDevSim)
#include "test_devsim.moc"
