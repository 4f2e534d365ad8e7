/*
 * Runs Qt tests that drive TcpUpload both directly, through its static helpers for splitting a
 * package, building the header and hashing credentials, and as whole sessions against a
 * ScriptedDevice on a loopback address. A session test writes a package to a temporary directory,
 * hands its image to start(), waits until the login bytes have arrived, then plays the device's
 * replies one by one and compares the received bytes with the codes the session reported. Signal
 * spies are created before start(), because the first progress report is emitted inside that call.
 * The QTRY_ macros keep the event loop turning while they wait, and without it neither the socket
 * nor the session's ticks would advance.
 */
#include "core/package/packageimage.h"
#include "core/transfer/tcpclient.h"
#include "core/transfer/tcpupload.h"
#include "eventcodes.h"
#include "scripteddevice.h"
#include "testpackage.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Lower-case hex text, 64 characters long, that credentialDigest must give for "admin". On the
// wire four random digits follow such a digest, which makes each credential 68 bytes.
const QByteArray AdminDigest("8c6976e5b5410415bde908bd4dee15dfb167a9c873fc4bb8a81f6f2ab448a918");
// SHA-256 of the UTF-8 bytes of "pässwörd".
const QByteArray UmlautDigest("46970bef70aced8123f0d5d094717e2a5cd412041e03b26376049fe65b2834a4");

} // namespace

// Qt Test calls each private slot as a test of its own; a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. The QCOMPARE and QVERIFY macros return
// from the enclosing function on failure, so they stand in the slots themselves and not in the
// lambdas.
class TestTcpUpload final : public QObject
{
    Q_OBJECT

private slots:
    // Rows fix where the trailer starts and how the last byte is treated. The trailer runs from
    // the third "&" counted from the end; a last byte other than "&" is cut off first and read as
    // a hex digit for the chip, with 0 when it is no digit.
    void takeTrailer_data()
    {
        QTest::addColumn<QByteArray>("package");
        QTest::addColumn<int>("chip");
        QTest::addColumn<QByteArray>("trailer");
        QTest::addColumn<int>("bodyLength");

        const QByteArray body(100, 'x');
        QTest::newRow("ends in &") << body + "&A1&B2&" << 0 << QByteArray("&A1&B2&") << 100;
        QTest::newRow("tail 1") << body + "&A1&B2&1" << 1 << QByteArray("&A1&B2&") << 100;
        QTest::newRow("tail 0") << body + "&A1&B2&0" << 0 << QByteArray("&A1&B2&") << 100;
        QTest::newRow("tail B") << body + "&A1&B2&B" << 11 << QByteArray("&A1&B2&") << 100;
        QTest::newRow("tail b") << body + "&A1&B2&b" << 11 << QByteArray("&A1&B2&") << 100;
        QTest::newRow("tail not a hex digit") << body + "&A1&B2&z" << 0 << QByteArray("&A1&B2&") << 100;
        // Just one byte counts as the tail: "z" is cut off and gives chip 0, while "xy" stays
        // behind the last mark and so becomes part of the trailer.
        QTest::newRow("bytes after the last mark")
            << body + "&A1&B2&xyz" << 0 << QByteArray("&A1&B2&xy") << 100;
        QTest::newRow("empty middle field") << body + "&A1&&" << 0 << QByteArray("&A1&&") << 100;
        // With nothing between the third and the second mark no trailer is found, and the 5 bytes
        // stay in the body: 100 + 5 = 105. An empty field between the last two marks, as in the
        // row above, is accepted.
        QTest::newRow("third and second mark adjacent") << body + "&&B2&" << 0 << QByteArray() << 105;
        // Cutting the tail does not depend on finding a trailer: of 106 bytes the "1" is removed
        // and sets the chip, and 105 remain.
        QTest::newRow("tail taken even without a trailer") << body + "&&B2&1" << 1 << QByteArray() << 105;
        // 1 + 45 + 3 = 49 bytes, the longest trailer that is still recognised. One more "y" makes
        // 50, and the package then keeps all its 150 bytes.
        const QByteArray longest = "&" + QByteArray(45, 'y') + "&b&";
        QTest::newRow("trailer of 49 bytes") << body + longest << 0 << longest << 100;
        QTest::newRow("trailer of 50 bytes")
            << body + "&" + QByteArray(46, 'y') + "&b&" << 0 << QByteArray() << 150;
        // Lower limit on the whole package: 44 + 7 = 51 bytes are searched for a trailer, whereas
        // 43 + 7 = 50 bytes are left untouched although they end in the same marks.
        QTest::newRow("51 bytes") << QByteArray(44, 'x') + "&A1&B2&" << 0 << QByteArray("&A1&B2&") << 44;
        QTest::newRow("50 bytes") << QByteArray(43, 'x') + "&A1&B2&" << 0 << QByteArray() << 50;
    }
    void takeTrailer()
    {
        QFETCH(QByteArray, package);
        QFETCH(int, chip);
        QFETCH(QByteArray, trailer);
        QFETCH(int, bodyLength);

        // Start values that no row expects, so a chip of 7 left standing shows that takeTrailer
        // did not write its output. The position is compared only when a trailer was found.
        int position = -1;
        int chipType = 7;
        QCOMPARE(TcpUpload::takeTrailer(package, position, chipType), trailer);
        QCOMPARE(chipType, chip);
        // takeTrailer shortens the package in place, so its size afterwards is the body length,
        // and a trailer that was found must have begun exactly there.
        QCOMPARE(package.size(), bodyLength);
        if (!trailer.isEmpty())
            QCOMPARE(position, bodyLength);
    }

    // The header is the body length in decimal followed directly by the trailer, without a
    // separator: 6 digits + 7 bytes = 13.
    void header()
    {
        const QByteArray header = TcpUpload::headerMessage(700000, "&A1&B2&");
        QCOMPARE(header, QByteArray("700000&A1&B2&"));
        QCOMPARE(header.size(), 13);
        // The explicit length 8 is needed to get the NUL into the array, since the constructor
        // without a length would stop there. The message ends before the NUL, leaving "3000&A".
        QCOMPARE(TcpUpload::headerMessage(3000, QByteArray("&A\0B&C2&", 8)), QByteArray("3000&A"));
    }

    void credentials()
    {
        QCOMPARE(TcpUpload::credentialDigest(QStringLiteral("admin")).toLatin1(), AdminDigest);
        QCOMPARE(TcpUpload::credentialDigest(QStringLiteral("pässwörd")).toLatin1(), UmlautDigest);
        const QRegularExpression fourDigits(QStringLiteral("^[0-9]{4}$"));
        QSet<QString> seen;
        for (int i = 0; i < 200000; ++i) {
            const QString suffix = TcpUpload::randomSuffix();
            QVERIFY2(fourDigits.match(suffix).hasMatch(), qPrintable(suffix));
            seen.insert(suffix);
        }
        // After 200000 draws a value of the 9999 is missing with a chance of about
        // 2 in a billion; "9999" is never drawn.
        QVERIFY(!seen.contains(QStringLiteral("9999")));
        // The two ends of the range: "0000" shows that small numbers are padded to four digits,
        // "9998" that the largest permitted value is really reached.
        QVERIFY(seen.contains(QStringLiteral("0000")));
        QVERIFY(seen.contains(QStringLiteral("9998")));
    }

    // What goes over the wire: header, the two 68-byte credentials, then one
    // block for every reply once three replies have been accepted.
    void wireLayout()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const TestPackage package = TestPackage::write(dir.path(), 700000);
        const QString address = QStringLiteral("127.0.5.20");
        ScriptedDevice device(address);
        QVERIFY(device.isListening());

        TcpUpload upload;
        QSignalSpy codes(&upload, &TcpUpload::connectSig);
        QSignalSpy progress(&upload, &TcpUpload::progressSig);
        // The socket is a child object of the connection and exists before start(), so the spy can
        // count its writes from the first byte on.
        auto *socket = upload.connection()->findChild<QTcpSocket *>();
        QSignalSpy writes(socket, &QTcpSocket::bytesWritten);
        upload.start(address, PackageImage::take(package.path), QStringLiteral("admin"),
                     QStringLiteral("pässwörd"));
        // No event loop has run since start(), so this first report, 0 percent with "OK", must
        // have been emitted synchronously.
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.at(0).at(0).toFloat(), 0.0f);
        QCOMPARE(progress.at(0).at(1).toString(), QStringLiteral("OK"));

        // 13 header bytes plus two credentials of 64 + 4 bytes make 149, the offset at which the
        // body begins in all later checks of this test.
        QTRY_COMPARE(device.received().size(), 13 + 68 + 68);
        QCOMPARE(codesOf(codes), QList<int> {TcpUpload::Connected});
        const QByteArray received = device.received();
        QCOMPARE(received.left(13), QByteArray("700000&A1&B2&"));
        // The suffix is random, so only its form can be checked, while the 64 digest characters
        // before it are compared exactly.
        const QRegularExpression suffix(QStringLiteral("^[0-9]{4}$"));
        QCOMPARE(received.mid(13, 64), AdminDigest);
        QVERIFY(suffix.match(QString::fromLatin1(received.mid(13 + 64, 4))).hasMatch());
        QCOMPARE(received.mid(13 + 68, 64), UmlautDigest);
        QVERIFY(suffix.match(QString::fromLatin1(received.mid(13 + 68 + 64, 4))).hasMatch());
        // Each message leaves whole and on its own tick.
        QCOMPARE(writes.count(), 3);
        // The sizes prove the order and that messages are neither merged nor split: header first,
        // then user name, then password.
        QCOMPARE(writes.at(0).at(0).toLongLong(), 13);
        QCOMPARE(writes.at(1).at(0).toLongLong(), 68);
        QCOMPARE(writes.at(2).at(0).toLongLong(), 68);

        QSignalSpy reads(socket, &QTcpSocket::readyRead);
        // Waiting for each read before sending the next reply keeps the replies from merging into
        // one. After two of the three handshake replies the device must still hold only the 149
        // login bytes.
        for (int i = 1; i <= 2; ++i) {
            device.reply("OK");
            QTRY_COMPARE(reads.count(), i);
        }
        QCOMPARE(device.received().size(), 149);
        device.reply("OK");
        QTRY_COMPARE(device.received().size(), 149 + 1024);
        QCOMPARE(device.received().mid(149), package.body.left(1024));
        // Progress counts body bytes only, without the login: 1024 of 700000 is about 0.146
        // percent.
        QCOMPARE(progress.last().at(0).toFloat(), 1024.0f / 700000.0f * 100.0f);

        // Once the handshake is over a reply need not say "OK" to release a block; this text
        // brings bytes 1024 to 2047 of the body.
        device.reply("next please");
        QTRY_COMPARE(device.received().size(), 149 + 2048);
        QCOMPARE(device.received().mid(149 + 1024), package.body.mid(1024, 1024));

        // Here ERR stands in the middle of the text and still ends the session with Failed, unlike
        // the free text above, which released a block.
        device.reply("disk ERR 3");
        QTRY_COMPARE(codesOf(codes), (QList<int> {TcpUpload::Connected, TcpUpload::Failed}));
        QVERIFY(!upload.isInProgress());
        device.reply("OK");
        QTRY_COMPARE(reads.count(), 5);
        QCOMPARE(device.received().size(), 149 + 2048);
    }

    void finishReadWithABlocksReply_data()
    {
        QTest::addColumn<QByteArrayList>("afterTheLastBlock"); // replies, the first-block reply before
        QTest::addColumn<int>("code");
        QTest::newRow("FINISH on its own") << QByteArrayList {"OK", "FINISH"} << int(TcpUpload::Finished);
        // Read late, the last block's reply and the FINISH after the flash are one read.
        QTest::newRow("read with the last block's reply")
            << QByteArrayList {"OKFINISH"} << int(TcpUpload::Finished);
    }

    // A device's FINISH counts wherever it stands in a read, once the whole body has left.
    void finishReadWithABlocksReply()
    {
        QFETCH(QByteArrayList, afterTheLastBlock);
        QFETCH(int, code);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // 1500 bytes make one full block of 1024 and a short last one of 476, so the body has left
        // after two blocks.
        const TestPackage package = TestPackage::write(dir.path(), 1500);
        const QString address = QStringLiteral("127.0.5.21");
        ScriptedDevice device(address);
        QVERIFY(device.isListening());
        TcpUpload upload;
        QSignalSpy codes(&upload, &TcpUpload::connectSig);
        auto *socket = upload.connection()->findChild<QTcpSocket *>();
        upload.start(address, PackageImage::take(package.path), QStringLiteral("admin"),
                     QStringLiteral("pw"));
        QTRY_COMPARE(device.received().size(), 11 + 68 + 68); // header, two credentials
        QSignalSpy reads(socket, &QTcpSocket::readyRead);
        // The third accepted reply completes the handshake and releases the first block; the "OK"
        // sent after it releases the remaining 476 bytes.
        for (int i = 1; i <= 3; ++i) {
            device.reply("OK");
            QTRY_COMPARE(reads.count(), i);
        }
        QTRY_COMPARE(device.received().size(), 147 + 1024);
        device.reply("OK");
        QTRY_COMPARE(device.received().size(), 147 + 1500);
        for (const QByteArray &reply : qAsConst(afterTheLastBlock)) {
            // The count is taken before each reply, so the wait needs a new read. This keeps "OK"
            // and "FINISH" in separate reads in the first row; the second row sends them joined on
            // purpose.
            const int before = reads.count();
            device.reply(reply);
            QTRY_COMPARE(reads.count(), before + 1);
        }
        QTRY_COMPARE(codesOf(codes), (QList<int> {TcpUpload::Connected, code}));
    }

    // Before the body has left, a FINISH read with a block's reply is no success.
    void finishWithABlocksReplyBeforeTheEnd()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const TestPackage package = TestPackage::write(dir.path(), 3000);
        const QString address = QStringLiteral("127.0.5.22");
        ScriptedDevice device(address);
        QVERIFY(device.isListening());
        TcpUpload upload;
        QSignalSpy codes(&upload, &TcpUpload::connectSig);
        upload.start(address, PackageImage::take(package.path), QStringLiteral("admin"),
                     QStringLiteral("pw"));
        QTRY_COMPARE(device.received().size(), 11 + 68 + 68); // header, two credentials
        // Three handshake replies in a single write count as three, so the first block leaves just
        // as it does after separate replies.
        device.reply("OKOKOK");
        QTRY_COMPARE(device.received().size(), 147 + 1024);
        device.reply("OKFINISH");
        QTRY_COMPARE(codesOf(codes), (QList<int> {TcpUpload::Connected, TcpUpload::Failed}));
        // The reason gives the body bytes sent so far, 1024, against the full body length. The
        // login bytes are not counted.
        QVERIFY(upload.failureReason().text().startsWith(
            QStringLiteral("incomplete: FINISH after 1024 of 3000")));
        // The "OK" in front of FINISH must not release the second block either, so the total stays
        // at 147 + 1024.
        QCOMPARE(device.received().size(), 147 + 1024);
    }

    // Sessions side by side judge each handshake against their own package's
    // chip, whichever header left last: the chip-0 and chip-1 devices get
    // their first block, the chip-0 device sent a chip-1 package gets none.
    void sessionsSideBySideKeepTheirOwnChip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // One session of the test: the package it sends, what its device answers, and whether that
        // answer fits the package's chip. In this table chip 0 goes with "OK" and chip 1 with
        // "OKHC".
        struct Side
        {
            // Four digits in each row, so every header is 4 + 7 = 11 bytes long and one expected
            // login size, 147, serves all sessions.
            int bodyLength;
            char tail;
            QByteArray reply;
            bool matches;
            // start() is given an address but no port, so the devices are told apart by their
            // address alone.
            QString address;
        };
        const QList<Side> sides {
            {3000, '0', "OK", true, QStringLiteral("127.0.5.30")},
            {4000, '1', "OKHC", true, QStringLiteral("127.0.5.31")},
            {5000, '1', "OK", false, QStringLiteral("127.0.5.32")},
        };
        // Held by pointer because QObjects can be neither copied nor moved when a vector grows.
        // Locals are destroyed in reverse order, so the spies go first, then the sessions, then
        // the devices they are connected to.
        std::vector<std::unique_ptr<ScriptedDevice>> devices;
        std::vector<std::unique_ptr<TcpUpload>> uploads;
        std::vector<std::unique_ptr<QSignalSpy>> codes;
        for (const Side &side : sides) {
            const TestPackage package = TestPackage::write(dir.path(), side.bodyLength, "&A1&B2&", side.tail);
            devices.push_back(std::make_unique<ScriptedDevice>(side.address));
            QVERIFY(devices.back()->isListening());
            uploads.push_back(std::make_unique<TcpUpload>());
            codes.push_back(std::make_unique<QSignalSpy>(uploads.back().get(), &TcpUpload::connectSig));
            uploads.back()->start(side.address, PackageImage::take(package.path), QStringLiteral("u"),
                                  QStringLiteral("p"));
        }
        // Every header has been read before the first reply is judged.
        for (const auto &device : devices)
            QTRY_COMPARE(device->received().size(), 11 + 68 + 68);
        // Replies go round by round to all devices, so the handshakes overlap. If the chip were
        // shared, the last header, chip 1, would count for all, and the first session would reject
        // its correct "OK".
        for (int i = 0; i < TcpClient::HandshakeReplies; ++i) {
            for (size_t k = 0; k < devices.size(); ++k)
                devices[k]->reply(sides[int(k)].reply);
        }
        for (size_t k = 0; k < devices.size(); ++k) {
            const Side &side = sides[int(k)];
            if (side.matches) {
                QTRY_COMPARE(devices[k]->received().size(), 147 + TcpUpload::BlockSize);
                QCOMPARE(codesOf(*codes[k]), QList<int> {TcpUpload::Connected});
            } else {
                // The connection itself succeeded, so Connected comes first and ChipMismatch
                // follows. The device has the login and not a single body byte.
                QTRY_COMPARE(codesOf(*codes[k]),
                             (QList<int> {TcpUpload::Connected, TcpUpload::ChipMismatch}));
                QCOMPARE(uploads[k]->failureReason().category(), OutcomeReason::Category::ChipMismatch);
                QCOMPARE(devices[k]->received().size(), 147);
            }
        }
    }

    void headerStopsAtNul()
    {
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 3000, QByteArray("&A\0B&C2&", 8), '1');
        const QString address = QStringLiteral("127.0.5.21");
        ScriptedDevice device(address);
        TcpUpload upload;
        upload.start(address, PackageImage::take(package.path), QStringLiteral("u"), QStringLiteral("p"));
        // Four digits and "&A" make 6 bytes; what follows the NUL in the trailer is not sent, and
        // the credentials come directly after.
        QTRY_COMPARE(device.received().size(), 6 + 68 + 68);
        QCOMPARE(device.received().left(6), QByteArray("3000&A"));
        // The chip comes from the package's last byte, not from the header text, so cutting the
        // header at the NUL does not affect it.
        QCOMPARE(upload.connection()->chipType(), 1);
    }

    void unreadablePackageSendsNothing()
    {
        QTemporaryDir dir;
        const QString address = QStringLiteral("127.0.5.22");
        ScriptedDevice device(address);
        TcpUpload upload;
        QSignalSpy codes(&upload, &TcpUpload::connectSig);
        upload.start(address, PackageImage::take(dir.filePath(QStringLiteral("missing.bin"))),
                     QStringLiteral("u"), QStringLiteral("p"));
        QTRY_COMPARE(codesOf(codes), QList<int> {TcpUpload::Connected});
        // The client can report Connected before the device has accepted the connection, so the
        // device's side is awaited separately before the time without data is measured.
        QTRY_VERIFY(device.isPeerConnected());
        // Ten ticks: anything queued would have left by now.
        QTest::qWait(10 * TcpClient::TickMs);
        QVERIFY(device.received().isEmpty());
    }

    // A session that ends before its header left knows no body length: its
    // reason says so, never "after 0 of 0 bytes".
    void silentBeforeTheHeader()
    {
        QTemporaryDir dir;
        const QString address = QStringLiteral("127.0.5.27");
        ScriptedDevice device(address);
        TcpUpload upload;
        // Set before start() and short, so the test ends quickly; the same number reappears in the
        // expected reason text.
        upload.setSilenceLimit(200);
        QSignalSpy codes(&upload, &TcpUpload::connectSig);
        // Without a package no header leaves once the connection is open.
        upload.start(address, PackageImage::take(dir.filePath(QStringLiteral("missing.bin"))),
                     QStringLiteral("u"), QStringLiteral("p"));
        QTRY_COMPARE(codesOf(codes), (QList<int> {TcpUpload::Connected, TcpUpload::Failed}));
        QCOMPARE(upload.failureReason().text(),
                 QStringLiteral("silent: no reply for 200 ms, before the header was sent"));
        QVERIFY(device.received().isEmpty());
    }

    void stopClosesAndSilencesTheSession()
    {
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 5000);
        const QString address = QStringLiteral("127.0.5.23");
        ScriptedDevice device(address);
        TcpUpload upload;
        QSignalSpy codes(&upload, &TcpUpload::connectSig);
        upload.start(address, PackageImage::take(package.path), QStringLiteral("u"), QStringLiteral("p"));
        // Waits for the complete login, 11 + 2 * 68 bytes, so that the stop meets a session
        // waiting for its first reply, with nothing left to send.
        QTRY_COMPARE(device.received().size(), 11 + 136);
        upload.stop();
        QTRY_VERIFY(!device.isPeerConnected());
        QVERIFY(!upload.connection()->isConnected());
        // The closing is the session's own doing: no failure is passed on.
        QCOMPARE(codesOf(codes), QList<int> {TcpUpload::Connected});
    }

    // A stop at any moment ends everything: no connection is opened or
    // completed afterwards, nothing queued leaves and nothing is reported.
    void stopEndsEverything_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addColumn<QString>("address");
        QTest::newRow("before the connection is opened") << "before opening"
                                                         << "127.0.5.24";
        QTest::newRow("while the connection is being opened") << "while opening"
                                                              << "127.0.5.25";
        QTest::newRow("with the login queued") << "login queued"
                                               << "127.0.5.26";
    }
    void stopEndsEverything()
    {
        QFETCH(QString, moment);
        QFETCH(QString, address);
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 5000);
#ifdef Q_OS_WIN
        if (moment == QLatin1String("while opening"))
            QSKIP("a loopback connection is open here before a queued call runs: no stop lands while it opens");
#endif
        ScriptedDevice device(address);
        TcpUpload upload;
        QSignalSpy codes(&upload, &TcpUpload::connectSig);
        auto *socket = upload.connection()->findChild<QTcpSocket *>();
        // Holds the socket state at the instant of the stop. It starts as Unconnected, so the
        // comparisons at the end also fail if the stop never ran in the two later moments.
        QAbstractSocket::SocketState stateAtStop = QAbstractSocket::UnconnectedState;
        auto stopNow = [&] {
            stateAtStop = socket->state();
            upload.stop();
        };
        if (moment == QLatin1String("while opening")) {
            // Queued: the socket is in the middle of connectToHost when it says so.
            connect(
                socket, &QAbstractSocket::stateChanged, this,
                [&](QAbstractSocket::SocketState state) {
                    if (state == QAbstractSocket::ConnectingState)
                        stopNow();
                },
                Qt::QueuedConnection);
        } else if (moment == QLatin1String("login queued")) {
            // Sender and receiver live in the same thread, so this runs directly inside the
            // emission of Connected. stop() is thus called from within the session's own signal,
            // before a tick can send the login.
            connect(&upload, &TcpUpload::connectSig, this, [&](int code) {
                if (code == TcpUpload::Connected)
                    stopNow();
            });
        }
        upload.start(address, PackageImage::take(package.path), QStringLiteral("u"), QStringLiteral("p"));
        if (moment == QLatin1String("before opening")) {
            // Called right after start() returned and before the event loop has run, while the
            // opening of the connection is still pending.
            stopNow();
            QCOMPARE(device.connectionCount(), 0);
        } else {
            QTRY_VERIFY(!upload.isInProgress());
        }
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        // Nothing may be left that could act later: no running tick, no silence watch that could
        // still report a failure, and no message in the queue.
        QVERIFY(!upload.connection()->isTicking());
        QVERIFY(!upload.isWatchingSilence());
        QCOMPARE(upload.connection()->queuedMessages(), 0);
        // Whatever reached the device has ended, and none of the login with it.
        QTRY_VERIFY(!device.isPeerConnected());
        QCOMPARE(device.received(), QByteArray());
        if (moment == QLatin1String("while opening")) {
            // Confirms that the stop really landed while the socket was connecting; otherwise the
            // row would pass without testing its moment. Connected must not be reported
            // afterwards, so the list of codes is empty.
            QCOMPARE(stateAtStop, QAbstractSocket::ConnectingState);
            QCOMPARE(codesOf(codes), QList<int>());
        } else if (moment == QLatin1String("login queued")) {
            QCOMPARE(stateAtStop, QAbstractSocket::ConnectedState);
        }
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop for sockets and timers
// without needing a display.
QTEST_GUILESS_MAIN(TestTcpUpload)
#include "test_tcpupload.moc"
