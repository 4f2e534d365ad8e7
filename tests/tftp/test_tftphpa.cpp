#include "core/transfer/tftp.h"
#include "putrunner.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

namespace {

const QString ServerAddress = QStringLiteral("127.0.6.10");

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(quint32(size) + 11);
    int i = 0;
    for (; i + 4 <= size; i += 4) {
        const quint32 word = generator.generate();
        memcpy(bytes.data() + i, &word, 4);
    }
    for (; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

bool portIsFree(const QString &address, quint16 port)
{
    QUdpSocket probe;
    return probe.bind(QHostAddress(address), port);
}

} // namespace

// Puts to tftpd-hpa, a server written by others, must arrive byte for byte.
class TestTftpHpa final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir files;
    QTemporaryDir root;
    QProcess server;

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=false"));
        QVERIFY(files.isValid());
        QVERIFY(root.isValid());
        const QString daemon
            = QStandardPaths::findExecutable(QStringLiteral("in.tftpd"), {QStringLiteral("/usr/sbin")});
        QVERIFY2(!daemon.isEmpty(), "in.tftpd not found: tools/setup.sh installs tftpd-hpa");
        // The daemon drops to "nobody" through initgroups, which the user
        // namespace of an ordinary user refuses (its setgroups is "deny").
        QFile setgroups(QStringLiteral("/proc/self/setgroups"));
        if (setgroups.open(QIODevice::ReadOnly) && setgroups.readAll().trimmed() == "deny")
            QSKIP("tftpd-hpa cannot change its groups in this user namespace; as root the test runs");
        QVERIFY2(portIsFree(ServerAddress, 69),
                 "port 69 is taken on the test's address: run the test through ctest, which gives it "
                 "a network namespace of its own (tools/netns-run)");

        // The daemon drops to "nobody" and writes into the root it is given.
        QVERIFY(QFile::setPermissions(root.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                       | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                       | QFileDevice::WriteOther | QFileDevice::ExeOther));
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start(daemon, {QStringLiteral("--foreground"), QStringLiteral("--listen"),
                              QStringLiteral("--address"), ServerAddress + QStringLiteral(":69"),
                              QStringLiteral("--create"), QStringLiteral("--secure"), root.path()});
        QVERIFY2(server.waitForStarted(), qPrintable(server.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(!portIsFree(ServerAddress, 69) || server.state() != QProcess::Running,
                                 10000);
        QCOMPARE(server.state(), QProcess::Running);
    }

    void cleanupTestCase()
    {
        if (server.state() == QProcess::Running) {
            server.terminate();
            if (!server.waitForFinished(5000))
                server.kill();
        }
    }

    void putArrivesByteForByte_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one full block") << 512;
        QTest::newRow("short last block") << 700;
        QTest::newRow("1,000,000 bytes") << 1000000;
        // More than 65535 blocks: the block number wraps to 0.
        QTest::newRow("block number wraps") << 65536 * Tftp::BlockSize + 1000;
    }
    void putArrivesByteForByte()
    {
        QFETCH(int, size);
        const QByteArray bytes = randomBytes(size);
        const QString name = QStringLiteral("package-%1.bin").arg(size);
        QVERIFY(QDir(files.path()).mkpath(QStringLiteral("firmware/pdu")));
        const QString source = files.filePath(QStringLiteral("firmware/pdu/") + name);
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(size));
        file.close();

        Tftp tftp;
        QSignalSpy progress(&tftp, &Tftp::progressSig);
        PutRunner run(tftp, source, ServerAddress);
        QVERIFY(run.waitForFinished(90000));
        QVERIFY(run.result());

        QFile stored(root.filePath(name));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray received = stored.readAll();
        QCOMPARE(received.size(), bytes.size());
        QVERIFY(received == bytes);
        QCOMPARE(progress.last().at(1).toString(), QStringLiteral("Put Finished!"));
        QCOMPARE(progress.count(), size / Tftp::BlockSize + 1);
    }
};

QTEST_GUILESS_MAIN(TestTftpHpa)
#include "test_tftphpa.moc"
