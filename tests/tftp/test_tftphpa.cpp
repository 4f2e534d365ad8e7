/*
 * Uploads files to two running tftpd-hpa daemons on loopback addresses and compares what they
 * stored with what was sent. Both daemons serve the same root directory, are started once before
 * the tests and are stopped after them. Each put writes a source file into a separate temporary
 * directory, sends it, waits for its end and then reads the stored copy back from the root. Plain
 * puts also check the progress signals, and puts with options check the text of what the daemon
 * granted.
 */
#include "core/transfer/tftp.h"
#include "putrunner.h"
#include "tftptestdata.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

namespace {

using TftpTestData::portIsFree;
using TftpTestData::randomBytes;

const QString ServerAddress = QStringLiteral("127.0.6.10");
// A second server whose largest block is smaller than the client asks for.
const QString SmallBlockAddress = QStringLiteral("127.0.6.11");
// Must stay below the 1428 asked in the "server's smaller limit" row, whose expected note spells
// out 1024 and has to change along with it.
const int SmallBlockLimit = 1024;

} // namespace

// Puts to tftpd-hpa, a server written by others, must arrive byte for byte.
class TestTftpHpa final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir files;
    // Shared by both daemons, so the two tests keep their files apart by the prefixes "package-"
    // and "options-".
    QTemporaryDir root;
    QProcess server;
    QProcess smallBlockServer;

    // A failed check in here returns from this helper alone: the failure is recorded, but
    // initTestCase goes on with its next statement.
    void startServer(QProcess &process, const QString &daemon, const QString &address,
                     const QStringList &extra)
    {
        // Checked before the start, because the wait further down takes a busy port as the sign
        // that the daemon is up; a foreign server there would pass for it.
        QVERIFY2(portIsFree(address, 69),
                 "port 69 is taken on the test's address: run the test through ctest, which gives it "
                 "a network namespace of its own (tools/netns-run)");
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        // --foreground keeps the daemon a child of this QProcess, so that its state can be watched
        // and it can be terminated. The extra options go before the root directory, which comes
        // last.
        process.start(daemon, QStringList {QStringLiteral("--foreground"), QStringLiteral("--listen"),
                                           QStringLiteral("--address"), address + QStringLiteral(":69"),
                                           QStringLiteral("--create"), QStringLiteral("--secure")}
                                  + extra + QStringList {root.path()});
        QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
        // Ends as soon as the port is taken or the daemon has exited, so a daemon that fails at
        // once does not cost the full 10 s; the next line tells the two apart.
        QTRY_VERIFY_WITH_TIMEOUT(!portIsFree(address, 69) || process.state() != QProcess::Running, 10000);
        QCOMPARE(process.state(), QProcess::Running);
    }

    static void stopServer(QProcess &process)
    {
        // A server that was never started, as after a skip, is not running and is passed over.
        if (process.state() == QProcess::Running) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
        }
    }

    // Gives the path of the written file, or an empty string on failure, which the caller has to
    // check. The file lies two directories down while the tests look for it directly in the root,
    // so the put must send the bare file name.
    QString writeSource(const QString &name, const QByteArray &bytes)
    {
        if (!QDir(files.path()).mkpath(QStringLiteral("firmware/pdu")))
            return QString();
        const QString source = files.filePath(QStringLiteral("firmware/pdu/") + name);
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return source;
    }

    // A file that is missing and one that is empty both give an empty array, so this suits tests
    // that expect some bytes.
    QByteArray stored(const QString &name) const
    {
        QFile file(root.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=false"));
        QVERIFY(files.isValid());
        QVERIFY(root.isValid());
        // With a path list given, findExecutable searches that list and not PATH.
        const QString daemon
            = QStandardPaths::findExecutable(QStringLiteral("in.tftpd"), {QStringLiteral("/usr/sbin")});
        QVERIFY2(!daemon.isEmpty(), "in.tftpd not found: tools/setup.sh installs tftpd-hpa");
        // The daemon drops to "nobody" through initgroups, which the user
        // namespace of an ordinary user refuses (its setgroups is "deny").
        QFile setgroups(QStringLiteral("/proc/self/setgroups"));
        // The kernel ends the word with a newline, hence trimmed(). Where the file cannot be
        // opened, the test goes on.
        if (setgroups.open(QIODevice::ReadOnly) && setgroups.readAll().trimmed() == "deny")
            QSKIP("tftpd-hpa cannot change its groups in this user namespace; as root the test runs");
        // The daemon drops to "nobody" and writes into the root it is given.
        QVERIFY(QFile::setPermissions(root.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                       | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                       | QFileDevice::WriteOther | QFileDevice::ExeOther));
        startServer(server, daemon, ServerAddress, {});
        startServer(smallBlockServer, daemon, SmallBlockAddress,
                    {QStringLiteral("--blocksize"), QString::number(SmallBlockLimit)});
    }

    void cleanupTestCase()
    {
        stopServer(server);
        stopServer(smallBlockServer);
    }

    void putArrivesByteForByte_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one full block") << 512;
        QTest::newRow("short last block") << 700;
        // With 512-byte blocks this makes 65537 full blocks and a last one of 488 bytes, 65538 in
        // all.
        QTest::newRow("1,000,000 bytes") << 1000000;
        // More than 65535 blocks: the block number wraps to 0.
        QTest::newRow("block number wraps") << 65536 * Tftp::BlockSize + 1000;
    }
    void putArrivesByteForByte()
    {
        QFETCH(int, size);
        const QByteArray bytes = randomBytes(size, 11);
        const QString name = QStringLiteral("package-%1.bin").arg(size);
        QVERIFY(QDir(files.path()).mkpath(QStringLiteral("firmware/pdu")));
        const QString source = files.filePath(QStringLiteral("firmware/pdu/") + name);
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(size));
        file.close();

        Tftp tftp;
        // Attached before the runner is made, so that the count below covers the put from its
        // first block.
        QSignalSpy progress(&tftp, &Tftp::progressSig);
        PutRunner run(tftp, source, ServerAddress);
        QVERIFY(run.waitForFinished(90000));
        QVERIFY(run.result());

        // Opened here and not through stored(), which this local name hides: for the "empty" row a
        // missing file must fail the test.
        QFile stored(root.filePath(name));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray received = stored.readAll();
        QCOMPARE(received.size(), bytes.size());
        QVERIFY(received == bytes);
        QCOMPARE(progress.last().at(1).toString(), QStringLiteral("Put Finished!"));
        // One signal for each block, counting the short or empty one that ends the put: 0 bytes
        // give 1, 512 give 2, 700 give 2 and 1,000,000 give 1954.
        QCOMPARE(progress.count(), size / Tftp::BlockSize + 1);
    }

    // tftpd-hpa grants blksize and tsize, never windowsize, and a block no
    // larger than its own limit.
    void putWithOptionsArrivesByteForByte_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("windowSize");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("note");
        QTest::newRow("blksize 1428 and tsize")
            << ServerAddress << 1428 << 0 << 1000000 << "blksize 1428, tsize 1000000";
        QTest::newRow("windowsize not granted: lock-step")
            << ServerAddress << 1428 << 8 << 1000000 << "blksize 1428, tsize 1000000";
        QTest::newRow("blksize 8") << ServerAddress << 8 << 0 << 20000 << "blksize 8, tsize 20000";
        QTest::newRow("the largest blksize")
            << ServerAddress << 65464 << 0 << 1000000 << "blksize 65464, tsize 1000000";
        // The smaller of the two sizes wins: 1428 asked against a limit of 1024 gives 1024.
        QTest::newRow("server's smaller limit")
            << SmallBlockAddress << 1428 << 0 << 1000000 << "blksize 1024, tsize 1000000";
    }
    void putWithOptionsArrivesByteForByte()
    {
        QFETCH(QString, address);
        QFETCH(int, blockSize);
        QFETCH(int, windowSize);
        QFETCH(int, size);
        QFETCH(QString, note);
        const QByteArray bytes = randomBytes(size, 11);
        const QString name = QStringLiteral("options-%1-%2.bin").arg(blockSize).arg(windowSize);
        const QString source = writeSource(name, bytes);
        QVERIFY(!source.isEmpty());

        Tftp tftp;
        tftp.setOptions(TftpOptions::asked(blockSize, windowSize));
        QSignalSpy negotiated(&tftp, &Tftp::negotiatedSig);
        PutRunner run(tftp, source, address);
        QVERIFY(run.waitForFinished(90000));
        QVERIFY2(run.result(), qPrintable(run.reason().text()));
        // Each row asks for options, so each put must report once what came of it.
        QCOMPARE(negotiated.count(), 1);
        QCOMPARE(negotiated.at(0).at(0).toString(), note);
        const QByteArray received = stored(name);
        QCOMPARE(received.size(), bytes.size());
        QVERIFY(received == bytes);
    }
};

// Runs under a QCoreApplication: sockets and processes get their event loop without a display.
QTEST_GUILESS_MAIN(TestTftpHpa)
#include "test_tftphpa.moc"
