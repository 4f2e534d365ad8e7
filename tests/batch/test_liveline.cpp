#include "cli/liveline.h"

#include <QtTest>

// The live line of pellmore-batch: whole entries only, the count of the rest,
// and the time left at the pace so far.
class TestLiveLine final : public QObject
{
    Q_OBJECT

private slots:
    void text_data()
    {
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("inFlight"); // 127.0.1.11, 127.0.1.12, ... at 40 %
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("comingBack");
        QTest::addColumn<QString>("line");

        QTest::newRow("everything fits")
            << 2 << 2 << 120 << 0 << "2/10 done, 0:30, about 2:00 left  127.0.1.11 40%  127.0.1.12 40%";
        // 68 columns once showed 127.0.1.13 as "127.0.1.1".
        QTest::newRow("68 columns: whole entries and the rest counted")
            << 2 << 4 << 68 << 0 << "2/10 done, 0:30, about 2:00 left  127.0.1.11 40%  +3 more";
        QTest::newRow("room for the count only")
            << 2 << 4 << 45 << 0 << "2/10 done, 0:30, about 2:00 left  +4 more";
        QTest::newRow("nothing done yet: no estimate")
            << 0 << 1 << 80 << 0 << "0/10 done, 0:30  127.0.1.11 40%";
        QTest::newRow("devices coming back")
            << 2 << 1 << 120 << 3 << "2/10 done, 0:30, about 2:00 left, 3 coming back  127.0.1.11 40%";
        QTest::newRow("a narrow terminal cuts no address") << 2 << 1 << 20 << 0 << "2/10 done, 0:30, ab";
    }

    void text()
    {
        QFETCH(int, done);
        QFETCH(int, inFlight);
        QFETCH(int, width);
        QFETCH(int, comingBack);
        QFETCH(QString, line);
        QList<LiveLine::Device> devices;
        for (int i = 0; i < inFlight; ++i)
            devices.append({QStringLiteral("127.0.1.%1").arg(11 + i), 40});
        const QString text = LiveLine::text(done, 10, 30000, devices, width, comingBack);
        QCOMPARE(text, line);
        QVERIFY(text.size() < width);
    }

    void duration_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << qint64(42000) << "0:42";
        QTest::newRow("minutes") << qint64(605000) << "10:05";
        QTest::newRow("hours") << qint64(3909000) << "1:05:09";
    }

    void duration()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(LiveLine::duration(ms), text);
    }
};

QTEST_GUILESS_MAIN(TestLiveLine)
#include "test_liveline.moc"
