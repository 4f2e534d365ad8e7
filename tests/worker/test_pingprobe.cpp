#include "core/run/pingprobe.h"
#include "fakeping.h"

#include <QRegularExpression>
#include <QtTest>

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
        QTest::newRow("first echoes lost") << head
                                                  + "64 bytes from 127.0.4.1: icmp_seq=3 ttl=64 time=0.1 ms\n"
                                                    "3 packets transmitted, 1 received, 66% packet loss\n"
                                           << true;
        QTest::newRow("marker in another case")
            << head + "64 bytes from 127.0.4.1: icmp_seq=1 TTL=64 time=0.1 ms\n"
            << false;
        QTest::newRow("unreachable") << head + "From 127.0.4.254 icmp_seq=1 Destination Host Unreachable\n"
                                     << false;
        QTest::newRow("marker behind a NUL") << head + QByteArray("no reply\0 ttl=64\n", 17) << false;
        QTest::newRow("blank output") << QByteArray("\n  \n") << false;
    }

    void judgesTheOutput()
    {
        QFETCH(QByteArray, output);
        QFETCH(bool, answered);
        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answerWith(QStringLiteral("127.0.4.1"), output);
        if (output.trimmed().isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("printed nothing")));

        QCOMPARE(PingProbe::answers(QStringLiteral("127.0.4.1")), answered);
        QCOMPARE(ping.calls().size(), 1);
    }

    void probesTheCanonicalAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("probed");
        QTest::newRow("plain") << QStringLiteral("127.0.4.9") << QStringLiteral("127.0.4.9");
        // Read as octal, 010 would be 8.
        QTest::newRow("leading zeros") << QStringLiteral("127.000.004.010") << QStringLiteral("127.0.4.10");
        QTest::newRow("zero-padded last") << QStringLiteral("127.0.04.011") << QStringLiteral("127.0.4.11");
    }

    void probesTheCanonicalAddress()
    {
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
        QTest::newRow("option") << QStringLiteral("-f");
        QTest::newRow("option and address") << QStringLiteral("-c 1 127.0.4.1");
        QTest::newRow("out of range") << QStringLiteral("127.0.4.256");
        QTest::newRow("host name") << QStringLiteral("localhost");
        QTest::newRow("trailing blank") << QStringLiteral("127.0.4.1 ");
    }

    void neverRunsPingForABadAddress()
    {
        QFETCH(QString, typed);
        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answer(QStringLiteral("127.0.4.1"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not a dotted-decimal")));

        QVERIFY(!PingProbe::answers(typed));
        QVERIFY(ping.calls().isEmpty());
    }

    void missingCommandCountsAsNoAnswer()
    {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(empty.path()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not be started")));
        const bool answered = PingProbe::answers(QStringLiteral("127.0.4.1"));
        qputenv("PATH", savedPath);
        QVERIFY(!answered);
    }

    // The one probe that runs the real command, and only ever on loopback.
    void realPingOfLoopback()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ping")).isEmpty(),
                 "ping is missing; tools/setup.sh installs iputils-ping");
        QVERIFY(PingProbe::answers(QStringLiteral("127.0.0.1")));
        QVERIFY(PingProbe::answers(QStringLiteral("127.000.000.001")));
    }
};

QTEST_APPLESS_MAIN(TestPingProbe)
#include "test_pingprobe.moc"
