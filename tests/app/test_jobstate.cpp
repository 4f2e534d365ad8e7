/*
 * Checks the job record that is shared by the whole process: its start values, the life of a run's
 * outcomes, and its consistency while another thread writes. A run goes from beginRun() through
 * recordDevice() for each device to finishRun(). The tests read several fields together through
 * snapshot(), so that the values belong to one moment.
 */
#include "core/run/jobstate.h"

#include <QtTest>

#include <atomic>
#include <thread>

class TestJobState final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function. The record is a singleton, so without the
    // reset one test would see what the test before it left behind.
    void init() { JobState::instance()->reset(); }

    void instanceIsSingle()
    {
        JobState *fromOtherThread = nullptr;
        // Joined within the same statement, so the pointer is written before it is compared.
        std::thread([&] { fromOtherThread = JobState::instance(); }).join();
        QVERIFY(JobState::instance() != nullptr);
        QCOMPARE(JobState::instance(), fromOtherThread);
    }

    void initialValues()
    {
        const JobState::Snapshot s = JobState::instance()->snapshot();
        QCOMPARE(s.isRunning, false);
        QCOMPARE(s.devType, 1);
        QCOMPARE(s.doneCount, 0);
        QCOMPARE(s.subProgress, 0);
        // Null and not merely empty: a text that had been set to "" would fail here.
        QVERIFY(s.userName.isNull());
        QVERIFY(s.password.isNull());
        QVERIFY(s.filePath.isNull());
        QVERIFY(s.statusText.isNull());
        QVERIFY(s.subStatusText.isNull());
        QVERIFY(s.ipList.isEmpty());
        QVERIFY(s.failList.isEmpty());
        QVERIFY(s.okList.isEmpty());
        QVERIFY(s.resultRows.isEmpty());
    }

    void runKeepsOutcomesUntilNextRun()
    {
        JobState *job = JobState::instance();
        job->setIpList({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")});
        job->beginRun();
        QVERIFY(job->isRunning());
        QVERIFY(job->statusText().isNull());
        // The return value is the number of devices recorded so far, successes and failures
        // together, hence 1 here and 2 for the failed device below.
        QCOMPARE(job->recordDevice(QStringLiteral("10.0.0.1"), true, QStringLiteral("t1"),
                                   QStringLiteral("Successful")),
                 1);
        QCOMPARE(job->recordDevice(QStringLiteral("10.0.0.2"), false, QStringLiteral("t2"),
                                   QStringLiteral("Failure"), QStringLiteral("silent: no reply for 30 s")),
                 2);
        job->finishRun(QStringLiteral("1 failure 1 successful"));

        // A new address list after the run must leave the outcomes of the old list readable.
        job->setIpList({QStringLiteral("10.0.0.9")});
        const JobState::Snapshot s = job->snapshot();
        QCOMPARE(s.isRunning, false);
        QCOMPARE(s.statusText, QStringLiteral("1 failure 1 successful"));
        QCOMPARE(s.okList, QStringList {QStringLiteral("10.0.0.1")});
        QCOMPARE(s.failList, QStringList {QStringLiteral("10.0.0.2")});
        QCOMPARE(s.resultRows.size(), 2);
        // The first device was recorded without a reason. value() gives an empty string even if
        // the row has no fifth column, where at() would assert.
        QCOMPARE(s.resultRows.at(0).value(4), QString());
        QCOMPARE(s.resultRows.at(1),
                 (QStringList {QStringLiteral("2"), QStringLiteral("t2"), QStringLiteral("10.0.0.2"),
                               QStringLiteral("Failure"), QStringLiteral("silent: no reply for 30 s")}));

        // The next run clears the outcomes but keeps the address list that was set in between.
        job->beginRun();
        QCOMPARE(job->doneCount(), 0);
        QVERIFY(job->okList().isEmpty());
        QVERIFY(job->failList().isEmpty());
        QVERIFY(job->resultRows().isEmpty());
        QCOMPARE(job->ipList(), QStringList {QStringLiteral("10.0.0.9")});
    }

    // A reader on this thread never sees a device counted in one place but not
    // yet in another while a second thread records devices.
    void invariantsHoldUnderConcurrentWrites()
    {
        JobState *job = JobState::instance();
        constexpr int devices = 20000;
        std::atomic<bool> writerDone(false);
        std::thread writer([&] {
            job->beginRun();
            for (int i = 0; i < devices; ++i) {
                const QString address = QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256);
                job->setStatusText(address);
                // Every third device fails, beginning with the first, so both lists grow during
                // the run: 6667 failures and 13333 successes in the end.
                job->recordDevice(address, i % 3 != 0, QStringLiteral("2026-01-01 00:00:00"),
                                  QStringLiteral("x"));
            }
            job->finishRun(QStringLiteral("done"));
            writerDone = true;
        });
        int reads = 0;
        // The second condition guarantees at least one snapshot, even if the writer finishes
        // before the loop begins.
        while (!writerDone || reads == 0) {
            const JobState::Snapshot s = job->snapshot();
            QCOMPARE(s.doneCount, s.okList.size() + s.failList.size());
            QCOMPARE(s.doneCount, s.resultRows.size());
            // The first column of a row is its running number, so the last row must carry the
            // current count.
            if (!s.resultRows.isEmpty())
                QCOMPARE(s.resultRows.last().at(0), QString::number(s.doneCount));
            ++reads;
        }
        writer.join();
        QCOMPARE(job->doneCount(), devices);
        QCOMPARE(job->statusText(), QStringLiteral("done"));
        QVERIFY(!job->isRunning());
    }
};

QTEST_APPLESS_MAIN(TestJobState)
#include "test_jobstate.moc"
