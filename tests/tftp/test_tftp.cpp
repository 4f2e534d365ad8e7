/*
 * Runs TFTP puts over loopback addresses and checks what reaches the device, what the client
 * reports and when it gives up. A test writes a source file, starts a device, which is either a
 * TftpSimulator with one fault mode or a set of QUdpSockets driven by hand, and then builds a
 * PutRunner that carries out the put on a Tftp client. The put runs apart from the test's thread,
 * while that thread serves the client's socket, so packets move only while the test waits in
 * waitForFinished() or a QTRY_ macro. Signal spies have to exist before the PutRunner, or early
 * signals are lost. All tests share two temporary directories, so the file names they use must
 * differ.
 */
#include "core/transfer/tftp.h"
#include "putrunner.h"
#include "tftptestdata.h"
#include "tftpsimulator.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

using TftpTestData::packet16;
using TftpTestData::randomBytes;

// Opcode 4. Block 0 accepts the write request, and block n confirms the nth DATA packet.
QByteArray ack(quint16 block)
{
    return packet16(4, block);
}

// Opcode 5, the error code, the text and a closing zero byte. The zero is added as a char; as a
// string literal it would count as empty and add nothing.
QByteArray errorPacket(quint16 code, const QByteArray &text)
{
    return packet16(5, code) + text + '\0';
}

// Reads SO_BROADCAST back from the kernel; -1 when it cannot be read.
int broadcastOption(const QUdpSocket &socket)
{
    int value = -1;
#ifdef Q_OS_WIN
    // The length goes in as the size of the buffer and comes back as the size written. Winsock
    // takes it as an int and the value as char *, whereas POSIX uses socklen_t and void *.
    int length = sizeof value;
    if (::getsockopt(SOCKET(socket.socketDescriptor()), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char *>(&value),
                     &length)
        != 0)
        return -1;
#else
    socklen_t length = sizeof value;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &value, &length) != 0)
        return -1;
#endif
    return value;
}

// An unreadable file and an empty one both give an empty array. Callers compare with contents that
// are never empty, so a file the device did not store still fails the comparison.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file under a few directories, as a package picked in the window would be.
QString writeSource(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    // mkpath() also succeeds when the directories are already there, so each test can call this on
    // the shared directory.
    QDir(dir.path()).mkpath(QStringLiteral("packages/pdu"));
    const QString path = dir.filePath(QStringLiteral("packages/pdu/") + name);
    QFile file(path);
    // An empty path reports failure, a short write included. On success the file is flushed and
    // closed when it goes out of scope, before the caller can hand the path to a put.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace

// The client against the simulated device in each of its fault modes, and
// against hand-driven peers where single datagrams matter.
class TestTftp final : public QObject
{
    Q_OBJECT

private:
    // Holds the files to send, while root is where the simulator stores what it receives. Both
    // last for the whole run, so a reused name could let a file left by an earlier test pass for a
    // fresh one.
    QTemporaryDir files;
    QTemporaryDir root;

    // Returns null after recording the failure. qFail() does not leave the calling test, so every
    // caller must check the pointer and return. QVERIFY cannot be used here because it expands to
    // a return without a value.
    std::unique_ptr<TftpSimulator> startSimulator(const QString &address, const QString &fault)
    {
        auto simulator = std::make_unique<TftpSimulator>(address, root.path(), fault);
        if (!simulator->start()) {
            QTest::qFail(qPrintable(simulator->errorString()), __FILE__, __LINE__);
            return nullptr;
        }
        return simulator;
    }

    // A device driven by hand takes the write requests on port 69 itself.
    static bool bindRequests(QUdpSocket &requests, const QHostAddress &device)
    {
        if (requests.bind(device, 69))
            return true;
        // Each test has a network namespace of its own, where port 69 is free.
        QTest::qFail(qPrintable(requests.errorString()), __FILE__, __LINE__);
        // The failure is only recorded at this point; the test itself has to return when it gets
        // false.
        return false;
    }

private slots:
    void initTestCase()
    {
        // setFilterRules() replaces the rules set before it. takenPortIsSkipped() switches this
        // category on for a moment and then puts the same rule back.
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=false"));
        QVERIFY(files.isValid());
        QVERIFY(root.isValid());
    }

    void putArrivesDespiteFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("retransmitMs");
        // Long waits where any retransmission would be a fault of the client.
        QTest::newRow("well-behaved, short last block") << "" << 700 << 30000;
        // 5120 is exactly 10 * 512, so the tenth block is full and does not mark the end. The
        // client has to add an eleventh DATA packet without payload, where 700 bytes end with a
        // short block of 188.
        QTest::newRow("well-behaved, empty last block") << "" << 5120 << 30000;
        QTest::newRow("dup-ack") << "dup-ack" << 5000 << 30000;
        // Lost packets are recovered only by resending, so these rows wait 100 ms. A wait of 30 s
        // would use up the whole time that waitForFinished() allows.
        QTest::newRow("drop-every:3") << "drop-every:3" << 5000 << 100;
        QTest::newRow("drop-every:1") << "drop-every:1" << 2000 << 100;
    }
    void putArrivesDespiteFaults()
    {
        QFETCH(QString, fault);
        QFETCH(int, size);
        QFETCH(int, retransmitMs);
        const auto simulator = startSimulator(QStringLiteral("127.0.6.20"), fault);
        if (!simulator)
            return;
        QSignalSpy sessions(simulator.get(), &TftpSimulator::sessionEnded);
        const QByteArray bytes = randomBytes(size, 7);
        const QString name = QStringLiteral("put-%1-%2.bin")
                                 .arg(fault.isEmpty() ? QStringLiteral("plain") : fault)
                                 .arg(size);
        // A colon is not allowed in Windows file names, so put-drop-every:3-5000.bin becomes
        // put-drop-every-3-5000.bin. The stored file is therefore looked up by the name of the
        // source and not by the variable name.
        const QString source
            = writeSource(files, QString(name).replace(QLatin1Char(':'), QLatin1Char('-')), bytes);
        QVERIFY(!source.isEmpty());

        Tftp tftp;
        // The first value is the initial wait and the second the longest one. Equal values keep
        // the interval constant.
        tftp.setRetransmitIntervals(retransmitMs, retransmitMs);
        QSignalSpy progress(&tftp, &Tftp::progressSig);
        // The put begins on construction, so the source file, the intervals and both spies must be
        // ready by now. Being declared after the client, the runner is also destroyed before it.
        PutRunner run(tftp, source, QStringLiteral("127.0.6.20"));
        QVERIFY(run.waitForFinished(30000));
        QVERIFY(run.result());

        QCOMPARE(readFile(root.filePath(QFileInfo(source).fileName())), bytes);
        // One session for the whole put, in the rows that drop packets too: nothing the client
        // resends may open a second one.
        QCOMPARE(sessions.count(), 1);
        const auto report = sessions.at(0).at(0).value<TftpSimulator::Report>();
        QCOMPARE(report.outcome, QStringLiteral("stored"));
        // A transfer ends with a block shorter than 512 bytes, so the count is the number of full
        // blocks plus one: 700 / 512 + 1 = 2, 5000 / 512 + 1 = 10 and 5120 / 512 + 1 = 11. The
        // rows that drop packets need repeats, so their count is not fixed.
        if (!fault.startsWith(QLatin1String("drop-every"))) {
            // One DATA per block: a repeated ACK never drew more data.
            QCOMPARE(report.dataPackets, size / Tftp::BlockSize + 1);
            QCOMPARE(report.repeatedData, 0);
        }
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toFloat(), 100.0f);
        QCOMPARE(progress.last().at(1).toString(), QStringLiteral("Put Finished!"));
    }

    // A put counts only once the device has the file; an ERROR ends it at once
    // and is the reason given (the long retransmission wait keeps resends out).
    void putFailsWhenDeviceDoesNotConfirm_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("retransmitMs");
        QTest::addColumn<QString>("lastText");
        QTest::newRow("error-on-wrq")
            << "error-on-wrq" << 60000 << "Put Failed! TFTP error 2: Access violation";
        QTest::newRow("error-on-last")
            << "error-on-last" << 60000 << "Put Failed! TFTP error 3: Disk full or allocation exceeded";
        // 1100 bytes make blocks of 512, 512 and 76, hence block 3 of 3. The text expected here
        // comes from the put running into its limit, so resends at 100 ms do no harm.
        QTest::newRow("no-last-ack") << "no-last-ack" << 100
                                     << "Put Failed! 127.0.6.21 stopped answering at block 3 of 3";
    }
    void putFailsWhenDeviceDoesNotConfirm()
    {
        QFETCH(QString, fault);
        QFETCH(int, retransmitMs);
        QFETCH(QString, lastText);
        const auto simulator = startSimulator(QStringLiteral("127.0.6.21"), fault);
        if (!simulator)
            return;
        const QString source = writeSource(files, fault + QStringLiteral(".bin"), randomBytes(1100, 7));
        Tftp tftp;
        tftp.setRetransmitIntervals(retransmitMs, retransmitMs);
        QSignalSpy progress(&tftp, &Tftp::progressSig);
        // The last argument is the limit in seconds for a device that stays silent. The rows with
        // an ERROR must end with the text of that ERROR and not with a timeout.
        PutRunner run(tftp, source, QStringLiteral("127.0.6.21"), 2);
        QVERIFY(run.waitForFinished(30000));
        QVERIFY(!run.result());
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(1).toString(), lastText);
    }

    // An unanswered packet, the write request or a block, is sent again less
    // and less often until the put's limit; then the put says why it failed.
    void unansweredPacketIsSentAgainUntilTheLimit_data()
    {
        QTest::addColumn<bool>("deviceAnswersFirst");
        QTest::addColumn<bool>("othersAnswer");
        QTest::addColumn<QString>("reason");
        QTest::newRow("silent device") << false << false << "No answer from 127.0.6.22 within 2 s";
        QTest::newRow("answers from another address only")
            << false << true << "No answer from 127.0.6.22 within 2 s, only from other addresses or ports";
        QTest::newRow("silent after the first block")
            << true << false << "127.0.6.22 stopped answering at block 1 of 2";
    }
    void unansweredPacketIsSentAgainUntilTheLimit()
    {
        QFETCH(bool, deviceAnswersFirst);
        QFETCH(bool, othersAnswer);
        QFETCH(QString, reason);
        const QHostAddress device(QStringLiteral("127.0.6.22"));
        QUdpSocket requests, transfer, foreign;
        if (!bindRequests(requests, device))
            return;
        // Port 0 lets the system pick a free port. A TFTP device answers from a port of its own
        // instead of 69, and the client has to continue with that one.
        QVERIFY(transfer.bind(device, 0));
        QVERIFY(foreign.bind(QHostAddress(QStringLiteral("127.0.6.30")), 0));
        const QByteArray bytes = randomBytes(700, 7);
        const QString source = writeSource(files, QStringLiteral("unanswered.bin"), bytes);

        // In 2 s, doubling from 20 ms without a cap sends 7 times and an interval
        // that never grows 100 times; doubling up to 80 ms sends about 27 times.
        const int limitSeconds = 2;
        Tftp tftp;
        tftp.setRetransmitIntervals(20, 80);
        QSignalSpy progress(&tftp, &Tftp::progressSig);
        // Besides hiding the warning, ignoreMessage() fails the test if exactly this text is never
        // logged. It has to be registered before the put can fail.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Put to 127.0.6.22 failed: silent: ") + reason));
        PutRunner run(tftp, source, device.toString(), limitSeconds);

        QTRY_VERIFY(requests.hasPendingDatagrams());
        const QNetworkDatagram request = requests.receiveDatagram();
        const QHostAddress client = request.senderAddress();
        const quint16 clientPort = quint16(request.senderPort());
        // Points at the socket on which the resends pile up. It is the request socket while no
        // answer counts, and the transfer socket once the device has accepted the request.
        QUdpSocket *unanswered = &requests;
        QByteArray packet = Tftp::writeRequest("unanswered.bin");
        // The first request has already been taken off the queue above, so it is counted here and
        // the loop at the end adds only the repeats.
        int sends = 1;
        // Neither packet may advance the put or end it. Their only effect is on the reason, which
        // then mentions answers from other addresses or ports.
        if (othersAnswer) {
            foreign.writeDatagram(ack(0), client, clientPort);
            foreign.writeDatagram(errorPacket(0, "not the device"), client, clientPort);
        }
        if (deviceAnswersFirst) {
            transfer.writeDatagram(ack(0), client, clientPort);
            unanswered = &transfer;
            packet = Tftp::dataPacket(1, bytes.left(Tftp::BlockSize));
            // No DATA packet has been read yet, so the loop at the end counts the first one as
            // well. Requests that were resent before this ACK stay on the other socket and are not
            // counted.
            sends = 0;
        }
        QVERIFY(run.waitForFinished(20000));
        QVERIFY(!run.result());
        // A put that gave up early would finish before 1900 ms; the 100 ms of slack allow for
        // inexact timers.
        QVERIFY(run.elapsedMs() >= limitSeconds * 1000 - 100);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(1).toString(), QStringLiteral("Put Failed! ") + reason);
        QCOMPARE(run.reason().text(), QStringLiteral("silent: ") + reason);

        // Nobody read this socket during the put, so the resends are still queued in the order
        // they came. Each must be identical to the first packet.
        while (unanswered->hasPendingDatagrams()) {
            QCOMPARE(unanswered->receiveDatagram().data(), packet);
            ++sends;
        }
        // The bounds lie between the three schedules worked out above: 7 sends without a cap fall
        // below 10, about 27 lie inside, and 100 at a fixed interval exceed 50.
        QVERIFY2(sends > 10, qPrintable(QStringLiteral("sent %1 times").arg(sends)));
        QVERIFY2(sends < 50, qPrintable(QStringLiteral("sent %1 times").arg(sends)));
    }

    // The limit is one on silence: a put whose blocks keep being acknowledged
    // goes on however long the whole file takes.
    void aPutThatAdvancesOutlivesItsLimit()
    {
        const QHostAddress device(QStringLiteral("127.0.6.24"));
        QUdpSocket requests, transfer;
        if (!bindRequests(requests, device))
            return;
        QVERIFY(transfer.bind(device, 0));
        // Six full blocks and one of 100 bytes, so seven DATA packets follow the write request.
        const QByteArray bytes = randomBytes(6 * Tftp::BlockSize + 100, 7);
        const QString source = writeSource(files, QStringLiteral("slow.bin"), bytes);
        // Each packet is acknowledged after 300 ms: seven answers take about
        // twice the one-second limit, and no gap comes near it.
        const int answerDelayMs = 300;
        QByteArray received;
        const auto answerLater = [&](QUdpSocket *socket) {
            // readyRead is not emitted again while a datagram is left unread, so each call has to
            // empty the socket.
            while (socket->hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket->receiveDatagram();
                const QByteArray data = datagram.data();
                // The second byte is the low half of the opcode, and 3 means DATA. The size is
                // checked first so that the opcode and the block number can be read. The write
                // request has opcode 2 and gives block 0, which is the number its ACK needs.
                const quint16 block = data.size() >= 4 && data.at(1) == 3
                                          ? quint16(qFromBigEndian<quint16>(data.constData() + 2))
                                          : 0;
                // Payloads are appended as they come, without looking for repeats. A block sent
                // twice would therefore show up as a difference in the final comparison.
                if (block > 0)
                    received += data.mid(4);
                // The datagram and block number are captured by value because the loop has moved
                // on when the timer fires. The reply leaves from the transfer socket even if the
                // request came in on port 69, which fixes the port for the client. With that
                // socket as context, a pending timer does nothing once it is destroyed.
                QTimer::singleShot(answerDelayMs, &transfer, [&transfer, datagram, block] {
                    transfer.writeDatagram(ack(block), datagram.senderAddress(),
                                           quint16(datagram.senderPort()));
                });
            }
        };
        connect(&requests, &QUdpSocket::readyRead, &requests, [&] { answerLater(&requests); });
        connect(&transfer, &QUdpSocket::readyRead, &transfer, [&] { answerLater(&transfer); });
        Tftp tftp;
        // Nothing is resent while the device is merely slow.
        tftp.setRetransmitIntervals(5000, 5000);
        PutRunner run(tftp, source, device.toString(), 1);
        QVERIFY(run.waitForFinished(20000));
        QVERIFY2(run.result(), qPrintable(run.reason().text()));
        // The limit is 1 s, so a put that treated it as a limit on the total time would have
        // failed well before this.
        QVERIFY(run.elapsedMs() > 1500);
        QCOMPARE(received, bytes);
    }

    // A device that erases its flash before it answers the write request
    // still gets the whole file.
    void deviceSlowToAnswerTheRequestGetsThePut()
    {
        const int ignoredRequests = 8;
        const auto simulator = startSimulator(QStringLiteral("127.0.6.31"),
                                              QStringLiteral("ignore-wrq:%1").arg(ignoredRequests));
        if (!simulator)
            return;
        QSignalSpy sessions(simulator.get(), &TftpSimulator::sessionEnded);
        const QByteArray bytes = randomBytes(1000, 7);
        const QString source = writeSource(files, QStringLiteral("late.bin"), bytes);
        Tftp tftp;
        // The waits are 10, 20 and then 40 ms each, so the ninth request, the first one to be
        // answered, leaves after about 270 ms.
        tftp.setRetransmitIntervals(10, 40);
        PutRunner run(tftp, source, QStringLiteral("127.0.6.31"));
        QVERIFY(run.waitForFinished(30000));
        QVERIFY(run.result());
        QCOMPARE(readFile(root.filePath(QStringLiteral("late.bin"))), bytes);

        // The simulator reports each ignored request as a session of its own, which makes eight
        // ignored sessions and one stored.
        QCOMPARE(sessions.count(), ignoredRequests + 1);
        for (int i = 0; i < ignoredRequests; ++i)
            QCOMPARE(sessions.at(i).at(0).value<TftpSimulator::Report>().outcome, QStringLiteral("ignored"));
        QCOMPARE(sessions.last().at(0).value<TftpSimulator::Report>().outcome, QStringLiteral("stored"));
    }

    void timeLimitAndCancelEndThePut_data()
    {
        QTest::addColumn<int>("limitSeconds");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("lastText");
        QTest::newRow("time limit") << 1 << false << "Put Failed! No answer from 127.0.6.23 within 1 s";
        QTest::newRow("cancel") << 60 << true << "Put Cancelled!";
    }
    void timeLimitAndCancelEndThePut()
    {
        QFETCH(int, limitSeconds);
        QFETCH(bool, cancel);
        QFETCH(QString, lastText);
        const auto simulator = startSimulator(QStringLiteral("127.0.6.23"), QStringLiteral("silent"));
        if (!simulator)
            return;
        QSignalSpy requests(simulator.get(), &TftpSimulator::sessionEnded);
        const QString source = writeSource(files, QStringLiteral("limit.bin"), randomBytes(100, 7));
        Tftp tftp;
        // Ten minutes, far beyond the wait below, so the request goes out just once and the
        // session count can be compared exactly.
        tftp.setRetransmitIntervals(600000, 600000);
        QSignalSpy progress(&tftp, &Tftp::progressSig);
        PutRunner run(tftp, source, QStringLiteral("127.0.6.23"), limitSeconds);
        // The request must have reached the device before cancel() is called, so that the cancel
        // meets a put already waiting for its answer. cancelledRequestIsNotSent() covers the
        // earlier moment.
        QTRY_COMPARE(requests.count(), 1);
        if (cancel)
            tftp.cancel();
        QVERIFY(run.waitForFinished(20000));
        QVERIFY(!run.result());
        // A cancelled put has no minimum duration. The other one may not end noticeably before its
        // limit of 1 s.
        if (!cancel)
            QVERIFY(run.elapsedMs() >= 900);
        QCOMPARE(requests.count(), 1);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(1).toString(), lastText);
    }

    void writeRequestCarriesTheBareName()
    {
        const auto simulator = startSimulator(QStringLiteral("127.0.6.24"), QString());
        if (!simulator)
            return;
        QSignalSpy sessions(simulator.get(), &TftpSimulator::sessionEnded);
        const QByteArray bytes = randomBytes(300, 7);
        const QString source = writeSource(files, QStringLiteral("abcdef"), bytes);
        // Makes sure the source path really has directories in it; otherwise a request carrying
        // the full path could look the same as one carrying the bare name.
        QVERIFY(source.count(QLatin1Char('/')) > 2);
        Tftp tftp;
        PutRunner run(tftp, source, QStringLiteral("127.0.6.24"));
        QVERIFY(run.waitForFinished(30000));
        QVERIFY(run.result());

        QCOMPARE(sessions.count(), 1);
        const QByteArray request = sessions.at(0).at(0).value<TftpSimulator::Report>().writeRequest;
        // The literal is split because a hex escape takes in every hex digit after it, and all of
        // abcdef are hex digits. The length is given because the zero bytes would otherwise cut
        // the array short: 2 for the opcode, 6 + 1 for the name and 5 + 1 for the mode make 15.
        QCOMPARE(request, QByteArray("\x00\x02"
                                     "abcdef\x00"
                                     "octet\x00",
                                     15));
        QCOMPARE(readFile(root.filePath(QStringLiteral("abcdef"))), bytes);
    }

    // Hand-driven device: ACKs from a foreign host, from another port of the
    // device and repeated ones move nothing; DATA goes to the first ACK's port.
    void onlyTheDevicesExpectedAckMovesThePut()
    {
        const QHostAddress device(QStringLiteral("127.0.6.25"));
        QUdpSocket requests, transfer, otherPort, foreign;
        QVERIFY2(requests.bind(device, 69), qPrintable(requests.errorString()));
        QVERIFY(transfer.bind(device, 0));
        QVERIFY(otherPort.bind(device, 0));
        QVERIFY(foreign.bind(QHostAddress(QStringLiteral("127.0.6.26")), 0));

        const QByteArray bytes = randomBytes(700, 7);
        const QString source = writeSource(files, QStringLiteral("driven.bin"), bytes);
        Tftp tftp;
        // Resending is ruled out for the length of the test, so any packet that appears was drawn
        // by the ACK just sent.
        tftp.setRetransmitIntervals(600000, 600000);
        QSignalSpy progress(&tftp, &Tftp::progressSig);
        PutRunner run(tftp, source, device.toString());

        QTRY_VERIFY(requests.hasPendingDatagrams());
        const QNetworkDatagram request = requests.receiveDatagram();
        QCOMPARE(request.data(), Tftp::writeRequest("driven.bin"));
        const QHostAddress client = request.senderAddress();
        const quint16 clientPort = quint16(request.senderPort());

        // Sent before the device's own ACK. Had the client accepted it, DATA 1 would go to the
        // foreign socket and the wait on the transfer socket would time out.
        foreign.writeDatagram(ack(0), client, clientPort);
        transfer.writeDatagram(ack(0), client, clientPort);
        QTRY_VERIFY(transfer.hasPendingDatagrams());
        QCOMPARE(transfer.receiveDatagram().data(), packet16(3, 1) + bytes.left(512));
        QVERIFY(!foreign.hasPendingDatagrams());

        // A repeated ACK 0 from the right port, and the expected ACK 1 from the wrong port. Each
        // is wrong in just one respect, so both the block check and the port check are exercised.
        transfer.writeDatagram(ack(0), client, clientPort);
        otherPort.writeDatagram(ack(1), client, clientPort);
        // The wait runs the event loop until the client has read both packets. Checking for
        // replies earlier would prove nothing, since the client might not have seen them yet.
        const QUdpSocket *clientSocket = tftp.findChild<QUdpSocket *>();
        QTRY_VERIFY(!clientSocket->hasPendingDatagrams());
        QVERIFY(!transfer.hasPendingDatagrams());
        QVERIFY(!otherPort.hasPendingDatagrams());

        transfer.writeDatagram(ack(1), client, clientPort);
        QTRY_VERIFY(transfer.hasPendingDatagrams());
        // The remaining 188 bytes. Being shorter than 512, this block ends the transfer, and its
        // ACK completes the put.
        QCOMPARE(transfer.receiveDatagram().data(), packet16(3, 2) + bytes.mid(512));

        transfer.writeDatagram(ack(2), client, clientPort);
        QVERIFY(run.waitForFinished(20000));
        QVERIFY(run.result());
        QVERIFY(!transfer.hasPendingDatagrams());
        // One report for block 1 and one for the end. The ignored ACKs must not add reports, and
        // the last block reports the finish instead of a block line.
        QCOMPARE(progress.count(), 2);
        // The share sent plus one: 512 / 700 * 100 is about 73.14, so about 74.14 is reported.
        // QCOMPARE compares floats with a small tolerance.
        QCOMPARE(progress.at(0).at(0).toFloat(), 512.0f / 700.0f * 100 + 1);
        QCOMPARE(progress.at(0).at(1).toString(),
                 QStringLiteral("---Put --- Block : 1 --- SendBytes : 512 ---"));
        QCOMPARE(progress.at(1).at(1).toString(), QStringLiteral("Put Finished!"));
    }

    // Anyone on the network can send an ERROR: only the device's, from the
    // port of its transfer once it has one, ends a put.
    void forgedErrorDoesNotEndThePut_data()
    {
        QTest::addColumn<bool>("fromOtherAddress");
        QTest::addColumn<bool>("duringTransfer");
        QTest::newRow("other address, before the device answers") << true << false;
        QTest::newRow("other address, during the transfer") << true << true;
        // There is no row for another port of the device before the transfer: until an ACK has
        // fixed the port, an ERROR from a new port of the device does end the put, as
        // deviceErrorTextIsCutAndEscaped() relies on.
        QTest::newRow("other port of the device, during the transfer") << false << true;
    }
    void forgedErrorDoesNotEndThePut()
    {
        QFETCH(bool, fromOtherAddress);
        QFETCH(bool, duringTransfer);
        const QHostAddress device(QStringLiteral("127.0.6.32"));
        QUdpSocket requests, transfer, otherPort, foreign;
        if (!bindRequests(requests, device))
            return;
        QVERIFY(transfer.bind(device, 0));
        QVERIFY(otherPort.bind(device, 0));
        QVERIFY(foreign.bind(QHostAddress(QStringLiteral("127.0.6.33")), 0));
        QUdpSocket &forger = fromOtherAddress ? foreign : otherPort;
        const QByteArray forged = errorPacket(2, "Access violation");

        // 1300 bytes make blocks of 512, 512 and 276, which is why the loop below runs to block 3.
        const QByteArray bytes = randomBytes(1300, 7);
        const QString source = writeSource(files, QStringLiteral("forged.bin"), bytes);
        Tftp tftp;
        tftp.setRetransmitIntervals(600000, 600000);
        PutRunner run(tftp, source, device.toString());
        QTRY_VERIFY(requests.hasPendingDatagrams());
        const QNetworkDatagram request = requests.receiveDatagram();
        const QHostAddress client = request.senderAddress();
        const quint16 clientPort = quint16(request.senderPort());

        // Loopback keeps the order: the forged ERROR is read before the ACK after it.
        if (!duringTransfer)
            forger.writeDatagram(forged, client, clientPort);
        transfer.writeDatagram(ack(0), client, clientPort);
        QByteArray received;
        for (quint16 block = 1; block <= 3; ++block) {
            QTRY_VERIFY(transfer.hasPendingDatagrams());
            const QByteArray data = transfer.receiveDatagram().data();
            QCOMPARE(data.left(4), packet16(3, block));
            received += data.mid(4);
            // The forged ERROR goes out just before ACK 1. If it ended the put, DATA 2 would never
            // come and the next round's wait would fail.
            if (duringTransfer && block == 1)
                forger.writeDatagram(forged, client, clientPort);
            transfer.writeDatagram(ack(block), client, clientPort);
        }
        QVERIFY(run.waitForFinished(20000));
        QVERIFY(run.result());
        QCOMPARE(received, bytes);
    }

    // The device's own ERROR text reaches the window and the log cut short and
    // with every byte outside printable ASCII escaped.
    void deviceErrorTextIsCutAndEscaped()
    {
        const QHostAddress device(QStringLiteral("127.0.6.34"));
        QUdpSocket requests, transfer;
        if (!bindRequests(requests, device))
            return;
        QVERIFY(transfer.bind(device, 0));
        const QString source = writeSource(files, QStringLiteral("refused.bin"), randomBytes(100, 7));
        Tftp tftp;
        QSignalSpy progress(&tftp, &Tftp::progressSig);
        PutRunner run(tftp, source, device.toString());
        QTRY_VERIFY(requests.hasPendingDatagrams());
        const QNetworkDatagram request = requests.receiveDatagram();
        // The text starts with eight bytes: a, a line feed, b, an escape character, [2J and a
        // backslash. The 200 letters after them make it longer than the client will show. It is
        // sent from a new port as the device's first answer.
        transfer.writeDatagram(errorPacket(7, "a\nb\x1b[2J\\" + QByteArray(200, 'x')),
                               request.senderAddress(), quint16(request.senderPort()));
        QVERIFY(run.waitForFinished(20000));
        QVERIFY(!run.result());
        QVERIFY(!progress.isEmpty());
        // The cut counts bytes as received, before escaping, so the eight leading bytes leave room
        // for MaxPeerTextBytes - 8 letters. The backslash is escaped although it is printable,
        // which keeps a real one distinct from the start of an escape.
        QCOMPARE(progress.last().at(1).toString(),
                 QStringLiteral("Put Failed! TFTP error 7: a\\x0ab\\x1b[2J\\x5c")
                     + QString(Tftp::MaxPeerTextBytes - 8, QLatin1Char('x')) + QStringLiteral("..."));
    }

    // A cancel that lands after put() has handed its write request to the
    // socket's thread, but before that thread has sent it, keeps it back.
    void cancelledRequestIsNotSent()
    {
        const auto simulator = startSimulator(QStringLiteral("127.0.6.35"), QStringLiteral("silent"));
        if (!simulator)
            return;
        QSignalSpy requests(simulator.get(), &TftpSimulator::sessionEnded);
        Tftp tftp;
        tftp.setRetransmitIntervals(600000, 600000);
        // Released on the put's thread and awaited with tryAcquire(), which blocks without running
        // the event loop. A QTRY_ macro would handle events and could send the request before
        // cancel() is called.
        QSemaphore requested;
        // Asked by put() once its request is stored, just before it is handed over.
        tftp.setAbortCheck([&requested] {
            requested.release();
            return false;
        });
        const QString cancelled = writeSource(files, QStringLiteral("cancelled.bin"), randomBytes(10, 7));
        {
            PutRunner run(tftp, cancelled, QStringLiteral("127.0.6.35"));
            // This thread serves the socket and has handled no event yet.
            QVERIFY(requested.tryAcquire(1, 20000));
            tftp.cancel();
            QVERIFY(run.waitForFinished(20000));
            QVERIFY(!run.result());
            // Delivers whatever is still queued for the client, so a request that was handed over
            // and not held back would go out here, ahead of the marker. The runner's scope ends
            // next, before the same client is used again.
            QCoreApplication::sendPostedEvents(&tftp);
        }
        // A later request over the same socket arrives after any earlier one.
        const QString marker = writeSource(files, QStringLiteral("marker.bin"), randomBytes(10, 7));
        PutRunner next(tftp, marker, QStringLiteral("127.0.6.35"));
        QTRY_VERIFY(!requests.isEmpty());
        // The simulator reports a request even when it stays silent, so a cancelled request that
        // had been sent would be counted first.
        QCOMPARE(requests.count(), 1);
        QCOMPARE(requests.at(0).at(0).value<TftpSimulator::Report>().fileName, QStringLiteral("marker.bin"));
    }

    void datagramWithoutPutIsDropped()
    {
        const auto simulator = startSimulator(QStringLiteral("127.0.6.27"), QString());
        if (!simulator)
            return;
        Tftp tftp;
        QUdpSocket stray;
        // Uses the address of the device that the later put talks to, so the stray ACK cannot be
        // told apart by its address.
        QVERIFY(stray.bind(QHostAddress(QStringLiteral("127.0.6.27")), 0));
        const QHostAddress client(QStringLiteral("127.0.0.1"));
        stray.writeDatagram(ack(0), client, tftp.localPort());
        // A single byte is shorter than the two-byte opcode, so it also checks that the client
        // copes with a packet too short to parse.
        stray.writeDatagram(QByteArray("\xff"), client, tftp.localPort());
        // Waits until the client has taken both datagrams off its socket. Otherwise they could
        // still be queued when the put starts, which would be a different case.
        QTRY_VERIFY(!tftp.findChild<QUdpSocket *>()->hasPendingDatagrams());
        QVERIFY(!stray.hasPendingDatagrams());

        const QByteArray bytes = randomBytes(1500, 7);
        const QString source = writeSource(files, QStringLiteral("after-stray.bin"), bytes);
        PutRunner run(tftp, source, QStringLiteral("127.0.6.27"));
        QVERIFY(run.waitForFinished(30000));
        QVERIFY(run.result());
        QCOMPARE(readFile(root.filePath(QStringLiteral("after-stray.bin"))), bytes);
    }

    // Refused before anything is sent: the next put is the only session the device sees.
    void putRefusedWithoutSending_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QString>("address");
        QTest::newRow("missing file") << "missing.bin" << false << "127.0.6.28";
        QTest::newRow("bad address") << "other.bin" << true << "127.0.6";
        // Sent as Latin-1 it would reach the device under another name.
        QTest::newRow("name beyond Latin-1")
            << QString::fromUtf8("\xe5\x9b\xba\xe4\xbb\xb6.bin") << true << "127.0.6.28";
    }
    void putRefusedWithoutSending()
    {
        QFETCH(QString, file);
        QFETCH(bool, fileExists);
        QFETCH(QString, address);
        const auto simulator = startSimulator(QStringLiteral("127.0.6.28"), QString());
        if (!simulator)
            return;
        QSignalSpy sessions(simulator.get(), &TftpSimulator::sessionEnded);
        const QString good = writeSource(files, QStringLiteral("good.bin"), randomBytes(10, 7));
        // A missing file gets a path in the existing directory, so only the file itself is absent.
        // If a file that should exist could not be written, the path is empty and the comparison
        // below fails, so the refusal cannot pass for the wrong reason.
        const QString refusedFile
            = fileExists ? writeSource(files, file, randomBytes(10, 7)) : QFileInfo(good).dir().filePath(file);
        QCOMPARE(QFile::exists(refusedFile), fileExists);
        Tftp tftp;
        {
            PutRunner refused(tftp, refusedFile, address);
            QVERIFY(refused.waitForFinished(20000));
            QVERIFY(!refused.result());
        }
        // The same device written with leading zeros. The put arrives only if 028 is read as
        // decimal 28 and not as an octal number.
        PutRunner run(tftp, good, QStringLiteral("127.000.006.028"));
        QVERIFY(run.waitForFinished(20000));
        QVERIFY(run.result());
        // The sole session belongs to the good file, so the refused put sent no request, not even
        // one that arrived late.
        QCOMPARE(sessions.count(), 1);
        QCOMPARE(sessions.at(0).at(0).value<TftpSimulator::Report>().fileName, QStringLiteral("good.bin"));
    }

    void takenPortIsSkipped()
    {
        // Should the bind fail, another program's client holds the port: it is taken all the same.
        QUdpSocket holder;
        holder.bind(QHostAddress::AnyIPv4, Tftp::FirstLocalPort);
        // The expected message is logged at debug level, which initTestCase() switched off. It is
        // enabled just for the constructor, where the ports are tried.
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=true"));
        // The test fails if this message does not appear, which shows that the client tried the
        // first port before moving to a higher one.
        QTest::ignoreMessage(QtDebugMsg, "udpSocketClient bind err 7755");
        Tftp tftp;
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=false"));
        QVERIFY(tftp.isBound());
        QVERIFY(tftp.localPort() > Tftp::FirstLocalPort);
    }

    // The address check lets x.x.x.255 through: the socket itself must refuse
    // to send a write request to every device on a segment.
    void boundSocketRefusesBroadcast()
    {
        QUdpSocket plain;
        QVERIFY(plain.bind(QHostAddress(QHostAddress::LocalHost)));
        // A plain socket serves as the control: it has to report broadcast as allowed for the 0
        // expected below to mean anything. An unreadable option gives -1 and fails here too.
        QVERIFY2(broadcastOption(plain) > 0,
                 "a plain QUdpSocket no longer allows broadcast; the check below proves nothing");

        Tftp tftp;
        QVERIFY(tftp.isBound());
        const QUdpSocket *socket = tftp.findChild<QUdpSocket *>();
        QVERIFY(socket);
        // Compared with exactly 0, so that -1 from an option that cannot be read does not count as
        // refused.
        QCOMPARE(broadcastOption(*socket), 0);
    }

    void noFreePortFailsEveryPut()
    {
        QUdpSocket holder;
        // The highest port number there is, so a client that starts its search here has no later
        // port to fall back on.
        holder.bind(QHostAddress::AnyIPv4, 65535);
        Tftp tftp(nullptr, 65535);
        QVERIFY(!tftp.isBound());
        const QString source = writeSource(files, QStringLiteral("unbound.bin"), randomBytes(10, 7));
        PutRunner run(tftp, source, QStringLiteral("127.0.6.29"));
        // An unbound client has to fail the put by itself and without delay; the wait is 5 s,
        // shorter than in the other tests.
        QVERIFY(run.waitForFinished(5000));
        QVERIFY(!run.result());
    }
};

// Sockets and timers need an event loop but no window, so a QCoreApplication is enough. The moc
// output is included below because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestTftp)
#include "test_tftp.moc"
