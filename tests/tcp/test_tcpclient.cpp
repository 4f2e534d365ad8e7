#include "scripteddevice.h"
#include "transfer/tcpclient.h"

#include <QTcpSocket>
#include <QtTest>

namespace {

QList<int> codesOf(const QSignalSpy &spy)
{
    QList<int> codes;
    for (const QList<QVariant> &call : spy)
        codes.append(call.at(0).toInt());
    return codes;
}

} // namespace

class TestTcpClient final : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { TcpClient::setChipType(0); }

    void handshake_data()
    {
        QTest::addColumn<int>("chip");
        QTest::addColumn<QByteArrayList>("replies");
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<int>("accepted");

        const QByteArray ok("OK");
        const QByteArray okhc("OKHC");
        QTest::newRow("OK three times, chip 0") << 0 << QByteArrayList {ok, ok, ok} << QList<int> {1} << 3;
        QTest::newRow("every reply after the handshake is passed up")
            << 0 << QByteArrayList {ok, ok, ok, "whatever", ok} << QList<int> {1, 1, 1} << 3;
        QTest::newRow("OKHC three times, chip 1")
            << 1 << QByteArrayList {okhc, okhc, okhc} << QList<int> {1} << 3;
        QTest::newRow("OKHC to a chip 0 package") << 0 << QByteArrayList {okhc} << QList<int> {8} << 0;
        QTest::newRow("OK to a chip 1 package, then OKHC")
            << 1 << QByteArrayList {ok, okhc, okhc, okhc} << QList<int> {8, 1} << 3;
        QTest::newRow("a mismatch is judged again")
            << 0 << QByteArrayList {okhc, okhc} << QList<int> {8, 8} << 0;
        QTest::newRow("chip 11 accepts no device")
            << 11 << QByteArrayList {ok, okhc} << QList<int> {8, 8} << 0;
        QTest::newRow("chip 2 accepts no device") << 2 << QByteArrayList {ok} << QList<int> {8} << 0;
        QTest::newRow("ERR inside a longer text in the handshake")
            << 0 << QByteArrayList {ok, "login ERR 17"} << QList<int> {6} << 1;
        QTest::newRow("ERR inside a longer text after the handshake")
            << 0 << QByteArrayList {ok, ok, ok, "login ERR 17"} << QList<int> {1, 1} << 3;
        QTest::newRow("lower-case ok is neither accepted nor refused")
            << 0 << QByteArrayList {"ok", "ok", "ok", "Ok"} << QList<int> {} << 0;
        QTest::newRow("OK, NUL and garbage counts as OK")
            << 0 << QByteArrayList {QByteArray("OK\0\xff\x01junk", 8), ok, QByteArray("OK\0", 3)}
            << QList<int> {1} << 3;
        QTest::newRow("two replies read together are not recognised")
            << 0 << QByteArrayList {"OKOK", ok, ok} << QList<int> {} << 2;
    }
    void handshake()
    {
        QFETCH(int, chip);
        QFETCH(QByteArrayList, replies);
        QFETCH(QList<int>, codes);
        QFETCH(int, accepted);

        const QString address = QStringLiteral("127.0.5.1");
        TcpClient::setChipType(chip);
        ScriptedDevice device(address);
        QVERIFY(device.isListening());
        TcpClient client;
        QSignalSpy spy(&client, &TcpClient::connectSig);
        client.setHost(address);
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
            QTRY_COMPARE(reads.count(), before + 1);
            QByteArray last;
            QCOMPARE(client.takeReply(last), reply.size());
            QCOMPARE(last, reply);
        }
        QCOMPARE(codesOf(spy), codes);
        QCOMPARE(client.acceptedReplies(), accepted);
        QVERIFY(client.isConnected());
    }

    void sendsQueuedMessagesInOrderAndDropsStaleOnes()
    {
        const QString address = QStringLiteral("127.0.5.10");
        ScriptedDevice device(address);
        TcpClient client;
        QSignalSpy spy(&client, &TcpClient::connectSig);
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
        QTRY_VERIFY(!device.isPeerConnected());
        QVERIFY(!client.isConnected());
        QVERIFY(!client.enqueue(QByteArrayLiteral("late")));
        QVERIFY(codesOf(spy).contains(TcpClient::Disconnected));

        client.setHost(address);
        QTRY_VERIFY(client.isConnected());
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
        delete device;
        QTRY_VERIFY(codesOf(spy).contains(TcpClient::Disconnected));
        QVERIFY(!client.isConnected());
    }

    void refusedConnectionIsAFailure_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("nobody listening") << QStringLiteral("127.0.5.14");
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
