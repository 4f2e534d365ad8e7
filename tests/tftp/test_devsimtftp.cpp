#include "core/transfer/tftp.h"
#include "putrunner.h"
#include "testdirs.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// pellmore-devsim as a program: it serves TFTP on the loopback address it is
// given and refuses every other address before it sends anything.
class TestDevsimTftp final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=false")); }

    void servesAPut()
    {
        QTemporaryDir root;
        QTemporaryDir files;
        QProcess simulator;
        simulator.start(
            TestDirs::tool(QStringLiteral("pellmore-devsim")),
            {QStringLiteral("--tftp"), QStringLiteral("127.0.6.50"), QStringLiteral("--root"), root.path()});
        QTRY_VERIFY_WITH_TIMEOUT(simulator.canReadLine(), 10000);
        QCOMPARE(simulator.readLine(), QByteArray("pellmore-devsim: TFTP on 127.0.6.50:69\n"));

        const QByteArray bytes(1300, 'p');
        const QString source = files.filePath(QStringLiteral("pdu.bin"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        Tftp tftp;
        PutRunner run(tftp, source, QStringLiteral("127.0.6.50"));
        QVERIFY(run.waitForFinished(30000));
        QVERIFY(run.result());

        QTRY_VERIFY_WITH_TIMEOUT(simulator.canReadLine(), 10000);
        const QByteArray line = simulator.readLine();
        QVERIFY2(line.contains("WRQ \"pdu.bin\"") && line.contains(": stored, 3 DATA"), line.constData());
        QFile stored(root.filePath(QStringLiteral("pdu.bin")));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), bytes);
        simulator.terminate();
        QVERIFY(simulator.waitForFinished(10000));
    }

    void refusesBadSettings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("private address")
            << QStringList {"--tftp", "192.168.1.163"}
            << "refusing 192.168.1.163: simulated devices listen on loopback addresses";
        QTest::newRow("public address") << QStringList {"--tftp", "8.8.8.8"} << "refusing 8.8.8.8";
        QTest::newRow("not loopback") << QStringList {"--tftp", "10.0.0.1"} << "refusing 10.0.0.1";
        QTest::newRow("not an address")
            << QStringList {"--tftp", "127.0.6"} << "not an IPv4 address: 127.0.6";
        QTest::newRow("unknown fault")
            << QStringList {"--tftp", "127.0.6.51", "--fault", "bogus"} << "unknown fault mode \"bogus\"";
        QTest::newRow("drop-every:0") << QStringList {"--tftp", "127.0.6.51", "--fault", "drop-every:0"}
                                      << "drop-every needs a count of 1 or more";
    }
    void refusesBadSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QTemporaryDir root;
        QProcess simulator;
        simulator.start(TestDirs::tool(QStringLiteral("pellmore-devsim")),
                        arguments + QStringList {QStringLiteral("--root"), root.path()});
        QVERIFY(simulator.waitForFinished(10000));
        QCOMPARE(simulator.exitCode(), 2);
        const QString error = QString::fromUtf8(simulator.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(simulator.readAllStandardOutput().isEmpty());
    }

    void helpNamesTheOptions()
    {
        QProcess simulator;
        simulator.start(TestDirs::tool(QStringLiteral("pellmore-devsim")), {QStringLiteral("--help")});
        QVERIFY(simulator.waitForFinished(10000));
        QCOMPARE(simulator.exitCode(), 0);
        const QByteArray help = simulator.readAllStandardOutput();
        for (const char *option : {"--tftp <ADDRESS>", "--root <DIR>", "--fault <MODE>", "drop-every:K"})
            QVERIFY2(help.contains(option), option);
    }
};

QTEST_GUILESS_MAIN(TestDevsimTftp)
#include "test_devsimtftp.moc"
