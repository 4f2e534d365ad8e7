/*
 * Checks how PingProbe decides from the output of the ping command whether a device answered. Most
 * tests put a scripted FakePing in place of the command, set its answer, call PingProbe::answers
 * and then look at the calls it recorded. The judging of Windows' output is tested on plain
 * strings, so it runs no process and needs no skip. Expected warnings are announced before the
 * probe that prints them, and the last two tests work without the fake: one with no command to
 * find, one with the real ping.
 */
#include "core/run/pingprobe.h"
#include "fakeping.h"

#include <QRegularExpression>
#include <QtTest>

// Windows' ping is run by its full path in the system folder, so a scripted
// ping first on PATH cannot stand in for it there.
#ifdef Q_OS_WIN
#define SKIP_WITHOUT_FAKE_PING() QSKIP("Windows runs the system folder's ping, never one found on PATH")
#else
#define SKIP_WITHOUT_FAKE_PING()
#endif

class TestPingProbe final : public QObject
{
    Q_OBJECT

private slots:
    void judgesTheOutput_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("answered");

        const QByteArray head = "PING 127.0.4.1 (127.0.4.1) 56(84) bytes of data.\n";
        QTest::newRow("reply") << FakePing::replyLine(QStringLiteral("127.0.4.1")) << true;
        // The reply has icmp_seq=3 and the summary counts 1 of 3 received: a single reply is
        // enough, whatever was lost before it.
        QTest::newRow("first echoes lost") << head
                                                  + "64 bytes from 127.0.4.1: icmp_seq=3 ttl=64 time=0.1 ms\n"
                                                    "3 packets transmitted, 1 received, 66% packet loss\n"
                                           << true;
        // The marker is matched by case here, so TTL=64 does not count, although it is the
        // spelling that the judge of Windows' output accepts.
        QTest::newRow("marker in another case")
            << head + "64 bytes from 127.0.4.1: icmp_seq=1 TTL=64 time=0.1 ms\n"
            << false;
        QTest::newRow("unreachable") << head + "From 127.0.4.254 icmp_seq=1 Destination Host Unreachable\n"
                                     << false;
        // The length is given because a QByteArray made from the bare literal would end at the NUL
        // and lose the marker behind it: 8 characters, the NUL, 7 for the blank and ttl=64, and
        // the line end make 17.
        QTest::newRow("marker behind a NUL") << head + QByteArray("no reply\0 ttl=64\n", 17) << false;
        QTest::newRow("blank output") << QByteArray("\n  \n") << false;
    }

    void judgesTheOutput()
    {
        SKIP_WITHOUT_FAKE_PING();
        QFETCH(QByteArray, output);
        QFETCH(bool, answered);
        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answerWith(QStringLiteral("127.0.4.1"), output);
        // Must stand before the probe, and only for blank output: QtTest fails a test whose
        // announced message never comes.
        if (output.trimmed().isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("printed nothing")));

        QCOMPARE(PingProbe::answers(QStringLiteral("127.0.4.1")), answered);
        // One probe starts the command once, also when the answer is no.
        QCOMPARE(ping.calls().size(), 1);
    }

    // Outputs of Windows' ping -n 1 as Windows 10 prints them (Wine's ping
    // prints the same reply and failure lines, but cannot be made to show a
    // router's replies): only a reply from the device itself with a TTL counts.
    void judgesWindowsOutput_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("answered");

        // The heading names the device's address in every case that uses it, so finding the
        // address somewhere in the output proves nothing.
        const QString head = QStringLiteral("\r\nPinging 10.1.2.3 with 32 bytes of data:\r\n");
        // The statistics count a packet as received even in the rows where a router replied, so
        // they cannot decide the answer either.
        const QString tail = QStringLiteral("\r\nPing statistics for 10.1.2.3:\r\n"
                                            "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n");
        QTest::newRow("reply") << head + QStringLiteral("Reply from 10.1.2.3: bytes=32 time<1ms TTL=64\r\n") + tail
                               << true;
        // Nothing but the address and the TTL value is shared with the English reply, so the
        // judgement cannot rest on the words around them.
        QTest::newRow("German reply")
            << QStringLiteral("\r\nPing wird ausgef\u00fchrt f\u00fcr 10.1.2.3 mit 32 Bytes Daten:\r\n"
                              "Antwort von 10.1.2.3: Bytes=32 Zeit=3ms TTL=255\r\n")
            << true;
        QTest::newRow("router says unreachable")
            << head + QStringLiteral("Reply from 10.1.2.1: Destination host unreachable.\r\n") + tail << false;
        QTest::newRow("router's echo with a TTL")
            << head + QStringLiteral("Reply from 10.1.2.1: bytes=32 time=1ms TTL=64\r\n") + tail << false;
        QTest::newRow("longer address sharing the digits")
            << head + QStringLiteral("Reply from 110.1.2.34: bytes=32 time=1ms TTL=64\r\n") << false;
        // The right address and the letters TTL are both there, but no value follows them.
        QTest::newRow("TTL expired")
            << head + QStringLiteral("Reply from 10.1.2.3: TTL expired in transit.\r\n") + tail << false;
        QTest::newRow("timed out") << head + QStringLiteral("Request timed out.\r\n") << false;
        QTest::newRow("general failure")
            << QStringLiteral("Pinging 10.1.2.3 [10.1.2.3] with 32 bytes of data:\r\n"
                              "PING: transmit failed. General failure.\r\n")
            << false;
        QTest::newRow("empty") << QString() << false;
    }

    void judgesWindowsOutput()
    {
        QFETCH(QString, output);
        QFETCH(bool, answered);
        QCOMPARE(PingProbe::windowsReplyFrom(output, QStringLiteral("10.1.2.3")), answered);
    }

    void probesTheCanonicalAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("probed");
        QTest::newRow("plain") << QStringLiteral("127.0.4.9") << QStringLiteral("127.0.4.9");
        // Read as octal, 010 would be 8.
        QTest::newRow("leading zeros") << QStringLiteral("127.000.004.010") << QStringLiteral("127.0.4.10");
        // As octal, 011 would be 9; the expected 11 shows that padded parts are read as decimal.
        QTest::newRow("zero-padded last") << QStringLiteral("127.0.04.011") << QStringLiteral("127.0.4.11");
    }

    void probesTheCanonicalAddress()
    {
        SKIP_WITHOUT_FAKE_PING();
        QFETCH(QString, typed);
        QFETCH(QString, probed);
        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answer(probed);

        QVERIFY(PingProbe::answers(typed));
        QCOMPARE(ping.probedAddresses(), QStringList {probed});
        // Options come first so that the command ends by itself.
        QVERIFY(ping.calls().constFirst().startsWith(QLatin1Char('-')));
    }

    void neverRunsPingForABadAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("empty") << QString();
        // Handed on as it is, this would reach ping as an option instead of a target.
        QTest::newRow("option") << QStringLiteral("-f");
        QTest::newRow("option and address") << QStringLiteral("-c 1 127.0.4.1");
        QTest::newRow("out of range") << QStringLiteral("127.0.4.256");
        // The name would resolve to an address that answers, and is still refused: no lookup is
        // made for the caller.
        QTest::newRow("host name") << QStringLiteral("localhost");
        QTest::newRow("trailing blank") << QStringLiteral("127.0.4.1 ");
    }

    void neverRunsPingForABadAddress()
    {
        SKIP_WITHOUT_FAKE_PING();
        QFETCH(QString, typed);
        FakePing ping;
        QVERIFY(ping.isReady());
        // An answer is set for the address hidden in some of the rows, so that a probe which
        // trimmed or split the text could succeed and be noticed.
        ping.answer(QStringLiteral("127.0.4.1"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not a dotted-decimal")));

        QVERIFY(!PingProbe::answers(typed));
        QVERIFY(ping.calls().isEmpty());
    }

    void missingCommandCountsAsNoAnswer()
    {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
#ifdef Q_OS_WIN
        // The command is looked up in the system folder that SystemRoot names.
        const char *variable = "SystemRoot";
#else
        const char *variable = "PATH";
#endif
        // The environment belongs to the whole process, so the value is kept and put back before
        // the result is checked: a failing QVERIFY returns at once, and the next test would then
        // look for ping in the empty folder.
        const QByteArray saved = qgetenv(variable);
        qputenv(variable, QFile::encodeName(QDir::toNativeSeparators(empty.path())));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not be started")));
        const bool answered = PingProbe::answers(QStringLiteral("127.0.4.1"));
        qputenv(variable, saved);
        QVERIFY(!answered);
    }

    // The one probe that runs the real command, and only ever on loopback.
    void realPingOfLoopback()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ping")).isEmpty(),
                 "ping is missing; tools/setup.sh installs iputils-ping");
        QVERIFY(PingProbe::answers(QStringLiteral("127.0.0.1")));
        // The padded form of the same address has to reach the real command in a form it accepts.
        QVERIFY(PingProbe::answers(QStringLiteral("127.000.000.001")));
    }
};

QTEST_APPLESS_MAIN(TestPingProbe)
#include "test_pingprobe.moc"
