/*
 * Tests the simulated TFTP device as a separate program and as an in-process TftpSimulator.
 * In-process, Collector sends raw datagrams whose answers are compared byte for byte, or PutRunner
 * runs the real client against the device. Each session that ends is reported through
 * sessionEnded, so the spies are attached before the first request goes out. The simulator is
 * created on the test's thread, so the tests wait with QTRY macros or waitForFinished, which keep
 * the event loop turning. Stored files are read back from the root directory and compared with
 * what was sent.
 */
#include "core/transfer/tftp.h"
#include "putrunner.h"
#include "tftptestdata.h"
#include "testdirs.h"
#include "tftpsimulator.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

namespace {

using TftpTestData::packet16;
using TftpTestData::randomBytes;

// Opcode 4 is ACK; ack(0) accepts a write request without granting any option.
QByteArray ack(quint16 block)
{
    return packet16(4, block);
}

// Name NUL value NUL for each pair, as an OACK or the tail of a request carries them.
QByteArray optionBytes(const QList<QByteArray> &namesAndValues)
{
    // {"blksize", "8"} becomes blksize NUL 8 NUL. An odd number of fields is let through, which is
    // how a row below builds an option without a value.
    QByteArray bytes;
    for (const QByteArray &field : namesAndValues)
        bytes += field + '\0';
    return bytes;
}

QByteArray writeRequest(const QByteArray &name, const QList<QByteArray> &options)
{
    // A request has no number after opcode 2, so the second half of packet16 is cut off before the
    // name and the mode follow.
    return packet16(2, 0).left(2) + name + '\0' + "octet" + '\0' + optionBytes(options);
}

// A file that cannot be opened reads as empty, so a comparison with the bytes sent fails instead
// of the helper.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A UDP socket of the test's that keeps every datagram it receives, and the port of the last sender.
class Collector
{
public:
    // The constructor cannot report a failed bind, so tests check bound before they send. The
    // lambda holds this, and the connection ends with the socket, which is a member.
    explicit Collector(const QHostAddress &address)
    {
        bound = socket.bind(address, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                QHostAddress sender;
                // The buffer gets the datagram's full size first, because readDatagram drops what
                // does not fit.
                QByteArray datagram(int(socket.pendingDatagramSize()), Qt::Uninitialized);
                socket.readDatagram(datagram.data(), datagram.size(), &sender, &lastPort);
                received << datagram;
            }
        });
    }
    QUdpSocket socket;
    QList<QByteArray> received;
    quint16 lastPort = 0;
    bool bound = false;
};

} // namespace

// pellmore-devsim as a program: it serves TFTP on the loopback address it is
// given and refuses every other address before it sends anything. In-process,
// the simulated device's side of the TFTP options, against raw datagrams and
// against our client.
class TestDevsimTftp final : public QObject
{
    Q_OBJECT

private:
    // Both directories last for the whole class, so tests that store files use different names or
    // overwrite the earlier copy.
    QTemporaryDir files;
    QTemporaryDir root;

    // Gives null after recording the failure. The caller has to check for that and return, because
    // qFail does not leave the test by itself.
    std::unique_ptr<TftpSimulator> startSimulator(const QString &address, const QString &fault)
    {
        auto simulator = std::make_unique<TftpSimulator>(address, root.path(), fault);
        if (!simulator->start()) {
            // The QFAIL macro returns without a value, which a function with a result cannot do,
            // so qFail is called directly.
            QTest::qFail(qPrintable(simulator->errorString()), __FILE__, __LINE__);
            return nullptr;
        }
        return simulator;
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=false"));
        // If this or the next check fails, Qt Test runs none of the tests that need the
        // directories.
        QVERIFY(files.isValid());
        QVERIFY(root.isValid());
    }

    void servesAPut()
    {
        // These two hide the members of the same names, so the program gets an empty root of its
        // own.
        QTemporaryDir root;
        QTemporaryDir files;
        QProcess simulator;
        simulator.start(
            TestDirs::tool(QStringLiteral("pellmore-devsim")),
            {QStringLiteral("--tftp"), QStringLiteral("127.0.6.50"), QStringLiteral("--root"),
             TestDirs::hostPath(root.path())});
        // start returns before the program is up, so its first line is awaited before the client
        // sends anything.
        QTRY_VERIFY_WITH_TIMEOUT(simulator.canReadLine(), 10000);
        QCOMPARE(simulator.readLine(), QByteArray("pellmore-devsim: TFTP on 127.0.6.50:69\n"));

        // 1300 bytes in blocks of 512 make 512, 512 and 276, hence the 3 DATA expected in the
        // report line.
        const QByteArray bytes(1300, 'p');
        const QString source = files.filePath(QStringLiteral("pdu.bin"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        // Closing flushes the bytes to disk; PutRunner reads the file in its constructor.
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

    // message is only a part of what the program must print, so a row may leave out the end of the
    // sentence.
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
        // From here on the address is a valid loopback one, so the fault mode is the only thing
        // left to refuse.
        QTest::newRow("unknown fault")
            << QStringList {"--tftp", "127.0.6.51", "--fault", "bogus"} << "unknown fault mode \"bogus\"";
        QTest::newRow("drop-every:0") << QStringList {"--tftp", "127.0.6.51", "--fault", "drop-every:0"}
                                      << "drop-every needs a count of 1 or more";
        QTest::newRow("reply-delay:0") << QStringList {"--tftp", "127.0.6.51", "--fault", "reply-delay:0"}
                                       << "reply-delay needs milliseconds of 1 or more: reply-delay:0";
        // The digits are followed by letters, so the whole value must fail to count as a number,
        // not be read as 5.
        QTest::newRow("reply-delay without a number")
            << QStringList {"--tftp", "127.0.6.51", "--fault", "reply-delay:5ms"}
            << "reply-delay needs milliseconds of 1 or more";
    }
    void refusesBadSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QTemporaryDir root;
        QProcess simulator;
        simulator.start(TestDirs::tool(QStringLiteral("pellmore-devsim")),
                        arguments + QStringList {QStringLiteral("--root"), TestDirs::hostPath(root.path())});
        // The program has to end by itself; one that went on to serve would run into this timeout.
        QVERIFY(simulator.waitForFinished(10000));
        QCOMPARE(simulator.exitCode(), 2);
        const QString error = QString::fromUtf8(simulator.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
        // The line that announces the served address goes to standard output, so an empty output
        // shows that the program never got that far.
        QVERIFY(simulator.readAllStandardOutput().isEmpty());
    }

    void helpNamesTheOptions()
    {
        QProcess simulator;
        simulator.start(TestDirs::tool(QStringLiteral("pellmore-devsim")), {QStringLiteral("--help")});
        QVERIFY(simulator.waitForFinished(10000));
        QCOMPARE(simulator.exitCode(), 0);
        const QByteArray help = simulator.readAllStandardOutput();
        for (const char *option : {"--tftp <ADDRESS>", "--root <DIR>", "--fault <MODE>", "drop-every:K",
                                   "ignore-options", "refuse-options", "smaller-options", "reply-delay:MS"})
            QVERIFY2(help.contains(option), option);
    }

    // The device's first answer to a write request, byte for byte.
    void answersRequests_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("outcome"); // of the session, once the request has been answered

        const auto oack = [](const QList<QByteArray> &options) {
            return QByteArray(packet16(6, 0).left(2) + optionBytes(options));
        };
        // Error code 8 is the one TFTP option negotiation uses to end a transfer over its options.
        const auto refused = [](const char *text) { return QByteArray(packet16(5, 8) + text + '\0'); };
        QTest::newRow("plain") << "" << writeRequest("a.bin", {}) << ack(0) << "";
        QTest::newRow("all three, as asked")
            << "" << writeRequest("a.bin", {"blksize", "1428", "windowsize", "8", "tsize", "4194304"})
            << oack({"blksize", "1428", "windowsize", "8", "tsize", "4194304"}) << "";
        // The last option has an empty value, which still makes a complete pair. The request is
        // therefore well formed, and the two unknown options are left out of the answer.
        QTest::newRow("unknown option left out")
            << "" << writeRequest("a.bin", {"timeout", "3", "blksize", "1024", "multicast", ""})
            << oack({"blksize", "1024"}) << "";
        // With no option left to grant, the answer is ACK 0 and not an OACK without options.
        QTest::newRow("only unknown options: plain ACK")
            << "" << writeRequest("a.bin", {"timeout", "3"}) << ack(0) << "";
        // The names are matched without regard to case and come back in lower case.
        QTest::newRow("names in capitals") << "" << writeRequest("a.bin", {"BlkSize", "600", "TSIZE", "0"})
                                           << oack({"blksize", "600", "tsize", "0"}) << "";
        QTest::newRow("largest values")
            << "" << writeRequest("a.bin", {"blksize", "65464", "windowsize", "64"})
            << oack({"blksize", "65464", "windowsize", "64"}) << "";
        // One past the largest value of the row above: it is refused, not lowered to the limit.
        QTest::newRow("blksize too large")
            << "" << writeRequest("a.bin", {"blksize", "65465"})
            << refused("blksize 65465 lies outside 8 to 65464") << "options refused";
        QTest::newRow("windowsize 0") << "" << writeRequest("a.bin", {"windowsize", "0"})
                                      << refused("windowsize 0 lies outside 1 to 64") << "options refused";
        QTest::newRow("not a number") << "" << writeRequest("a.bin", {"blksize", "-1"})
                                      << refused("blksize is not a number") << "options refused";
        // Both values would be valid alone; the repeated name is what gets the request refused.
        QTest::newRow("named twice") << "" << writeRequest("a.bin", {"blksize", "512", "blksize", "1024"})
                                     << refused("blksize named twice") << "options refused";
        // A name without its value makes the request itself malformed, so the answer is error 4
        // and the outcome differs from that of refused options.
        QTest::newRow("option without a value")
            << "" << writeRequest("a.bin", {"blksize"})
            << QByteArray(packet16(5, 4) + "Illegal TFTP operation" + '\0') << "bad request";
        QTest::newRow("ignore-options")
            << "ignore-options" << writeRequest("a.bin", {"blksize", "1428", "tsize", "9"}) << ack(0) << "";
        QTest::newRow("refuse-options")
            << "refuse-options" << writeRequest("a.bin", {"blksize", "1428", "tsize", "9"})
            << refused("Options are not served") << "options refused";
        // The fault concerns options only, so a request without them is still accepted.
        QTest::newRow("refuse-options, plain request")
            << "refuse-options" << writeRequest("a.bin", {}) << ack(0) << "";
        // Values are halved and rounded down: 1428 gives 714 and 7 gives 3. tsize describes the
        // file and stays as it was.
        QTest::newRow("smaller-options")
            << "smaller-options"
            << writeRequest("a.bin", {"blksize", "1428", "windowsize", "7", "tsize", "9"})
            << oack({"blksize", "714", "windowsize", "3", "tsize", "9"}) << "";
        // Half of 9 is 4 and half of 1 is 0; both are raised to the least allowed, 8 and 1.
        QTest::newRow("smaller-options, at the least")
            << "smaller-options" << writeRequest("a.bin", {"blksize", "9", "windowsize", "1"})
            << oack({"blksize", "8", "windowsize", "1"}) << "";
        QTest::newRow("reply-delay") << "reply-delay:30" << writeRequest("a.bin", {"windowsize", "2"})
                                     << oack({"windowsize", "2"}) << "";
    }
    void answersRequests()
    {
        QFETCH(QString, fault);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        QFETCH(QString, outcome);
        const QHostAddress device(QStringLiteral("127.0.6.52"));
        const auto simulator = startSimulator(device.toString(), fault);
        if (!simulator)
            return;
        // Attached before the request, because a refused session may end as soon as it has been
        // answered.
        QSignalSpy sessions(simulator.get(), &TftpSimulator::sessionEnded);
        // The client shares the device's address and differs only in its port, which the system
        // picks.
        Collector client(device);
        QVERIFY(client.bound);
        QCOMPARE(client.socket.writeDatagram(request, device, TftpSimulator::Port), qint64(request.size()));
        QTRY_COMPARE(client.received.size(), 1);
        QCOMPARE(client.received.at(0), answer);
        // A named outcome means that the session ended with its answer. An empty one means that
        // the request was accepted and the session still waits for DATA, so no report may have
        // come yet.
        if (!outcome.isEmpty()) {
            QTRY_COMPARE(sessions.count(), 1);
            QCOMPARE(sessions.at(0).at(0).value<TftpSimulator::Report>().outcome, outcome);
        } else {
            QCOMPARE(sessions.count(), 0);
        }
    }

    // RFC 7440 on the device's side: one ACK per window, for its last block;
    // a gap draws an ACK of the last block in order, after which the window
    // counts afresh.
    void acknowledgesPerWindow()
    {
        const QHostAddress device(QStringLiteral("127.0.6.53"));
        const auto simulator = startSimulator(device.toString(), QString());
        if (!simulator)
            return;
        QSignalSpy sessions(simulator.get(), &TftpSimulator::sessionEnded);
        Collector client(device);
        QVERIFY(client.bound);
        // 77 bytes make nine full blocks of 8 and a tenth of 5, whose short length ends the file.
        const QByteArray bytes = randomBytes(9 * 8 + 5, 11);
        const QByteArray request = writeRequest("window.bin", {"blksize", "8", "windowsize", "4"});
        client.socket.writeDatagram(request, device, TftpSimulator::Port);
        QTRY_COMPARE(client.received.size(), 1);
        // The OACK comes from a port made for this session, and all DATA has to go there, not to
        // the request port.
        const quint16 sessionPort = client.lastPort;
        QVERIFY(sessionPort != TftpSimulator::Port);

        // Blocks count from 1, so block 10 starts at byte 72 and mid gives the 5 bytes that are
        // left.
        const auto data = [&bytes](quint16 block) -> QByteArray {
            return packet16(3, block) + bytes.mid((block - 1) * 8, 8);
        };
        // Block 7 comes too early, before 6: a gap.
        for (const quint16 block : {1, 2, 3, 4, 5, 7, 6, 7, 8, 9, 10})
            QCOMPARE(client.socket.writeDatagram(data(block), device, sessionPort),
                     qint64(data(block).size()));
        QTRY_COMPARE(sessions.count(), 1);
        // The OACK and four ACKs.
        QTRY_COMPARE(client.received.size(), 5);
        // Blocks 1 to 4 fill a window. Block 5 is taken, then 7 arrives early and draws ACK 5. The
        // window restarts there, so 6 to 9 fill the next one, and the short block 10 is
        // acknowledged at once.
        QCOMPARE(client.received.mid(1), (QList<QByteArray> {ack(4), ack(5), ack(9), ack(10)}));
        const auto report = sessions.at(0).at(0).value<TftpSimulator::Report>();
        QCOMPARE(report.outcome, QStringLiteral("stored"));
        // Ten blocks arrive in eleven packets because 7 is sent twice, which is also the one
        // repeat.
        QCOMPARE(report.dataPackets, 11);
        QCOMPARE(report.repeatedData, 1);
        QVERIFY2(report.toLine().endsWith(QLatin1String(", granted blksize 8, windowsize 4")),
                 qPrintable(report.toLine()));
        QCOMPARE(readFile(root.filePath(QStringLiteral("window.bin"))), bytes);
    }

    // Our client against each way a device may take the options; every row
    // stores the file byte for byte, in blocks of the size the device granted.
    void putWithOptions_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("askBlock"); // 0 and 0: the plain request
        QTest::addColumn<int>("askWindow");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("negotiated"); // negotiatedSig; empty: not emitted
        QTest::addColumn<QStringList>("outcomes"); // of the device's sessions
        QTest::addColumn<int>("usedBlock"); // the block size the DATA came in

        // Most rows need a single session; only a refusal of the options makes the client open a
        // second one.
        const QStringList stored {QStringLiteral("stored")};
        QTest::newRow("as asked") << "" << 1428 << 8 << 20000 << "blksize 1428, windowsize 8, tsize 20000"
                                  << stored << 1428;
        // Asking for block size 0 leaves blksize out of the request, so DATA stays at the standard
        // 512 bytes.
        QTest::newRow("window only") << "" << 0 << 4 << 20000 << "windowsize 4, tsize 20000" << stored << 512;
        // Eight blocks of 1000 fill two windows exactly, so an empty ninth block has to follow to
        // end the file.
        QTest::newRow("full last window")
            << "" << 1000 << 4 << 8000 << "blksize 1000, windowsize 4, tsize 8000" << stored << 1000;
        // 65601 blocks: the block numbers roll over from 65535 to 0 mid-window.
        QTest::newRow("block numbers wrap")
            << "" << 8 << 64 << 8 * 65600 + 3 << "blksize 8, windowsize 64, tsize 524803" << stored << 8;
        // ACK 0 instead of an OACK means that no option holds, so the client has to drop to 512
        // bytes and go on in the same session.
        QTest::newRow("ignore-options: plain fallback")
            << "ignore-options" << 1428 << 8 << 20000 << "no options (plain ACK)" << stored << 512;
        // The refusal ends the first session, and the client asks again without options, hence two
        // outcomes.
        QTest::newRow("refuse-options: plain request again")
            << "refuse-options" << 1428 << 8 << 20000 << "no options (refused with error 8)"
            << QStringList {QStringLiteral("options refused"), QStringLiteral("stored")} << 512;
        // The client has to follow what was granted, 714 and 4, and not what it asked for.
        QTest::newRow("smaller-options") << "smaller-options" << 1428 << 8 << 20000
                                         << "blksize 714, windowsize 4, tsize 20000" << stored << 714;
        // Both values are already the least allowed, so halving them changes nothing. 3000 bytes
        // give 375 full blocks and an empty one.
        QTest::newRow("smaller-options, at the least")
            << "smaller-options" << 8 << 1 << 3000 << "blksize 8, windowsize 1, tsize 3000" << stored << 8;
        QTest::newRow("reply-delay with options")
            << "reply-delay:20" << 1428 << 8 << 20000 << "blksize 1428, windowsize 8, tsize 20000" << stored
            << 1428;
        // A plain request negotiates nothing, so negotiatedSig must stay silent.
        QTest::newRow("reply-delay plain") << "reply-delay:20" << 0 << 0 << 5000 << "" << stored << 512;
    }
    void putWithOptions()
    {
        QFETCH(QString, fault);
        QFETCH(int, askBlock);
        QFETCH(int, askWindow);
        QFETCH(int, size);
        QFETCH(QString, negotiated);
        QFETCH(QStringList, outcomes);
        QFETCH(int, usedBlock);
        const QString address = QStringLiteral("127.0.6.54");
        const auto simulator = startSimulator(address, fault);
        if (!simulator)
            return;
        QSignalSpy sessions(simulator.get(), &TftpSimulator::sessionEnded);
        const QByteArray bytes = randomBytes(size, 11);
        QString name = QStringLiteral("options-%1.bin").arg(QLatin1String(QTest::currentDataTag()));
        // Turns the row's name into a plain file name: "window only" gives
        // options-window-only.bin. Each row thus stores a file of its own, and one left by an
        // earlier row cannot pass for its result.
        for (QChar &c : name) {
            if (!c.isLetterOrNumber() && c != QLatin1Char('.'))
                c = QLatin1Char('-');
        }
        const QString source = files.filePath(name);
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == size);
        // The bytes must be on disk before PutRunner takes its copy of the file.
        file.close();

        Tftp tftp;
        // Long waits: a resend here would be a fault of the client or the device.
        tftp.setRetransmitIntervals(30000, 30000);
        // Options and intervals are set before PutRunner is built, because its constructor already
        // starts the put.
        tftp.setOptions(TftpOptions::asked(askBlock, askWindow));
        QSignalSpy negotiations(&tftp, &Tftp::negotiatedSig);
        PutRunner run(tftp, source, address);
        QVERIFY(run.waitForFinished(60000));
        QVERIFY2(run.result(), qPrintable(run.reason().text()));

        QCOMPARE(readFile(root.filePath(name)), bytes);
        if (negotiated.isEmpty()) {
            QCOMPARE(negotiations.count(), 0);
        } else {
            QCOMPARE(negotiations.count(), 1);
            QCOMPARE(negotiations.at(0).at(0).toString(), negotiated);
        }
        // The client can return before the device's last report has been delivered, so the count
        // is awaited.
        QTRY_COMPARE(sessions.count(), outcomes.size());
        for (int i = 0; i < outcomes.size(); ++i)
            QCOMPARE(sessions.at(i).at(0).value<TftpSimulator::Report>().outcome, outcomes.at(i));
        // The last session is the one that carried the file; a refused one comes before it.
        const auto report = sessions.last().at(0).value<TftpSimulator::Report>();
        QCOMPARE(report.bytes, qint64(size));
        // The division counts the full blocks and the 1 is the short or empty last one: 20000 /
        // 1428 is 14, with 8 bytes left for the fifteenth.
        QCOMPARE(report.dataPackets, size / usedBlock + 1);
        QCOMPARE(report.repeatedData, 0);
        // The texts that start with "no options" and the empty one count as not granted. The
        // report line must then lack the grant, and otherwise it must end with the very text the
        // client gave.
        const bool granted = negotiated.startsWith(QLatin1String("blksize"))
                             || negotiated.startsWith(QLatin1String("windowsize"));
        QCOMPARE(report.toLine().endsWith(QStringLiteral(", granted ") + negotiated), granted);
        QCOMPARE(report.granted.isEmpty(), !granted);
    }
};

// Nothing here opens a window, so the tests run on a core application without a display.
QTEST_GUILESS_MAIN(TestDevsimTftp)
#include "test_devsimtftp.moc"
