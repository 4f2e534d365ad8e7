/*
 * Drives one TcpClient against a ScriptedDevice that lives on the same thread, so both sides move
 * only while a QTRY macro spins the event loop. The tests watch the codes sent through connectSig,
 * the bytes the device recorded, and the client's own counters, queue and tick. Checks made
 * without a QTRY are deliberate: they pin down what a call must have done by the time it returns.
 */
#include "core/transfer/tcpclient.h"
#include "eventcodes.h"
#include "scripteddevice.h"

#include <QTcpSocket>
#include <QtTest>

class TestTcpClient final : public QObject
{
    Q_OBJECT

private slots:
    void handshake_data()
    {
        QTest::addColumn<int>("chip");
        QTest::addColumn<QByteArrayList>("replies");
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<int>("accepted");

        const QByteArray ok("OK");
        const QByteArray okhc("OKHC");
        // The first two accepted replies emit nothing; the third completes the handshake and emits
        // a single 1.
        QTest::newRow("OK three times, chip 0") << 0 << QByteArrayList {ok, ok, ok} << QList<int> {1} << 3;
        // Replies four and five each add another 1 whatever they say, and the accepted count stays
        // at 3.
        QTest::newRow("every reply after the handshake is passed up")
            << 0 << QByteArrayList {ok, ok, ok, "whatever", ok} << QList<int> {1, 1, 1} << 3;
        QTest::newRow("OKHC three times, chip 1")
            << 1 << QByteArrayList {okhc, okhc, okhc} << QList<int> {1} << 3;
        QTest::newRow("OKHC to a chip 0 package") << 0 << QByteArrayList {okhc} << QList<int> {8} << 0;
        // The refused OK emits 8 and is not counted, yet it does not end the handshake: the three
        // OKHC after it still complete it with 1.
        QTest::newRow("OK to a chip 1 package, then OKHC")
            << 1 << QByteArrayList {ok, okhc, okhc, okhc} << QList<int> {8, 1} << 3;
        QTest::newRow("a mismatch is judged again")
            << 0 << QByteArrayList {okhc, okhc} << QList<int> {8, 8} << 0;
        QTest::newRow("chip 11 accepts no device")
            << 11 << QByteArrayList {ok, okhc} << QList<int> {8, 8} << 0;
        QTest::newRow("chip 2 accepts no device") << 2 << QByteArrayList {ok} << QList<int> {8} << 0;
        // The first OK counts. The ERR is found in the middle of the second text and gives 6, so
        // the count stays at 1.
        QTest::newRow("ERR inside a longer text in the handshake")
            << 0 << QByteArrayList {ok, "login ERR 17"} << QList<int> {6} << 1;
        // Once three replies are accepted the client no longer looks for ERR: the third OK gives
        // the first 1, and this text the second.
        QTest::newRow("ERR inside a longer text after the handshake")
            << 0 << QByteArrayList {ok, ok, ok, "login ERR 17"} << QList<int> {1, 1} << 3;
        QTest::newRow("lower-case ok is an unexpected reply")
            << 0 << QByteArrayList {"ok"} << QList<int> {TcpClient::UnexpectedReply} << 0;
        QTest::newRow("an unexpected reply after an accepted one")
            << 0 << QByteArrayList {ok, "OK\r\n"} << QList<int> {TcpClient::UnexpectedReply} << 1;
        // Padding read apart from its reply is no reply of its own.
        QTest::newRow("NUL padding read on its own is nothing")
            << 0 << QByteArrayList {ok, QByteArray("\0\0\0", 3), ok, ok} << QList<int> {1} << 3;
        // The explicit length keeps the bytes behind the NUL, where a plain literal would end.
        // Here 8 bytes are OK, the NUL, two garbage bytes and "jun"; only the part before the NUL
        // decides.
        QTest::newRow("OK, NUL and garbage counts as OK")
            << 0 << QByteArrayList {QByteArray("OK\0\xff\x01junk", 8), ok, QByteArray("OK\0", 3)}
            << QList<int> {1} << 3;
        // Read late, replies written apart meet in one read; each whole one counts.
        QTest::newRow("two replies read together")
            << 0 << QByteArrayList {"OKOK", ok, ok} << QList<int> {1, 1} << 3;
        // Codes follow reads, not replies: three OKHC in one read raise the count from 0 to 3 and
        // still emit one 1.
        QTest::newRow("three replies read together, chip 1")
            << 1 << QByteArrayList {"OKHCOKHCOKHC"} << QList<int> {1} << 3;
        QTest::newRow("replies of another chip read together are a mismatch")
            << 1 << QByteArrayList {"OKOK"} << QList<int> {TcpClient::ChipMismatch} << 0;
        QTest::newRow("chip 11 takes no repeated OKHC either")
            << 11 << QByteArrayList {"OKHCOKHC"} << QList<int> {TcpClient::ChipMismatch} << 0;
        // The read must divide into whole replies. Five bytes do not, so not even the two complete
        // OK in front are counted.
        QTest::newRow("a reply and a half is an unexpected reply")
            << 0 << QByteArrayList {"OKOKO"} << QList<int> {TcpClient::UnexpectedReply} << 0;
    }
    void handshake()
    {
        QFETCH(int, chip);
        QFETCH(QByteArrayList, replies);
        QFETCH(QList<int>, codes);
        QFETCH(int, accepted);

        const QString address = QStringLiteral("127.0.5.1");
        ScriptedDevice device(address);
        QVERIFY(device.isListening());
        TcpClient client;
        client.setChipType(chip);
        QSignalSpy spy(&client, &TcpClient::connectSig);
        client.setHost(address);
        // Connected is awaited on its own and then cleared from the spy, so the codes compared at
        // the end come from the replies alone.
        QTRY_COMPARE(codesOf(spy), QList<int> {TcpClient::Connected});
        QTRY_VERIFY(device.isPeerConnected());
        spy.clear();

        // One reply at a time, each read before the next is written: that is the
        // only way replies stay apart on a stream without framing.
        auto *socket = client.findChild<QTcpSocket *>();
        QVERIFY(socket);
        QSignalSpy reads(socket, &QTcpSocket::readyRead);
        for (const QByteArray &reply : qAsConst(replies)) {
            const int before = reads.count();
            device.reply(reply);
            // Exactly one more read for each reply shows that it was neither split nor joined with
            // another, which the expected codes depend on.
            QTRY_COMPARE(reads.count(), before + 1);
            QByteArray last;
            // takeReply() gives back the read as it came, with its NUL padding and full length,
            // even where only a part of it was judged.
            QCOMPARE(client.takeReply(last), reply.size());
            QCOMPARE(last, reply);
        }
        QCOMPARE(codesOf(spy), codes);
        QCOMPARE(client.acceptedReplies(), accepted);
        // A mismatch, an ERR or an unexpected reply is only reported; in none of the rows does the
        // client close the connection by itself.
        QVERIFY(client.isConnected());
    }

    void sendsQueuedMessagesInOrderAndDropsStaleOnes()
    {
        const QString address = QStringLiteral("127.0.5.10");
        ScriptedDevice device(address);
        TcpClient client;
        QSignalSpy spy(&client, &TcpClient::connectSig);
        // Nothing is connected yet, so the message is refused. It must not be sent after the
        // connection opens either: the device may see only the three messages queued below.
        QVERIFY(!client.enqueue(QByteArrayLiteral("stale")));
        client.setHost(address);
        QTRY_VERIFY(client.isConnected());
        QVERIFY(client.enqueue(QByteArrayLiteral("one|")));
        QVERIFY(client.enqueue("two|", 4));
        QVERIFY(client.enqueue(QByteArrayLiteral("three")));
        QTRY_COMPARE(device.received(), QByteArrayLiteral("one|two|three"));
        QCOMPARE(codesOf(spy), QList<int> {TcpClient::Connected});
    }

    void sameHostWhileConnectedKeepsTheConnection()
    {
        const QString address = QStringLiteral("127.0.5.11");
        ScriptedDevice device(address);
        TcpClient client;
        client.setHost(address);
        QTRY_VERIFY(client.isConnected());
        // The client can be connected before the device has accepted, since the kernel completes
        // the connection first. Without this wait the peer and connection checks could run too
        // early.
        QTRY_VERIFY(device.isPeerConnected());
        client.setHost(address);
        // Had the client reconnected, this would reach a second connection.
        client.enqueue(QByteArrayLiteral("still here"));
        QTRY_COMPARE(device.received(), QByteArrayLiteral("still here"));
        QCOMPARE(device.connectionCount(), 1);
        QVERIFY(device.isPeerConnected());
    }

    void requestCloseClosesUntilTheNextHost()
    {
        const QString address = QStringLiteral("127.0.5.12");
        ScriptedDevice device(address);
        TcpClient client;
        QSignalSpy spy(&client, &TcpClient::connectSig);
        client.setHost(address);
        QTRY_VERIFY(client.isConnected());
        QTRY_VERIFY(device.isPeerConnected());

        client.requestClose();
        // The request returns before the connection is gone, because the tick carries the close
        // out; hence a wait here and plain checks after it.
        QTRY_VERIFY(!device.isPeerConnected());
        QVERIFY(!client.isConnected());
        QVERIFY(!client.enqueue(QByteArrayLiteral("late")));
        QVERIFY(codesOf(spy).contains(TcpClient::Disconnected));

        client.setHost(address);
        QTRY_VERIFY(client.isConnected());
        // A new connection empties the device's record, so receiving exactly "again" below also
        // shows that "late" was not kept for the next connection.
        QTRY_COMPARE(device.connectionCount(), 2);
        client.enqueue(QByteArrayLiteral("again"));
        QTRY_COMPARE(device.received(), QByteArrayLiteral("again"));
        QVERIFY(device.isPeerConnected());
    }

    void deviceClosingIsReported()
    {
        const QString address = QStringLiteral("127.0.5.13");
        auto *device = new ScriptedDevice(address);
        TcpClient client;
        QSignalSpy spy(&client, &TcpClient::connectSig);
        client.setHost(address);
        QTRY_VERIFY(client.isConnected());
        QTRY_VERIFY(device->isPeerConnected());
        // The accepted socket is a child of the device's server, so deleting the device closes it
        // and the client sees the remote end go.
        delete device;
        QTRY_VERIFY(codesOf(spy).contains(TcpClient::Disconnected));
        QVERIFY(!client.isConnected());
    }

    // An idle client must not wake the process: the tick runs only while a
    // connection is to be opened, a message waits or a close is due.
    void tickRunsOnlyWhileThereIsWork()
    {
        const QString address = QStringLiteral("127.0.5.15");
        ScriptedDevice device(address);
        TcpClient client;
        QVERIFY(!client.isTicking());
        client.setHost(address);
        QVERIFY(client.isTicking());
        QTRY_VERIFY(client.isConnected());
        QTRY_VERIFY(!client.isTicking());

        client.enqueue(QByteArrayLiteral("one|"));
        client.enqueue(QByteArrayLiteral("two"));
        // No event loop has run since enqueue(), so the call itself must have started the tick.
        QVERIFY(client.isTicking());
        QTRY_COMPARE(device.received(), QByteArrayLiteral("one|two"));
        QTRY_VERIFY(!client.isTicking());

        client.requestClose();
        QVERIFY(client.isTicking());
        QTRY_VERIFY(!device.isPeerConnected());
        QTRY_VERIFY(!client.isTicking());
        // A message refused after the close must not start the tick again, or a closed client
        // would keep waking the process.
        QVERIFY(!client.enqueue(QByteArrayLiteral("stale")));
        QVERIFY(!client.isTicking());
    }

    // A device that takes nothing: once the kernel's buffers are full the
    // client keeps the rest queued instead of waiting for the device.
    void deviceThatNeverReadsHoldsNothingUp()
    {
        const QString address = QStringLiteral("127.0.5.16");
        ScriptedDevice device(address);
        device.neverRead();
        TcpClient client;
        client.setHost(address);
        QTRY_VERIFY(client.isConnected());
        auto *socket = client.findChild<QTcpSocket *>();
        QVERIFY(socket);
        const QByteArray message(64 * 1024, 'x');
        // 512 messages of 64 KiB make 32 MiB, meant to be more than the kernel's buffers take, so
        // that part of it has to stay on this side.
        const int count = 512;
        for (int i = 0; i < count; ++i)
            client.enqueue(message);
        QTRY_VERIFY_WITH_TIMEOUT(socket->bytesToWrite() > 0, 30000);
        // Ticks keep coming (this wait is made of them) and hand on nothing.
        const int queued = client.queuedMessages();
        QVERIFY(queued > 0);
        QTRY_VERIFY(client.isTicking());
        // At most one message, 65536 bytes, may sit in the socket's own buffer. The rest stays in
        // the client's queue, where cancel() can drop it.
        QVERIFY(socket->bytesToWrite() <= message.size());
        QCOMPARE(client.queuedMessages(), queued);
        // cancel() does not wait for the tick: queue, tick and socket are checked at once, with no
        // event loop in between.
        client.cancel();
        QCOMPARE(client.queuedMessages(), 0);
        QVERIFY(!client.isTicking());
        QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    }

    // Megabytes of garbage: what is kept of a read stays bounded.
    void floodKeepsOnlyTheStartOfARead()
    {
        const QString address = QStringLiteral("127.0.5.17");
        ScriptedDevice device(address);
        TcpClient client;
        client.setHost(address);
        QTRY_VERIFY(client.isConnected());
        QTRY_VERIFY(device.isPeerConnected());
        auto *socket = client.findChild<QTcpSocket *>();
        int largest = 0;
        // The 16 MiB arrive over many reads. Taking the reply at each one and keeping the largest
        // size shows the most that was ever held.
        connect(socket, &QTcpSocket::readyRead, this, [&client, &largest] {
            QByteArray kept;
            largest = qMax(largest, client.takeReply(kept));
        });
        device.reply(QByteArray(16 * 1024 * 1024, 'g'));
        // Reaching the limit shows that the flood did fill what is kept; the equality below shows
        // that no read went past it.
        QTRY_VERIFY_WITH_TIMEOUT(largest >= TcpClient::MaxReplyBytes, 30000);
        QCOMPARE(largest, TcpClient::MaxReplyBytes);
        QCOMPARE(client.acceptedReplies(), 0);
    }

    void replyForLog_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("logged");
        QTest::newRow("plain") << QByteArray("OK") << QStringLiteral("\"OK\"");
        // Bytes outside printable text become \x and two lower-case hex digits. The length 5 takes
        // in the NUL, the line feed and 0xff after OK.
        QTest::newRow("NUL padding and control bytes")
            << QByteArray("OK\0\n\xff", 5) << QStringLiteral("\"OK\\x00\\x0a\\xff\"");
        // The quote and the backslash are escaped the same way, so a quote in the log can only be
        // the end of the reply.
        QTest::newRow("quote and backslash") << QByteArray("a\"b\\") << QStringLiteral("\"a\\x22b\\x5c\"");
        // 300 bytes are cut to the first 64, and the full length is added in brackets. Replies
        // that are not cut carry no length.
        QTest::newRow("cut at 64 bytes")
            << QByteArray(300, 'g')
            << QStringLiteral("\"%1\" (300 bytes)").arg(QString(64, QLatin1Char('g')));
        QTest::newRow("empty") << QByteArray() << QStringLiteral("\"\"");
    }
    void replyForLog()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, logged);
        QCOMPARE(TcpClient::replyForLog(reply), logged);
    }

    void refusedConnectionIsAFailure_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("nobody listening") << QStringLiteral("127.0.5.14");
        // 256 is above the highest octet, 255, so this is no address at all, yet it must end in
        // the same single code as a port where nobody listens.
        QTest::newRow("not an address") << QStringLiteral("127.0.5.256");
    }
    void refusedConnectionIsAFailure()
    {
        QFETCH(QString, address);
        TcpClient client;
        QSignalSpy spy(&client, &TcpClient::connectSig);
        client.setHost(address);
        QTRY_COMPARE(codesOf(spy), QList<int> {TcpClient::SocketFailed});
        QVERIFY(!client.isConnected());
        QVERIFY(!client.enqueue(QByteArrayLiteral("nothing")));
    }
};

QTEST_GUILESS_MAIN(TestTcpClient)
#include "test_tcpclient.moc"
