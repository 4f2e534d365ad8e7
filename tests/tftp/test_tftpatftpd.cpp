#include "core/transfer/tftp.h"
#include "putrunner.h"
#include "tftptestdata.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

namespace {

using TftpTestData::portIsFree;
using TftpTestData::randomBytes;

const QString ServerAddress = QStringLiteral("127.0.6.12");

} // namespace

// Puts to atftpd, a server written by others that speaks blksize, windowsize
// and tsize, must arrive byte for byte with what it granted. atftpd is run
// from its Debian package unpacked into the build tree (tools/unpack-atftpd.sh),
// never installed: it would remove tftpd-hpa.
class TestTftpAtftpd final : public QObject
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
            = qEnvironmentVariable("PELLMORE_BINARY_DIR") + QStringLiteral("/atftpd/usr/sbin/atftpd");
        if (!QFileInfo(daemon).isExecutable())
            QSKIP(qPrintable(daemon
                             + QStringLiteral(" not found: `make test` unpacks it, or run "
                                              "tools/unpack-atftpd.sh BUILD_DIR/atftpd")));
        // atftpd drops to the user it is given. In the user namespace of an
        // ordinary user only "root", the caller itself, is mapped: it stays that.
        QFile setgroups(QStringLiteral("/proc/self/setgroups"));
        const bool userNamespace
            = setgroups.open(QIODevice::ReadOnly) && setgroups.readAll().trimmed() == "deny";
        const QString user = userNamespace ? QStringLiteral("root") : QStringLiteral("nobody");
        const QString group = userNamespace ? QStringLiteral("root") : QStringLiteral("nogroup");
        QVERIFY2(portIsFree(ServerAddress, 69),
                 "port 69 is taken on the test's address: run the test through ctest, which gives it "
                 "a network namespace of its own (tools/netns-run)");

        // The daemon writes into the root it is given as that user.
        QVERIFY(QFile::setPermissions(root.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                       | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                       | QFileDevice::WriteOther | QFileDevice::ExeOther));
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start(daemon,
                     {QStringLiteral("--daemon"), QStringLiteral("--no-fork"), QStringLiteral("--logfile"),
                      files.filePath(QStringLiteral("atftpd.log")), QStringLiteral("--port"),
                      QStringLiteral("69"), QStringLiteral("--bind-address"), ServerAddress,
                      QStringLiteral("--user"), user, QStringLiteral("--group"), group, root.path()});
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
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("windowSize");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("note");
        QTest::newRow("no options") << 0 << 0 << 100000 << "";
        QTest::newRow("blksize 1428, windowsize 8")
            << 1428 << 8 << 4 * 1024 * 1024 << "blksize 1428, windowsize 8, tsize 4194304";
        QTest::newRow("the largest blksize and window")
            << 65464 << 64 << 1000000 << "blksize 65464, windowsize 64, tsize 1000000";
        // 65,540 blocks: the block number wraps to 0.
        QTest::newRow("block number wraps")
            << 64 << 64 << 64 * 65540 + 10 << "blksize 64, windowsize 64, tsize 4194570";
        // atftpd refuses a blksize this small with ERROR 8.
        QTest::newRow("options refused with ERROR 8")
            << 8 << 4 << 100000 << "no options (refused with error 8)";
    }
    void putArrivesByteForByte()
    {
        QFETCH(int, blockSize);
        QFETCH(int, windowSize);
        QFETCH(int, size);
        QFETCH(QString, note);
        const QByteArray bytes = randomBytes(size, 13);
        const QString name = QStringLiteral("package-%1-%2.bin").arg(blockSize).arg(windowSize);
        const QString source = files.filePath(name);
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(size));
        file.close();

        Tftp tftp;
        // A window larger than atftpd's receive buffer loses blocks; they go
        // again sooner than a device's flash erase would need.
        tftp.setRetransmitIntervals(100, 800);
        tftp.setOptions(TftpOptions::asked(blockSize, windowSize));
        QSignalSpy negotiated(&tftp, &Tftp::negotiatedSig);
        PutRunner run(tftp, source, ServerAddress);
        QVERIFY(run.waitForFinished(90000));
        QVERIFY2(run.result(), qPrintable(run.reason().text()));
        QCOMPARE(negotiated.count(), note.isEmpty() ? 0 : 1);
        if (!note.isEmpty())
            QCOMPARE(negotiated.at(0).at(0).toString(), note);

        // atftpd acknowledges the last block before it flushes and closes the file.
        QTRY_COMPARE(QFileInfo(root.filePath(name)).size(), qint64(size));
        QFile stored(root.filePath(name));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray received = stored.readAll();
        QCOMPARE(received.size(), bytes.size());
        QVERIFY(received == bytes);
    }
};

QTEST_GUILESS_MAIN(TestTftpAtftpd)
#include "test_tftpatftpd.moc"
