/*
 * Checks how the client builds a write request with options, judges the device's answer and sends
 * blocks in windows. The first tests call the request builder and the OACK reader directly,
 * without a network. The later ones run whole puts against a device played in this process:
 * ScriptedTftpPeer is given its answers beforehand and then asked what it saw, while HandPeer lets
 * a test read each datagram and choose the next ACK itself. Client and device share one thread, so
 * the tests wait by running the event loop. Puts go to port 69 on a loopback address of each
 * test's own.
 */
#include "core/transfer/tftp.h"
#include "core/transfer/tftpoptions.h"
#include "putrunner.h"
#include "scriptedtftppeer.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

namespace {

using Options = std::vector<std::pair<QByteArray, QByteArray>>;

// The bytes of a literal with its NUL bytes, without the one that ends it.
template<int N>
QByteArray raw(const char (&text)[N])
{
    // The length is given because QByteArray would otherwise stop at the first NUL.
    // raw("blksize\0") has N = 9: seven letters, the NUL written out and the one the compiler
    // adds; 8 bytes are kept.
    return QByteArray(text, N - 1);
}

// Bytes that differ from block to block and from file to file, cheap at any size.
QByteArray patternBytes(qint64 size, quint32 seed)
{
    // Left uninitialized because the loop below writes each byte. The size must fit an int.
    QByteArray bytes(int(size), Qt::Uninitialized);
    // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same bytes on each run.
    quint32 state = seed * 2654435761u + 1;
    for (char &c : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte of the state. The lowest 8 bits repeat every 256 steps, which is
        // every 32 blocks of 8 bytes, and a block stored in the wrong place could then go
        // unnoticed.
        c = char(state >> 24);
    }
    return bytes;
}

// Gives the path, or an empty string on failure. An existing file of that name is replaced, so the
// rows of a data-driven test can share one name.
QString writeSource(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // The file is closed, and with that flushed, when it goes out of scope, before the caller
    // hands the path to a put.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

// The options as a put of that many bytes sends them. Where asked() leaves transferSize negative,
// as for a request without options, it stays so, and the request built from it remains the plain
// one.
TftpOptions withSize(int blockSize, int windowSize, qint64 size)
{
    TftpOptions options = TftpOptions::asked(blockSize, windowSize);
    if (options.transferSize >= 0)
        options.transferSize = size;
    return options;
}

// The four bytes before a block's data: opcode 3, then the block number with its high byte first.
// Block 258 gives 0, 3, 1, 2.
QByteArray dataHeader(quint16 block)
{
    const char bytes[4] = {0, 3, char(block >> 8), char(block & 0xff)};
    // The length is given because the first byte is a NUL.
    return QByteArray(bytes, 4);
}

} // namespace

// The write request's options (RFC 2347, 2348, 2349, 7440): what the client
// asks, how it reads the device's answer, and how it sends in windows.
class TestTftpOptions final : public QObject
{
    Q_OBJECT

private:
    // Holds the source files. Each test that sends one uses a file name of its own.
    QTemporaryDir files;

    // Gives a listening peer, or null with the failure already recorded; callers check the pointer
    // before they use it.
    std::unique_ptr<ScriptedTftpPeer> startPeer(const QString &address)
    {
        auto peer = std::make_unique<ScriptedTftpPeer>(address);
        QString error;
        if (!peer->start(&error)) {
            // QFAIL and QVERIFY return without a value, which a function that returns a pointer
            // cannot do, so the failure is recorded by the call behind them.
            QTest::qFail(qPrintable(error), __FILE__, __LINE__);
            return nullptr;
        }
        return peer;
    }

    // A device driven by hand: its request socket on port 69 and its transfer socket.
    struct HandPeer
    {
        QUdpSocket requests;
        // The answers leave from this socket and not from port 69. The client has to send its
        // blocks to the port the first answer came from.
        QUdpSocket transfer;
        // Filled in by answerRequest(); until then send() has no one to send to.
        QHostAddress client;
        quint16 clientPort = 0;

        bool bind(const QHostAddress &device)
        {
            // Port 0 lets the system pick a free one.
            return requests.bind(device, 69) && transfer.bind(device, 0);
        }
        void send(const QByteArray &datagram) { transfer.writeDatagram(datagram, client, clientPort); }
        // The next datagram the client sent to the transfer port. The events
        // go on meanwhile: this thread also serves the client's socket.
        QByteArray next()
        {
            // Waits up to 10 s. An empty array means that nothing came, and it differs from each
            // datagram the tests expect, so their comparisons fail.
            if (!QTest::qWaitFor([this] { return transfer.hasPendingDatagrams(); }, 10000))
                return QByteArray();
            return transfer.receiveDatagram().data();
        }
    };

    // Takes the write request and answers it with the OACK; false if none came.
    static bool answerRequest(HandPeer &peer, const QByteArray &oack)
    {
        // Runs the event loop while waiting, as the client's socket lives in this thread and could
        // not send its request otherwise.
        if (!QTest::qWaitFor([&peer] { return peer.requests.hasPendingDatagrams(); }, 10000))
            return false;
        const QNetworkDatagram request = peer.requests.receiveDatagram();
        // Address and port have to be stored before send(), which uses them as its destination.
        peer.client = request.senderAddress();
        peer.clientPort = quint16(request.senderPort());
        peer.send(oack);
        return true;
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.tftp.debug=false"));
        QVERIFY(files.isValid());
    }

    void requestCarriesTheOptionsAfterTheMode()
    {
        // The literal is cut after some escapes for a reason: \x takes as many hex digits as
        // follow, so "\x02" joined to "fw.bin" would swallow the f, and "\x00" joined to "1428"
        // the digits.
        QCOMPARE(Tftp::writeRequest("fw.bin", withSize(1428, 8, 4194304)), raw("\x00\x02"
                                                                               "fw.bin\x00octet\x00"
                                                                               "blksize\x00"
                                                                               "1428\x00"
                                                                               "windowsize\x00"
                                                                               "8\x00"
                                                                               "tsize\x00"
                                                                               "4194304\x00"));
        // A blksize of 0 means not asked and is left out, while a tsize of 0 is a real value, that
        // of an empty file, and is sent as "0".
        QCOMPARE(Tftp::writeRequest("fw.bin", withSize(0, 4, 0)), raw("\x00\x02"
                                                                      "fw.bin\x00octet\x00windowsize\x00"
                                                                      "4\x00tsize\x00"
                                                                      "0\x00"));
        // No options: the plain request, as every put sent it before options existed.
        QCOMPARE(Tftp::writeRequest("fw.bin", TftpOptions::asked(0, 0)), raw("\x00\x02"
                                                                             "fw.bin\x00octet\x00"));
    }

    // A 0 in either column stands for an option that is not asked, so a row can test one limit
    // alone. A negative value does not count as absent: -1 is refused. The last two rows hold the
    // ends of both ranges, which must pass.
    void optionsOutsideTheirRangesAreRefused_data()
    {
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("windowSize");
        QTest::addColumn<QString>("error");
        QTest::newRow("blksize 7") << 7 << 0 << "blksize 7 lies outside 8 to 65464";
        QTest::newRow("blksize 65465") << 65465 << 0 << "blksize 65465 lies outside 8 to 65464";
        QTest::newRow("windowsize 65") << 512 << 65 << "windowsize 65 lies outside 1 to 64";
        QTest::newRow("windowsize -1") << 0 << -1 << "windowsize -1 lies outside 1 to 64";
        QTest::newRow("the least") << 8 << 1 << "";
        QTest::newRow("the most") << 65464 << 64 << "";
    }
    void optionsOutsideTheirRangesAreRefused()
    {
        QFETCH(int, blockSize);
        QFETCH(int, windowSize);
        QFETCH(QString, error);
        QString why;
        // asked() takes values out of range as they are; isValid() judges them and fills in the
        // reason. For valid options the reason stays empty.
        QCOMPARE(TftpOptions::asked(blockSize, windowSize).isValid(&why), error.isEmpty());
        QCOMPARE(why, error);
        if (error.isEmpty())
            return;

        // A put under such options sends nothing and says why.
        const auto peer = startPeer(QStringLiteral("127.0.6.60"));
        // The peer listens although no request may come: it is there to prove the silence checked
        // at the end.
        QVERIFY(peer);
        const QString source = writeSource(files, QStringLiteral("refused.bin"), patternBytes(100, 1));
        Tftp tftp;
        tftp.setOptions(TftpOptions::asked(blockSize, windowSize));
        PutRunner run(tftp, source, QStringLiteral("127.0.6.60"));
        QVERIFY(run.waitForFinished(10000));
        QVERIFY(!run.result());
        // The prefix "local error" tells that the put ended on this side, before the device had
        // any part in it.
        QCOMPARE(run.reason().text(), QStringLiteral("local error: TFTP options: ") + error);
        QVERIFY(peer->requests().isEmpty());
    }

    // An OACK is read in one place against what was asked (4096 bytes, blksize 1428, windowsize 8).
    void acknowledgementIsReadAgainstTheRequest_data()
    {
        // The bytes are those after the OACK's opcode. A row with an error leaves "granted" empty,
        // since options that were refused are not looked at.
        QTest::addColumn<QByteArray>("oack");
        QTest::addColumn<int>("askedWindow");
        QTest::addColumn<QString>("granted");
        QTest::addColumn<QString>("error");
        // The length is counted by hand: 8 + 5 for blksize, 11 + 2 for windowsize and 6 + 5 for
        // tsize make 37 bytes with their NULs. The literal is cut before digits because \0
        // followed by 1 would be read as one octal escape.
        const QByteArray full("blksize\0"
                              "1428\0windowsize\0"
                              "8\0tsize\0"
                              "4096\0",
                              37);
        QTest::newRow("as asked") << full << 8 << "blksize 1428, windowsize 8, tsize 4096"
                                  << "";
        // Names match in any case, and a tsize the device leaves out is missing from the text too.
        QTest::newRow("smaller, names in capitals") << raw("BLKSIZE\0"
                                                           "600\0WindowSize\0"
                                                           "2\0")
                                                    << 8 << "blksize 600, windowsize 2"
                                                    << "";
        // An OACK without options is valid: it grants nothing.
        QTest::newRow("nothing granted") << QByteArray() << 8 << ""
                                         << "";
        // A device may lower a value but not raise it: 2000 is more than the 1428 asked.
        QTest::newRow("blksize larger") << raw("blksize\0"
                                               "2000\0")
                                        << 8 << ""
                                        << "OACK grants blksize 2000, more than the 1428 asked";
        QTest::newRow("windowsize larger") << raw("windowsize\0"
                                                  "9\0")
                                           << 8 << ""
                                           << "OACK grants windowsize 9, more than the 8 asked";
        // Here windowsize is not asked, so even a value within its range is refused.
        QTest::newRow("windowsize not asked") << raw("windowsize\0"
                                                     "8\0")
                                              << 0 << ""
                                              << "OACK grants 'windowsize', an option not asked for";
        QTest::newRow("unknown option") << raw("timeout\0"
                                               "5\0")
                                        << 8 << ""
                                        << "OACK grants 'timeout', an option not asked for";
        // The name comes from the device and ends up in a message. Printed raw, this one would
        // clear a terminal, so the ESC byte is shown as \x1b.
        QTest::newRow("name escaped") << raw("\x1b[2J\0"
                                             "1\0")
                                      << 8 << ""
                                      << "OACK grants '\\x1b[2J', an option not asked for";
        // Unlike the other two options, tsize has to come back exactly as sent; even one byte less
        // is refused.
        QTest::newRow("tsize other than sent") << raw("tsize\0"
                                                      "4095\0")
                                               << 8 << ""
                                               << "OACK gives tsize 4095, not the 4096 sent";
        QTest::newRow("blksize below 8") << raw("blksize\0"
                                                "7\0")
                                         << 8 << ""
                                         << "OACK grants blksize 7, below the least of 8";
        QTest::newRow("windowsize 0") << raw("windowsize\0"
                                             "0\0")
                                      << 8 << ""
                                      << "OACK grants windowsize 0, below the least of 1";
        QTest::newRow("named twice") << raw("blksize\0"
                                            "512\0blksize\0"
                                            "512\0")
                                     << 8 << ""
                                     << "OACK names blksize twice";
        // The sign alone makes this fail: 512 itself would be within the 1428 asked.
        QTest::newRow("not a number") << raw("blksize\0"
                                             "+512\0")
                                      << 8 << ""
                                      << "OACK gives blksize '+512', not a number";
        QTest::newRow("no NUL at the end") << raw("blksize\0"
                                                  "512")
                                           << 8 << ""
                                           << "malformed OACK: it does not end with a NUL byte";
        // The NUL at the end is there, so this passes the check of the row before and fails for
        // want of a second string.
        QTest::newRow("no value") << raw("blksize\0") << 8 << ""
                                  << "malformed OACK: 'blksize' has no value";
        QTest::newRow("no name") << raw("\0"
                                        "512\0")
                                 << 8 << ""
                                 << "malformed OACK: an option without a name";
    }
    // Calls the reader directly, as a put does not show the parsed options themselves.
    void acknowledgementIsReadAgainstTheRequest()
    {
        QFETCH(QByteArray, oack);
        QFETCH(int, askedWindow);
        QFETCH(QString, granted);
        QFETCH(QString, error);
        TftpOptions options;
        QString why;
        const bool read = TftpOptions::fromAcknowledgement(oack.constData(), oack.size(),
                                                           withSize(1428, askedWindow, 4096), &options, &why);
        // Compared before the result, so that a failing row shows the reason it got and not just
        // true against false.
        QCOMPARE(why, error);
        QCOMPARE(read, error.isEmpty());
        if (read)
            QCOMPARE(options.text(), granted);
    }

    // Against a scripted device: what it answers to the request sets what
    // the put sends, or ends the put with a reason the device is told.
    void deviceAnswerSetsThePut_data()
    {
        // The answers are used in order, one for each write request. A blockSize of 0 marks a row
        // whose put must fail.
        QTest::addColumn<int>("askBlock");
        QTest::addColumn<int>("askWindow");
        QTest::addColumn<QList<QByteArray>>("answers");
        QTest::addColumn<int>("blockSize"); // what the device then takes
        QTest::addColumn<int>("windowSize");
        QTest::addColumn<int>("requests"); // write requests the device sees
        QTest::addColumn<QString>("note"); // negotiatedSig, or the failure's reason
        QTest::addColumn<int>("errorToDevice"); // the code of the client's ERROR, 0: none

        // The test body sets the same size again; the two have to agree, or the tsize granted here
        // would not be the one sent.
        const int size = 20000;
        const QByteArray tsize = QByteArray::number(size);
        const QByteArray ack0 = ScriptedTftpPeer::ack(0);
        const QByteArray refused = ScriptedTftpPeer::error(8, "Failure to negotiate RFC2347 options");
        QTest::newRow("OACK as asked") << 1428 << 8
                                       << QList<QByteArray> {ScriptedTftpPeer::oack(Options {
                                              {"blksize", "1428"}, {"windowsize", "8"}, {"tsize", tsize}})}
                                       << 1428 << 8 << 1 << "blksize 1428, windowsize 8, tsize 20000" << 0;
        // The order of the options in an OACK does not matter, and here both sizes are lowered at
        // once.
        QTest::newRow("OACK smaller") << 1428 << 8
                                      << QList<QByteArray> {ScriptedTftpPeer::oack(Options {
                                             {"tsize", tsize}, {"windowsize", "3"}, {"blksize", "600"}})}
                                      << 600 << 3 << 1 << "blksize 600, windowsize 3, tsize 20000" << 0;
        // What the OACK leaves out falls back to its default: a window of 1, with one ACK for each
        // block.
        QTest::newRow("OACK without windowsize: lock-step")
            << 1428 << 8 << QList<QByteArray> {ScriptedTftpPeer::oack(Options {{"blksize", "1428"}})} << 1428
            << 1 << 1 << "blksize 1428" << 0;
        QTest::newRow("OACK that grants nothing")
            << 1428 << 8 << QList<QByteArray> {ScriptedTftpPeer::oack(Options {})} << 512 << 1 << 1
            << "no options (empty OACK)" << 0;
        // A device that knows nothing of options ignores them and acknowledges block 0; the put
        // then goes on with 512-byte blocks.
        QTest::newRow("plain ACK 0: no options")
            << 1428 << 8 << QList<QByteArray> {ack0} << 512 << 1 << 1 << "no options (plain ACK)" << 0;
        // The first answer meets the request with options, the second the plain one sent after it.
        // That is why this row counts two requests.
        QTest::newRow("ERROR 8, then the request without options")
            << 1428 << 8 << QList<QByteArray> {refused, ack0} << 512 << 1 << 2
            << "no options (refused with error 8)" << 0;
        QTest::newRow("no options asked") << 0 << 0 << QList<QByteArray> {ack0} << 512 << 1 << 1 << "" << 0;
        QTest::newRow("OACK larger than asked")
            << 1428 << 8 << QList<QByteArray> {ScriptedTftpPeer::oack(Options {{"blksize", "1500"}})} << 0
            << 0 << 1 << "device error: OACK grants blksize 1500, more than the 1428 asked" << 8;
        QTest::newRow("OACK with an option not asked")
            << 1428 << 8
            << QList<QByteArray> {ScriptedTftpPeer::oack(Options {{"blksize", "1428"}, {"timeout", "5"}})}
            << 0 << 0 << 1 << "device error: OACK grants 'timeout', an option not asked for" << 8;
        // Dropping the last byte removes the NUL behind "1428".
        QTest::newRow("malformed OACK")
            << 1428 << 8
            << QList<QByteArray> {ScriptedTftpPeer::oack(Options {{"blksize", "1428"}}).chopped(1)} << 0 << 0
            << 1 << "device error: malformed OACK: it does not end with a NUL byte" << 8;
        QTest::newRow("OACK to a request without options")
            << 0 << 0 << QList<QByteArray> {ScriptedTftpPeer::oack(Options {{"blksize", "512"}})} << 0 << 0
            << 1 << "device error: OACK to a request without options" << 8;
        // There are no options left to give up, so the error ends the put. The client sends no
        // ERROR of its own in reply to one.
        QTest::newRow("ERROR 8 to the request without options")
            << 0 << 0 << QList<QByteArray> {refused} << 0 << 0 << 1
            << "device error: TFTP error 8: Failure to negotiate RFC2347 options" << 0;
        // The request is repeated once without options; a second refusal is final.
        QTest::newRow("ERROR 8 to both requests")
            << 1428 << 8 << QList<QByteArray> {refused, refused} << 0 << 0 << 2
            << "device error: TFTP error 8: Failure to negotiate RFC2347 options" << 0;
    }
    void deviceAnswerSetsThePut()
    {
        QFETCH(int, askBlock);
        QFETCH(int, askWindow);
        QFETCH(QList<QByteArray>, answers);
        QFETCH(int, blockSize);
        QFETCH(int, windowSize);
        QFETCH(int, requests);
        QFETCH(QString, note);
        QFETCH(int, errorToDevice);
        const bool succeeds = blockSize > 0;
        const int size = 20000;

        const auto peer = startPeer(QStringLiteral("127.0.6.61"));
        QVERIFY(peer);
        // The peer gets its answers and the sizes it is to expect before the client starts, since
        // the request can arrive as soon as events run.
        peer->answerRequests(answers);
        peer->setReceiving(blockSize, windowSize);
        const QByteArray bytes = patternBytes(size, 2);
        const QString source = writeSource(files, QStringLiteral("answer.bin"), bytes);
        Tftp tftp;
        // Long waits: any resend would be the client's fault here.
        tftp.setRetransmitIntervals(30000, 30000);
        tftp.setOptions(TftpOptions::asked(askBlock, askWindow));
        QSignalSpy negotiated(&tftp, &Tftp::negotiatedSig);
        PutRunner run(tftp, source, QStringLiteral("127.0.6.61"));
        QVERIFY(run.waitForFinished(20000));
        QCOMPARE(run.result(), succeeds);

        // The request names the file without its directory, and its tsize is the size of the file.
        QList<QByteArray> expectedRequests {
            Tftp::writeRequest("answer.bin", withSize(askBlock, askWindow, size))};
        if (requests == 2)
            expectedRequests << Tftp::writeRequest("answer.bin");
        // Compares the whole list, so a repeated or additional request fails as well as a wrong
        // one.
        QCOMPARE(peer->requests(), expectedRequests);
        if (!succeeds) {
            QCOMPARE(run.reason().text(), note);
            // The client's ERROR may still be on its way when the put has ended, hence the
            // retrying comparison.
            QTRY_COMPARE(peer->clientErrors().size(), errorToDevice ? 1 : 0);
            // The code follows the two bytes of the opcode.
            if (errorToDevice)
                QCOMPARE(qFromBigEndian<quint16>(peer->clientErrors().at(0).constData() + 2),
                         quint16(errorToDevice));
            return;
        }
        QCOMPARE(negotiated.size(), note.isEmpty() ? 0 : 1);
        if (!note.isEmpty())
            QCOMPARE(negotiated.at(0).at(0).toString(), note);
        QVERIFY(peer->isComplete());
        QCOMPARE(peer->received(), bytes);
        // Shows that the granted size was really used: with smaller blocks the bytes would arrive
        // just as well.
        QCOMPARE(peer->largestBlock(), blockSize);
        QCOMPARE(peer->windowOverruns(), 0);
        // One ACK per window: the client filled every window it was granted.
        const int blocks = size / blockSize + 1;
        // Windows rounded up. 20000 bytes in blocks of 1428 are 15 blocks, so a window of 8 takes
        // 2 ACKs; blocks of 600 are 34, so a window of 3 takes 12; in lock-step, 512-byte blocks
        // take 40.
        QCOMPARE(peer->acksSent(), (blocks + windowSize - 1) / windowSize);
    }

    // Window of 4 blocks of 8 bytes. An ACK short of the window's end sends
    // the window again from the block after it; repeated and older ACKs move
    // nothing, and the last ACK ends the put.
    void windowGoesOnAfterTheAcknowledgedBlock()
    {
        HandPeer peer;
        QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.6.62"))));
        // 83 bytes are ten full blocks and an eleventh of 3 bytes.
        const QByteArray bytes = patternBytes(8 * 10 + 3, 3);
        const QString source = writeSource(files, QStringLiteral("window.bin"), bytes);
        Tftp tftp;
        // With 30 s before a resend, each datagram seen below was drawn by an ACK and not by a
        // timer.
        tftp.setRetransmitIntervals(30000, 30000);
        tftp.setOptions(TftpOptions::asked(8, 4));
        QSignalSpy bytesSent(&tftp, &Tftp::bytesSentSig);
        PutRunner run(tftp, source, QStringLiteral("127.0.6.62"));
        QVERIFY(answerRequest(peer, ScriptedTftpPeer::oack(Options {{"blksize", "8"}, {"windowsize", "4"}})));

        // Reads one datagram for each block from first to last and compares header and data; the
        // first that differs, or a wait without an answer, gives false. mid() stops at the end of
        // the bytes, so block 11 is expected with its 3 bytes.
        const auto expectBlocks = [&](quint16 first, quint16 last) {
            for (quint16 block = first; block <= last; ++block) {
                const QByteArray datagram = peer.next();
                if (datagram != dataHeader(block) + bytes.mid((block - 1) * 8, 8))
                    return false;
            }
            return true;
        };
        QVERIFY(expectBlocks(1, 4));
        // Block 3 went missing: the device acknowledges 2.
        peer.send(ScriptedTftpPeer::ack(2));
        // The window starts at the block after the acknowledged one and is full again: 3 to 6, so
        // blocks 3 and 4 go a second time.
        QVERIFY(expectBlocks(3, 6));
        peer.send(ScriptedTftpPeer::ack(6));
        QVERIFY(expectBlocks(7, 10));
        // Repeated and older ACKs, then the one that moves: loopback keeps the
        // order, so a window drawn by the first two would come before block 9.
        peer.send(ScriptedTftpPeer::ack(6));
        peer.send(ScriptedTftpPeer::ack(5));
        peer.send(ScriptedTftpPeer::ack(8));
        // The window would reach to 12, but the file ends with block 11.
        QVERIFY(expectBlocks(9, 11));
        peer.send(ScriptedTftpPeer::ack(11));
        QVERIFY(run.waitForFinished(10000));
        QVERIFY2(run.result(), qPrintable(run.reason().text()));
        // Anything waiting here would be a block sent beyond those the ACKs called for.
        QVERIFY(!peer.transfer.hasPendingDatagrams());
        // Bytes sent twice must not count twice: the total is 83 although blocks 3, 4, 9 and 10
        // went again.
        QCOMPARE(bytesSent.last().at(0).toLongLong(), qint64(bytes.size()));
    }

    // A window that draws no ACK goes again, from the first block not
    // acknowledged, at the growing retransmission interval.
    void silenceSendsTheWindowAgain()
    {
        HandPeer peer;
        QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.6.63"))));
        // 48 bytes fill six blocks exactly, so an empty block 7 has to end the put.
        const QByteArray bytes = patternBytes(8 * 6, 4);
        const QString source = writeSource(files, QStringLiteral("silence.bin"), bytes);
        Tftp tftp;
        // Short waits let the timer fire within milliseconds, as the resends are what this test
        // looks for.
        tftp.setRetransmitIntervals(20, 40);
        tftp.setOptions(TftpOptions::asked(8, 3));
        PutRunner run(tftp, source, QStringLiteral("127.0.6.63"));
        QVERIFY(answerRequest(peer, ScriptedTftpPeer::oack(Options {{"blksize", "8"}, {"windowsize", "3"}})));

        // A datagram too short for a header, which includes the empty one of a wait that ran out,
        // gives 0xffff, a number this short put does not reach.
        const auto blockOf = [](const QByteArray &datagram) {
            return datagram.size() >= 4 ? qFromBigEndian<quint16>(datagram.constData() + 2) : quint16(0xffff);
        };
        QList<quint16> seen;
        for (int i = 0; i < 6; ++i)
            seen << blockOf(peer.next());
        // The device has acknowledged nothing, so the whole window comes twice and no block beyond
        // it.
        QCOMPARE(seen, (QList<quint16> {1, 2, 3, 1, 2, 3}));

        // Resends of 1 to 3 may still be on the way; then the window from 2
        // comes, and comes again while the device keeps silent.
        peer.send(ScriptedTftpPeer::ack(1));
        seen.clear();
        // Looks at the last six numbers alone. With 1, 2, 3 still in flight, the list 1, 2, 3, 2,
        // 3, 4, 2, 3, 4 ends the loop; the limit of 100 keeps a wrong order from running on.
        while (seen.size() < 6 || seen.mid(seen.size() - 6) != QList<quint16> {2, 3, 4, 2, 3, 4}) {
            const QByteArray datagram = peer.next();
            QVERIFY2(!datagram.isEmpty() && seen.size() < 100, "the window from block 2 did not come twice");
            seen << blockOf(datagram);
        }
        // Block 4 can come only once the ACK for 1 has moved the window, so from the first 4
        // onwards a 1 would mean that it had moved back.
        QVERIFY2(!seen.mid(seen.indexOf(4)).contains(1), "block 1 was sent after the window from 2");
        peer.send(ScriptedTftpPeer::ack(4));
        // Reads past resends of 2 to 4 and past 5 and 6 until block 7 arrives, a bare header
        // without data. A wait that runs out ends the loop too.
        QByteArray datagram;
        do
            datagram = peer.next();
        while (!datagram.isEmpty() && datagram != dataHeader(7));
        peer.send(ScriptedTftpPeer::ack(7));
        QVERIFY(run.waitForFinished(10000));
        QVERIFY2(run.result(), qPrintable(run.reason().text()));
    }

    // An OACK answers the request only: the same OACK again before any block
    // is acknowledged is the device's resend and changes nothing; any other
    // is a protocol error the device is told of (ERROR 4).
    void oackAtAnotherMoment_data()
    {
        QTest::addColumn<bool>("afterFirstAck");
        QTest::addColumn<bool>("sameOack");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the same OACK again, before any ACK") << false << true << "";
        QTest::newRow("another OACK, before any ACK")
            << false << false << "device error: OACK after the transfer began";
        // Once a block is acknowledged, even the same OACK no longer counts as a resend of the
        // answer.
        QTest::newRow("the same OACK after an ACK")
            << true << true << "device error: OACK after the transfer began";
    }
    void oackAtAnotherMoment()
    {
        QFETCH(bool, afterFirstAck);
        QFETCH(bool, sameOack);
        QFETCH(QString, reason);
        HandPeer peer;
        QVERIFY(peer.bind(QHostAddress(QStringLiteral("127.0.6.64"))));
        // Five full blocks, and so an empty sixth at the end.
        const QByteArray bytes = patternBytes(8 * 5, 5);
        const QString source = writeSource(files, QStringLiteral("again.bin"), bytes);
        Tftp tftp;
        tftp.setRetransmitIntervals(30000, 30000);
        tftp.setOptions(TftpOptions::asked(8, 2));
        const QByteArray oack = ScriptedTftpPeer::oack(Options {{"blksize", "8"}, {"windowsize", "2"}});
        PutRunner run(tftp, source, QStringLiteral("127.0.6.64"));
        QVERIFY(answerRequest(peer, oack));
        // Both blocks of the first window are read before the second OACK goes out, so that the
        // next datagram can only be a reaction to what the test sends.
        QCOMPARE(peer.next().left(4), dataHeader(1));
        QCOMPARE(peer.next().left(4), dataHeader(2));
        if (afterFirstAck) {
            peer.send(ScriptedTftpPeer::ack(2));
            QCOMPARE(peer.next().left(4), dataHeader(3));
            QCOMPARE(peer.next().left(4), dataHeader(4));
        }
        // The other OACK leaves out windowsize, so it is well formed and within what was asked; it
        // fails for being different.
        peer.send(sameOack ? oack : ScriptedTftpPeer::oack(Options {{"blksize", "8"}}));
        if (!reason.isEmpty()) {
            QVERIFY(run.waitForFinished(10000));
            QVERIFY(!run.result());
            QCOMPARE(run.reason().text(), reason);
            // Opcode 5 is ERROR, followed by code 4.
            QCOMPARE(peer.next().left(4), raw("\x00\x05\x00\x04"));
            return;
        }
        peer.send(ScriptedTftpPeer::ack(2));
        // Had the repeated OACK started the window again, block 1 would arrive here in place of 3.
        QCOMPARE(peer.next().left(4), dataHeader(3));
        QCOMPARE(peer.next().left(4), dataHeader(4));
        peer.send(ScriptedTftpPeer::ack(4));
        // Block 5 starts after four blocks of 8 bytes, at offset 32.
        QCOMPARE(peer.next(), dataHeader(5) + bytes.mid(32));
        QCOMPARE(peer.next(), dataHeader(6));
        peer.send(ScriptedTftpPeer::ack(6));
        QVERIFY(run.waitForFinished(10000));
        QVERIFY2(run.result(), qPrintable(run.reason().text()));
    }

    // Past block 65535 the next block is numbered 0, with options and
    // without. A device that does not roll over leaves the put at the wrap,
    // and the reason says so.
    void blockNumbersWrapPast65535_data()
    {
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("windowSize");
        QTest::addColumn<bool>("rollsOver");
        QTest::addColumn<QString>("reason");
        QTest::newRow("blksize 8, windowsize 64") << 8 << 64 << true << "";
        QTest::newRow("no options, 512-byte blocks") << 0 << 0 << true << "";
        // The file has 65541 blocks. The reason counts blocks from the start of the file, so it
        // says 65536 where the header carries 0.
        QTest::newRow("device that does not roll over")
            << 8 << 64 << false
            << "silent: 127.0.6.65 stopped answering at block 65536 of 65541, where the block number wraps "
               "to 0";
    }
    void blockNumbersWrapPast65535()
    {
        QFETCH(int, blockSize);
        QFETCH(int, windowSize);
        QFETCH(bool, rollsOver);
        QFETCH(QString, reason);
        const TftpOptions asked = TftpOptions::asked(blockSize, windowSize);
        const int used = asked.usedBlockSize();
        // 65540 full blocks and half a one: 524,324 bytes at 8 a block, 33,556,736 at 512. The
        // last block, the 65541st, carries the number 5.
        const qint64 size = qint64(used) * 65540 + used / 2;
        const auto peer = startPeer(QStringLiteral("127.0.6.65"));
        QVERIFY(peer);
        // Answers in kind: ACK 0 to the plain request, else an OACK that grants both sizes in
        // full. It leaves out tsize, which the client accepts.
        const QByteArray answer
            = asked.isEmpty()
                  ? ScriptedTftpPeer::ack(0)
                  : ScriptedTftpPeer::oack(Options {{"blksize", QByteArray::number(blockSize)},
                                                    {"windowsize", QByteArray::number(windowSize)}});
        peer->answerRequests({answer});
        peer->setReceiving(used, asked.usedWindowSize());
        if (!rollsOver)
            peer->stopAnsweringAt(65536);
        const QByteArray bytes = patternBytes(size, 6);
        const QString source = writeSource(files, QStringLiteral("wrap.bin"), bytes);
        Tftp tftp;
        // A device that stops answering is found out by resends that go unanswered, so that row
        // has short waits; the others have long ones, under which a put that needs resends would
        // drag on.
        tftp.setRetransmitIntervals(rollsOver ? 30000 : 20, rollsOver ? 30000 : 40);
        tftp.setOptions(asked);
        // Announces the warning the failed put logs. The test fails if it does not come, so this
        // has to stand before the run and for that row alone.
        if (!rollsOver)
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("Put to 127.0.6.65 failed: ") + reason));
        PutRunner run(tftp, source, QStringLiteral("127.0.6.65"), rollsOver ? 60 : 1);
        QVERIFY(run.waitForFinished(120000));
        QCOMPARE(run.result(), rollsOver);
        if (!rollsOver) {
            QCOMPARE(run.reason().text(), reason);
            // The device took all blocks up to 65535, in this row 524,280 bytes, and nothing from
            // the wrap on.
            QCOMPARE(peer->received(), bytes.left(used * 65535));
            return;
        }
        // Makes sure that the number 0 really came up; without it the row would prove nothing
        // about the wrap.
        QVERIFY(peer->sawRollover());
        QVERIFY(peer->isComplete());
        QVERIFY(peer->received() == bytes);
        QCOMPARE(peer->windowOverruns(), 0);
    }
};

// Runs under a QCoreApplication, whose event loop serves the client's and the device's sockets in
// turn.
QTEST_GUILESS_MAIN(TestTftpOptions)
#include "test_tftpoptions.moc"
