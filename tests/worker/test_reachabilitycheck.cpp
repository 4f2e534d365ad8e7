/*
 * Checks the reachability check from two sides. One test runs it against real loopback sockets,
 * with ping replaced by a function, and compares the signalled results with what the listening
 * side saw. The other feeds hand-made results to the static run-time estimate, so it needs no
 * network and its expected milliseconds can be worked out by hand.
 */
#include "core/run/reachabilitycheck.h"
#include "core/run/runoptions.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using Result = ReachabilityCheck::Result;

namespace {

// A package of 10 TCP blocks (1,024 bytes each), or 20 TFTP blocks (512 bytes).
constexpr qint64 PackageBytes = 10 * 1024;

Result reachable(qint64 roundTripMs, bool tcp = true)
{
    Result result;
    result.reachable = true;
    result.roundTripMs = roundTripMs;
    result.tcp = tcp;
    result.packageBytes = PackageBytes;
    return result;
}

Result silent()
{
    Result result;
    result.pinged = true;
    result.tcp = true;
    result.packageBytes = PackageBytes;
    return result;
}

} // namespace

// Lets the list travel in a QVariant, as a test data column and back through QFETCH.
Q_DECLARE_METATYPE(QList<Result>)

class TestReachabilityCheck : public QObject
{
    Q_OBJECT

private slots:
    // Every target gets one result, in the list's order of index, with the
    // ping and the port judged separately: the port is tried only after an
    // answer to ping, and it is closed again without anything sent.
    void checksEachTarget()
    {
        QTcpServer device;
        QVERIFY(device.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress(QStringLiteral("127.0.0.2")), device.serverPort()));
        closed.close();

        ReachabilityCheck check(true, true);
        check.setPort(device.serverPort());
        check.setProbe([](const QString &address) { return address != QLatin1String("127.0.0.3"); });
        // Both spies must be connected before start(), or early signals would be missed.
        QSignalSpy results(&check, &ReachabilityCheck::deviceChecked);
        QSignalSpy finished(&check, &ReachabilityCheck::finished);
        check.start({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
        // The checks run on threads of their own and may end before any wait began.
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 1, 10000);
        QCOMPARE(results.size(), 3);
        // Keyed by address, so the checks below don't depend on the order in which the signals
        // came.
        QMap<QString, Result> byAddress;
        for (const QList<QVariant> &signal : qAsConst(results))
            byAddress.insert(signal.at(0).value<Result>().address, signal.at(0).value<Result>());

        const Result open = byAddress.value("127.0.0.1");
        QVERIFY(open.reachable && open.answeredPing && open.portOpen);
        QCOMPARE(open.index, 0);
        QVERIFY(open.reason.isEmpty());
        const Result refused = byAddress.value("127.0.0.2");
        QVERIFY(!refused.reachable && refused.answeredPing && refused.portTried && !refused.portOpen);
        QCOMPARE(refused.reason.category(), OutcomeReason::Category::ConnectionRefused);
        const Result gone = byAddress.value("127.0.0.3");
        QVERIFY(!gone.reachable && gone.pinged && !gone.answeredPing && !gone.portTried);
        QCOMPARE(gone.reason.category(), OutcomeReason::Category::Unreachable);

        // The device saw a connection, and nothing on it.
        QTRY_VERIFY(device.hasPendingConnections());
        QTcpSocket *seen = device.nextPendingConnection();
        // Only once the other side has closed can no more bytes arrive, which makes the empty read
        // below conclusive.
        QTRY_VERIFY(seen->state() == QAbstractSocket::UnconnectedState);
        QCOMPARE(seen->readAll(), QByteArray());
    }

    void estimate_data()
    {
        QTest::addColumn<QList<Result>>("results");
        QTest::addColumn<int>("atOnce");
        QTest::addColumn<int>("canary");
        QTest::addColumn<qint64>("expectedMs");
        // A pause of 100 ms, a send interval of 10 ms.
        const QList<Result> four {reachable(1), reachable(1), reachable(1), reachable(1)};
        // The 1 ms round trip is shorter than the send interval, so each of the 10 blocks costs 10
        // ms: 100 + 100 pause = 200 a device, 800 for four.
        QTest::newRow("one at a time") << four << 1 << 0 << qint64(4 * (10 * 10 + 100));
        QTest::newRow("four at once") << four << 4 << 0 << qint64(10 * 10 + 100);
        // 200 ms for the canary, then 600 ms of work over four slots, rounded up: 603 / 4 = 150,
        // so 350 in all.
        QTest::newRow("the canary goes alone first") << four << 4 << 1 << qint64(200 + (3 * 200 + 3) / 4);
        QTest::newRow("a round trip longer than the interval")
            << QList<Result> {reachable(50)} << 1 << 0 << qint64(10 * 50 + 100);
        // The send interval plays no part here: 20 blocks of 3 ms and the pause make 160.
        QTest::newRow("TFTP: one round trip a block")
            << QList<Result> {reachable(3, false)} << 1 << 0 << qint64(20 * 3 + 100);
        // 200 for TCP and 160 for TFTP, shared by two slots: 180.
        QTest::newRow("both kinds side by side")
            << QList<Result> {reachable(1), reachable(3, false)} << 2 << 0 << qint64((200 + 160 + 1) / 2);
        QTest::newRow("a silent device costs the ping's limit")
            << QList<Result> {silent()} << 1 << 0 << qint64(2000 + 100);
    }

    void estimate()
    {
        QFETCH(QList<Result>, results);
        QFETCH(int, atOnce);
        QFETCH(int, canary);
        QFETCH(qint64, expectedMs);
        RunOptions options;
        options.atOnce = atOnce;
        options.canary = canary;
        options.pauseMs = 100;
        options.sendIntervalMs = 10;
        QCOMPARE(ReachabilityCheck::estimatedRunMs(results, options), expectedMs);
    }
};

QTEST_GUILESS_MAIN(TestReachabilityCheck)
#include "test_reachabilitycheck.moc"
