/*
 * Sends one small package through the TFTP upgrade worker to devices on loopback addresses:
 * simulators that store what they receive, or scripted peers that keep the requests and data they
 * got. Each test fills the shared JobState record with addresses, lets the worker or a single
 * transfer run in its own thread, and meanwhile keeps an event loop going in the test thread. That
 * loop is needed because the device sockets are served there. Outcomes are then read from the
 * record, from the engine's deviceEnded signal and from the device side. init() resets the record,
 * so no test sees another's run.
 */
#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "core/run/tftpupgrade.h"
#include "core/transfer/tftp.h"
#include "scriptedtftppeer.h"
#include "tftpsimulator.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Opens the client for the tests' shorter retransmission waits.
class TestableTftpUpgrade : public TftpUpgrade
{
public:
    using TftpUpgrade::tftp;
};

// Serves the test thread's sockets in a real event loop until the thread has ended.
bool waitForThread(QThread *thread, int timeoutMs)
{
    // The finished signal comes from the ending thread and is queued, so quit() runs in this
    // thread. A thread that ends between the test below and exec() has already posted its quit,
    // which exec() then handles.
    QEventLoop loop;
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    // After a timeout the loop ends too, and isFinished() below tells the two cases apart by
    // returning false.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // A thread that ended before the connection was made will send no further signal; without this
    // test the wait would last the whole timeout.
    if (!thread->isFinished())
        loop.exec();
    return thread->isFinished();
}

// A file that cannot be opened reads as empty, like an empty one. The callers compare with 3077
// known bytes, so both fail there.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The "IP-PDU/MPDU" worker through whole runs against simulated devices.
class TestTftpUpgrade final : public QObject
{
    Q_OBJECT

private:
    // Holds the package for the whole test object; the folder is removed with it.
    QTemporaryDir files;
    QString package;
    QByteArray packageBytes;

    // Returns null after a failed start. qFail() only records the failure and does not leave the
    // test, so callers must check the pointer before they go on. They also declare the root folder
    // before the device, which makes it outlive the device.
    std::unique_ptr<TftpSimulator> startDevice(const QString &address, const QTemporaryDir &root,
                                               const QString &fault = QString())
    {
        auto device = std::make_unique<TftpSimulator>(address, root.path(), fault);
        if (!device->start()) {
            QTest::qFail(qPrintable(device->errorString()), __FILE__, __LINE__);
            return nullptr;
        }
        return device;
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=false"));
        // The package lies several folders deep, while the tests expect "pdu-fw.bin" alone in the
        // write request and as the stored file: the path must not reach the device.
        QVERIFY(QDir(files.path()).mkpath(QStringLiteral("release/2024/pdu")));
        package = files.filePath(QStringLiteral("release/2024/pdu/pdu-fw.bin"));
        // 3077 bytes fill no whole number of the block sizes used here, so each complete transfer
        // ends with a short block: 6 x 512 + 5, 3 x 1024 + 5 or 2 x 1428 + 221. The other letter
        // at the end makes a lost tail visible.
        packageBytes = QByteArray(3000, 'f') + QByteArray(77, 'w');
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(packageBytes) == packageBytes.size());
    }

    // Qt Test calls this before each test and each data row. The record is one object for the
    // whole process, so lists and rows of an earlier run would otherwise be counted again.
    void init()
    {
        JobState::instance()->reset();
        JobState::instance()->setFilePath(package);
    }

    // The typed address reaches its device in canonical form and stays as typed
    // in the lists; a device that refuses the last block is a failure, with
    // the device's error as its reason, and the next device's record is clean.
    void runRecordsEachDevice()
    {
        QTemporaryDir goodRoot, refusingRoot, nextRoot;
        const auto good = startDevice(QStringLiteral("127.0.6.40"), goodRoot);
        const auto refusing
            = startDevice(QStringLiteral("127.0.6.41"), refusingRoot, QStringLiteral("error-on-last"));
        const auto next = startDevice(QStringLiteral("127.0.6.46"), nextRoot);
        QVERIFY(good && refusing && next);
        JobState *job = JobState::instance();
        job->setIpList(
            {QStringLiteral("127.000.006.040"), QStringLiteral("127.0.6.41"), QStringLiteral("127.0.6.46")});

        TftpUpgrade worker;
        worker.setDevicePause(0);
        QVERIFY(worker.startUpgrade(PackageImage::take(package)));
        QVERIFY(waitForThread(&worker, 60000));

        QCOMPARE(job->okList(),
                 (QStringList {QStringLiteral("127.000.006.040"), QStringLiteral("127.0.6.46")}));
        QCOMPARE(job->failList(), QStringList {QStringLiteral("127.0.6.41")});
        // The rows keep the order of the address list: column 3 holds the outcome and column 4 the
        // reason, which is empty for a success.
        const QList<QStringList> rows = job->resultRows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).at(3), QStringLiteral("Successful"));
        QCOMPARE(rows.at(1).at(3), QStringLiteral("Failure"));
        QCOMPARE(rows.at(2).at(3), QStringLiteral("Successful"));
        QCOMPARE(rows.at(0).at(4), QString());
        QCOMPARE(rows.at(1).at(4),
                 QStringLiteral("device error: TFTP error 3: Disk full or allocation exceeded"));
        QCOMPARE(rows.at(2).at(4), QString());
        QCOMPARE(readFile(goodRoot.filePath(QStringLiteral("pdu-fw.bin"))), packageBytes);
        QCOMPARE(readFile(nextRoot.filePath(QStringLiteral("pdu-fw.bin"))), packageBytes);
        // The refusal comes at the last block, when most of the package has been sent; even so no
        // partial file may remain in the device's folder.
        QVERIFY(QDir(refusingRoot.path()).entryList(QDir::Files).isEmpty());
    }

    // The run's TFTP options reach the write request of every slot, and what
    // each device granted reaches its outcome record.
    void runRecordsTheNegotiatedOptions_data()
    {
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("windowSize");
        QTest::addColumn<int>("atOnce");
        QTest::addColumn<QString>("note");
        // The sizes are chosen to match what the peers grant below; tsize is the package's 3000 +
        // 77 bytes.
        QTest::newRow("options, one at a time") << 1428 << 8 << 1 << "blksize 1428, windowsize 8, tsize 3077";
        QTest::newRow("options, two at once") << 1428 << 8 << 2 << "blksize 1428, windowsize 8, tsize 3077";
        // Zero asks for no option: the request is then the plain one, and nothing was negotiated
        // that a note could tell.
        QTest::newRow("no options") << 0 << 0 << 2 << "";
    }
    void runRecordsTheNegotiatedOptions()
    {
        QFETCH(int, blockSize);
        QFETCH(int, windowSize);
        QFETCH(int, atOnce);
        QFETCH(QString, note);
        const QStringList addresses {QStringLiteral("127.0.6.47"), QStringLiteral("127.0.6.48")};
        // A device accepts a plain write request with an ACK of block 0, and one with options with
        // an OACK that lists the granted values.
        const QByteArray answer
            = blockSize == 0
                  ? ScriptedTftpPeer::ack(0)
                  : ScriptedTftpPeer::oack({{"blksize", "1428"}, {"windowsize", "8"}, {"tsize", "3077"}});
        std::vector<std::unique_ptr<ScriptedTftpPeer>> peers;
        for (const QString &address : addresses) {
            peers.push_back(std::make_unique<ScriptedTftpPeer>(address));
            QString error;
            QVERIFY2(peers.back()->start(&error), qPrintable(error));
            peers.back()->answerRequests({answer});
            // Without options TFTP sends blocks of 512 bytes and waits for an ACK after each, so a
            // window of 0 becomes 1 here.
            peers.back()->setReceiving(blockSize == 0 ? 512 : blockSize, qMax(1, windowSize));
        }
        JobState::instance()->setIpList(addresses);

        TftpUpgrade worker;
        RunOptions options;
        options.atOnce = atOnce;
        options.pauseMs = 0;
        options.tftpBlockSize = blockSize;
        options.tftpWindowSize = windowSize;
        worker.setRunOptions(options);
        // Connected before the start, so that the first outcome cannot be missed.
        QSignalSpy ended(worker.engine(), &RunEngine::deviceEnded);
        QVERIFY(worker.startUpgrade(PackageImage::take(package)));
        QVERIFY(waitForThread(&worker, 60000));

        QCOMPARE(ended.count(), 2);
        TftpOptions asked = TftpOptions::asked(blockSize, windowSize);
        // The transfer size belongs to the expected request only when some option is asked for;
        // adding it to an empty set would turn the plain request into one with options.
        if (!asked.isEmpty())
            asked.transferSize = packageBytes.size();
        // Both devices must show the same note, request and bytes, so it does not matter which of
        // two simultaneous slots ends first.
        for (int i = 0; i < 2; ++i) {
            const auto outcome = ended.at(i).at(0).value<DeviceOutcome>();
            QVERIFY2(outcome.succeeded, qPrintable(outcome.reason.text()));
            QCOMPARE(outcome.transferNote, note);
            QCOMPARE(peers[size_t(i)]->requests(),
                     QList<QByteArray> {Tftp::writeRequest("pdu-fw.bin", asked)});
            QCOMPARE(peers[size_t(i)]->received(), packageBytes);
        }
    }

    // A device with TFTP options of its own (an inventory row) asks for them;
    // the others ask for the run's, here none: the plain request.
    void targetsAskForTheirOwnOptions()
    {
        ScriptedTftpPeer withOptions(QStringLiteral("127.0.6.49")), plain(QStringLiteral("127.0.6.50"));
        QString error;
        QVERIFY2(withOptions.start(&error), qPrintable(error));
        QVERIFY2(plain.start(&error), qPrintable(error));
        withOptions.answerRequests({ScriptedTftpPeer::oack({{"blksize", "1024"}, {"tsize", "3077"}})});
        withOptions.setReceiving(1024, 1);
        plain.answerRequests({ScriptedTftpPeer::ack(0)});
        plain.setReceiving(512, 1);
        const auto image = PackageImage::take(package);
        QList<RunTarget> targets = RunEngine::targetsOf({"127.0.6.49", "127.0.6.50"}, image);
        // Only the first target gets a value of its own. The second keeps what the run gives it,
        // and the run has no TFTP options set.
        targets[0].tftpBlockSize = 1024;
        JobState::instance()->setIpList({"127.0.6.49", "127.0.6.50"});

        TftpUpgrade worker;
        worker.setDevicePause(0);
        QSignalSpy ended(worker.engine(), &RunEngine::deviceEnded);
        QVERIFY(worker.startRun(targets));
        QVERIFY(waitForThread(&worker, 60000));

        QCOMPARE(ended.count(), 2);
        TftpOptions asked = TftpOptions::asked(1024, 0);
        asked.transferSize = packageBytes.size();
        QCOMPARE(withOptions.requests(), QList<QByteArray> {Tftp::writeRequest("pdu-fw.bin", asked)});
        QCOMPARE(plain.requests(), QList<QByteArray> {Tftp::writeRequest("pdu-fw.bin", TftpOptions())});
        QCOMPARE(withOptions.received(), packageBytes);
        QCOMPARE(plain.received(), packageBytes);
        QCOMPARE(ended.at(0).at(0).value<DeviceOutcome>().transferNote,
                 QStringLiteral("blksize 1024, tsize 3077"));
    }

    // The first device takes the request and never answers, which holds the run inside a put. The
    // break must end that put, record the device as interrupted and leave the second device
    // without any request.
    void breakEndsTheRunAtTheSilentDevice()
    {
        QTemporaryDir silentRoot, goodRoot;
        const auto silent = startDevice(QStringLiteral("127.0.6.42"), silentRoot, QStringLiteral("silent"));
        const auto good = startDevice(QStringLiteral("127.0.6.43"), goodRoot);
        QVERIFY(silent && good);
        QSignalSpy requests(silent.get(), &TftpSimulator::sessionEnded);
        QSignalSpy goodSessions(good.get(), &TftpSimulator::sessionEnded);
        JobState *job = JobState::instance();
        job->setIpList({QStringLiteral("127.0.6.42"), QStringLiteral("127.0.6.43")});

        TestableTftpUpgrade worker;
        // Ten minutes between retransmissions: no repeated request and no exhausted retry can end
        // the put during the test, which leaves only the break.
        worker.tftp->setRetransmitIntervals(600000, 600000);
        worker.setDevicePause(0);
        QVERIFY(worker.startUpgrade(PackageImage::take(package)));
        // The silent simulator reports its session as soon as the request is in, so a count of 1
        // means that the put is under way and waiting.
        QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, 20000);
        QElapsedTimer clock;
        clock.start();
        // The call returns only after the run has ended, which is why the record is compared right
        // below without another wait. The clock bounds how long that takes.
        worker.breakUpgrade();
        QVERIFY2(clock.elapsed() < 20000, "the put in progress did not end with the break");

        QVERIFY(!job->isRunning());
        QCOMPARE(job->failList(), QStringList {QStringLiteral("127.0.6.42")});
        QCOMPARE(job->resultRows().at(0).at(4), QStringLiteral("interrupted: the run was broken off"));
        QVERIFY(job->okList().isEmpty());
        QCOMPARE(goodSessions.count(), 0);
        QCOMPARE(job->subStatusText(), QStringLiteral("Put Cancelled!"));
    }

    // A break that lands just before the put starts still keeps the package back.
    void breakBeforeThePutSendsNothing()
    {
        // No run is started here: the break is given to an idle worker, and a single transfer is
        // then called directly. It must see the earlier break and fail before it sends a request.
        QTemporaryDir root;
        const auto device = startDevice(QStringLiteral("127.0.6.44"), root);
        QVERIFY(device);
        QSignalSpy sessions(device.get(), &TftpSimulator::sessionEnded);
        TftpUpgrade worker;
        worker.breakUpgrade();

        // Starts as true, so that a transfer that never ran cannot pass for one that was refused.
        // It is atomic because the other thread writes it.
        std::atomic<bool> succeeded {true};
        // transmitFile() blocks until the put has ended, while the simulator needs the test
        // thread's event loop; run in this thread, the two would wait for each other.
        std::unique_ptr<QThread> transfer(QThread::create([&] {
            succeeded = worker.transmitFile(PackageImage::take(package), QStringLiteral("127.0.6.44"));
        }));
        transfer->start();
        QVERIFY(waitForThread(transfer.get(), 20000));
        QVERIFY(!succeeded);
        QCOMPARE(sessions.count(), 0);
        QVERIFY(QDir(root.path()).entryList(QDir::Files).isEmpty());
    }

    // With the retransmissions moved out of reach, only the limit of 1 s can end the put. The
    // transfer must then fail and name the address and the limit in the record.
    void putLimitEndsASilentDevice()
    {
        QTemporaryDir root;
        const auto silent = startDevice(QStringLiteral("127.0.6.45"), root, QStringLiteral("silent"));
        QVERIFY(silent);
        QSignalSpy requests(silent.get(), &TftpSimulator::sessionEnded);
        TestableTftpUpgrade worker;
        worker.tftp->setRetransmitIntervals(600000, 600000);
        worker.setPutLimit(1);

        std::atomic<bool> succeeded {true};
        std::unique_ptr<QThread> transfer(QThread::create([&] {
            succeeded = worker.transmitFile(PackageImage::take(package), QStringLiteral("127.0.6.45"));
        }));
        QElapsedTimer clock;
        clock.start();
        transfer->start();
        QVERIFY(waitForThread(transfer.get(), 20000));
        QVERIFY(!succeeded);
        // A put that failed at once would end far below 900 ms; this shows that the limit was
        // really waited for.
        QVERIFY(clock.elapsed() >= 900);
        QCOMPARE(requests.count(), 1);
        QTRY_COMPARE(JobState::instance()->subStatusText(),
                     QStringLiteral("Put Failed! No answer from 127.0.6.45 within 1 s"));
    }
};

// Creates a QCoreApplication only: the tests need event loops and sockets, but no display.
QTEST_GUILESS_MAIN(TestTftpUpgrade)
#include "test_tftpupgrade.moc"
