#include "cli/runestimate.h"

#include <QtTest>

// The estimate of --check, scheduled as the run's rules will have it: slots
// side by side, the canary waited for, a group's next device waiting for the
// one before to come back, while the reboot itself takes no slot.
class TestRunEstimate final : public QObject
{
    Q_OBJECT

private slots:
    void durationMs_data()
    {
        QTest::addColumn<QStringList>("devices"); // "group" per device, "-" for none
        QTest::addColumn<qint64>("backMs"); // each device's wait after its transfer
        QTest::addColumn<int>("atOnce");
        QTest::addColumn<int>("canary");
        QTest::addColumn<int>("groupAtOnce");
        QTest::addColumn<qint64>("expectedMs");
        // Every transfer takes 100 ms, every slot pauses 10 ms after it.
        const QStringList three {"-", "-", "-"};
        QTest::newRow("one at a time")
            << three << qint64(0) << 1 << 0 << 1 << qint64(100 + 10 + 100 + 10 + 100);
        QTest::newRow("side by side") << three << qint64(0) << 3 << 0 << 1 << qint64(100);
        QTest::newRow("the last device's reboot ends the run, the others' take no slot")
            << QStringList {"-", "-"} << qint64(1000) << 1 << 0 << 1 << qint64(110 + 100 + 1000);
        QTest::newRow("the canary is waited for until it is back")
            << three << qint64(1000) << 3 << 1 << 1 << qint64(1100 + 1100);
        QTest::newRow("a group's next device waits for the one before to come back")
            << QStringList {"rack1", "rack1"} << qint64(1000) << 2 << 0 << 1 << qint64(1100 + 1100);
        QTest::newRow("two of a group at once")
            << QStringList {"rack1", "rack1"} << qint64(1000) << 2 << 0 << 2 << qint64(1100);
        // rack1's first device is away: the slot goes on with rack2 and
        // comes back for rack1's second once the first is back.
        QTest::newRow("the slot goes on with another group")
            << QStringList {"rack1", "rack1", "rack2"} << qint64(1000) << 1 << 0 << 1 << qint64(1100 + 1100);
        QTest::newRow("a device without a group passes a full group")
            << QStringList {"rack1", "rack1", "-"} << qint64(0) << 2 << 0 << 1 << qint64(110 + 100);
    }

    void durationMs()
    {
        QFETCH(QStringList, devices);
        QFETCH(qint64, backMs);
        QFETCH(int, atOnce);
        QFETCH(int, canary);
        QFETCH(int, groupAtOnce);
        QFETCH(qint64, expectedMs);
        QList<RunEstimate::Device> list;
        for (const QString &group : qAsConst(devices))
            list.append({100, backMs, group == QLatin1String("-") ? QString() : group});
        RunOptions options;
        options.atOnce = atOnce;
        options.canary = canary;
        options.groupAtOnce = groupAtOnce;
        options.pauseMs = 10;
        QCOMPARE(RunEstimate::durationMs(list, options), expectedMs);
    }

    // Thousands of devices of one group are scheduled without a pass over
    // the whole queue for each of them.
    void manyDevicesOfOneGroup()
    {
        QList<RunEstimate::Device> list;
        for (int i = 0; i < 20000; ++i)
            list.append({100, 0, QStringLiteral("rack%1").arg(i % 2)});
        RunOptions options;
        options.atOnce = 4;
        options.pauseMs = 0;
        QCOMPARE(RunEstimate::durationMs(list, options), qint64(10000 * 100));
    }
};

QTEST_GUILESS_MAIN(TestRunEstimate)
#include "test_runestimate.moc"
