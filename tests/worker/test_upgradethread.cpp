/*
 * Runs UpgradeThread with a fake ping and a fake transfer and checks what it leaves in JobState:
 * status line, result rows, lists of good and failed addresses, and the count of devices done. A
 * test prepares the fakes, puts the addresses into JobState, calls startUpgrade() and polls until
 * the run ends or reaches the point where it is to be broken off. For each address the thread
 * probes, transfers if there was an answer, records the outcome and pauses before the next one.
 * JobState is a single instance shared by the tests and the workers, so it is reset before each
 * test.
 */
#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "core/run/upgradethread.h"
#include "fakeping.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QScopeGuard>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {

// Stands in for a protocol: each address succeeds, fails, or hangs until the
// transfer is broken off.
class FakeTransferWorker final : public UpgradeThread
{
public:
    // An address without an entry succeeds. Hang ends as a failure, once the transfer is broken
    // off or its time limit has passed.
    enum Outcome { Succeed, Fail, Hang };

    // The package pointer is kept only to compare identity and owns nothing. atMs counts from the
    // construction of the worker, so only differences between two calls mean something.
    struct Call
    {
        const PackageImage *package;
        QString ip;
        qint64 atMs;
    };

    FakeTransferWorker() { clock.start(); }

    ~FakeTransferWorker() override
    {
        // The thread calls transmitFile(), which uses members of this class, so it has to end
        // before they are destroyed. This releases a hanging transfer but does not shorten a long
        // pause; tests that stop in such a pause call breakUpgrade() first.
        breakTransmission();
        wait();
    }

    // Set before the run starts.
    void setOutcome(const QString &ip, Outcome outcome) { outcomes.insert(ip, outcome); }
    // Progress texts the transfer of this address reports before it ends.
    void setReports(const QString &ip, const QStringList &texts) { reports.insert(ip, texts); }
    // The reason a failed transfer of this address gives.
    void setFailure(const QString &ip, const OutcomeReason &reason) { failures.insert(ip, reason); }
    // After this address the pause grows long enough to look at its status.
    void pauseLongAfter(const QString &ip) { longPauseAfter = ip; }

    bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip) override
    {
        // Reported before the transfer ends. Straight from this thread: the
        // record and the engine take their own locks, and a call posted to the
        // GUI thread would go through Qt's event queue, whose lock
        // ThreadSanitizer cannot see.
        for (const QString &text : reports.value(ip))
            subProgressSlot(50, text);
        // Set during the transfer, so the pause that follows this very device already has the new
        // length of ten minutes.
        if (ip == longPauseAfter)
            setDevicePause(10 * 60 * 1000);
        // Taken only after the reports, so subProgressSlot() and setDevicePause() run without this
        // mutex held. It is a unique_lock because the wait below has to release it.
        std::unique_lock<std::mutex> lock(mutex);
        // Noted before the outcome is chosen, so failed and hanging transfers appear in the list
        // too.
        calls.append({package.get(), ip, clock.elapsed()});
        switch (outcomes.value(ip, Succeed)) {
        case Succeed:
            return true;
        case Fail:
            // Without an entry no reason is reported, and the run has to supply its own text,
            // "local error: the transfer gave no reason".
            if (failures.contains(ip))
                reportFailureReason(0, failures.value(ip));
            return false;
        case Hang:
            // Set under the lock, which wait_for() then gives up. When isHanging() sees true, the
            // transfer is therefore already waiting and can be broken off.
            hanging = true;
            // Bounded so a broken test fails instead of hanging the suite.
            wake.wait_for(lock, std::chrono::seconds(60), [this] { return broken; });
            hanging = false;
            return false;
        }
        // Reached only with a value outside the enum, since each case above returns.
        return false;
    }

    void breakTransmission() override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++breakCalls;
        // Never set back, so a later Hang on the same worker would return at once. The waiting
        // thread checks this flag, which also covers a break that comes before the wait begins.
        broken = true;
        wake.notify_all();
    }

    QList<Call> transmitted() const
    {
        // The caller gets a copy made under the lock and can go through it while the run appends
        // further calls.
        const std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    QStringList transmittedAddresses() const
    {
        QStringList ips;
        // Takes no lock of its own: transmitted() locks the mutex, and std::mutex must not be
        // locked twice by one thread.
        const QList<Call> all = transmitted();
        for (const Call &call : all)
            ips.append(call.ip);
        return ips;
    }

    bool isHanging() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return hanging;
    }

    int pause() const { return devicePause(); }

    int breakCount() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return breakCalls;
    }

private:
    // The three hashes and longPauseAfter are filled before the run starts and only read
    // afterwards. The mutex guards what both threads use during a run: calls, broken, hanging and
    // breakCalls.
    QHash<QString, Outcome> outcomes;
    QHash<QString, QStringList> reports;
    QHash<QString, OutcomeReason> failures;
    QString longPauseAfter;
    QElapsedTimer clock;
    // Mutable because the const getters have to lock it.
    mutable std::mutex mutex;
    std::condition_variable wake;
    QList<Call> calls;
    bool broken = false;
    bool hanging = false;
    int breakCalls = 0;
};

QStringList addresses(int first, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(QStringLiteral("127.0.4.%1").arg(first + i));
    return list;
}

QStringList resultColumn(const QList<QStringList> &rows, int column)
{
    QStringList values;
    // value() gives an empty string for a row that is too short, so the test fails in its
    // comparison instead of on an index out of range.
    for (const QStringList &row : rows)
        values.append(row.value(column));
    return values;
}

// A transfer object's progress report, sent from a thread of its own.
class Reporter final : public QObject
{
    Q_OBJECT
signals:
    void progressSig(float percent, const QString &text);
};

// Stands before the address in the status texts for start, failure and silence. The text for a
// success has a plain colon.
const QString fullWidthColon = QStringLiteral("\uFF1A");
// Only an upper limit: the QTRY macros go on as soon as their condition holds.
const int runTimeoutMs = 30000;

} // namespace

class TestUpgradeThread final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again for each data row, so rows and lists
    // of the run before cannot leak into the next check.
    void init()
    {
        job = JobState::instance();
        job->reset();
        job->setFilePath(QStringLiteral("/packages/pdu-firmware.bin"));
        package = PackageImage::fromBytes("firmware", QStringLiteral("pdu-firmware.bin"));
    }

    void oneAddress_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("reason");

        // The space at the end belongs to the summary of a run without failures. With failures the
        // text has the form "1 failure 0 successful".
        QTest::newRow("upgraded") << true << int(FakeTransferWorker::Succeed)
                                  << QStringLiteral("1 successful ") << QStringLiteral("Successful")
                                  << QString();
        QTest::newRow("transfer failed")
            << true << int(FakeTransferWorker::Fail) << QStringLiteral("1 failure 0 successful")
            << QStringLiteral("Failure") << QStringLiteral("local error: the transfer gave no reason");
        // The transfer would succeed if it were called, so the failure can come only from the
        // unanswered probe.
        QTest::newRow("silent") << false << int(FakeTransferWorker::Succeed)
                                << QStringLiteral("1 failure 0 successful")
                                << QStringLiteral("IP isn't existence")
                                << QStringLiteral("unreachable: no answer to ping");
    }

    // Typed with leading zeros: the probe gets the decimal reading, while the
    // transfer, the lists and the record keep the text as typed.
    void oneAddress()
    {
        QFETCH(bool, answers);
        QFETCH(int, outcome);
        QFETCH(QString, summary);
        QFETCH(QString, result);
        QFETCH(QString, reason);
        const QString typed = QStringLiteral("127.000.004.010");
        FakePing ping;
        QVERIFY(ping.isReady());
        if (answers)
            ping.answer(QStringLiteral("127.0.4.10"));
        FakeTransferWorker worker;
        worker.setOutcome(typed, FakeTransferWorker::Outcome(outcome));
        // A pause after the only device would outlast the wait below.
        worker.setDevicePause(10 * 60 * 1000);
        job->setIpList({typed});

        // The row's time has whole seconds. A device done at 12:00:05.7 is stamped 12:00:05, which
        // could lie before the start without this second of margin.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        QVERIFY(worker.startUpgrade(package));
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), runTimeoutMs);
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);

        const JobState::Snapshot s = job->snapshot();
        QVERIFY(!s.isRunning);
        QCOMPARE(s.statusText, summary);
        QCOMPARE(s.doneCount, 1);
        QCOMPARE(ping.probedAddresses(), QStringList {QStringLiteral("127.0.4.10")});
        QCOMPARE(worker.transmittedAddresses(), answers ? QStringList {typed} : QStringList());
        // The same object must arrive, not a copy with equal content.
        if (answers)
            QCOMPARE(worker.transmitted().constFirst().package, package.get());
        QCOMPARE(s.okList, result == QLatin1String("Successful") ? QStringList {typed} : QStringList());
        // A silent device goes into the same list as a failed transfer; only the result and reason
        // columns tell them apart.
        QCOMPARE(s.failList, result == QLatin1String("Successful") ? QStringList() : QStringList {typed});
        QCOMPARE(s.resultRows.size(), 1);
        const QStringList row = s.resultRows.constFirst();
        QCOMPARE(row.size(), 5);
        QCOMPARE(row.at(0), QStringLiteral("1"));
        const QDateTime stamp = QDateTime::fromString(row.at(1), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        QVERIFY2(stamp.isValid(), qPrintable(row.at(1)));
        QVERIFY(stamp >= before && stamp <= after);
        QCOMPARE(row.at(2), typed);
        QCOMPARE(row.at(3), result);
        QCOMPARE(row.at(4), reason);
        QCOMPARE(s.ipList, QStringList {typed});
    }

    // A device that does not answer gets no transfer, but the run goes on to the next: six probes
    // and six rows, numbered from 1 in list order.
    void silentDevices()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        FakeTransferWorker worker;
        worker.setDevicePause(0);
        const QStringList list = addresses(20, 6);
        job->setIpList(list);

        QVERIFY(worker.startUpgrade(package));
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), runTimeoutMs);

        const JobState::Snapshot s = job->snapshot();
        QCOMPARE(s.statusText, QStringLiteral("6 failure 0 successful"));
        QVERIFY(s.okList.isEmpty());
        QCOMPARE(s.failList, list);
        QCOMPARE(s.doneCount, 6);
        QCOMPARE(resultColumn(s.resultRows, 0),
                 (QStringList {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                               QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6")}));
        QCOMPARE(resultColumn(s.resultRows, 2), list);
        QCOMPARE(resultColumn(s.resultRows, 3),
                 QVector<QString>(6, QStringLiteral("IP isn't existence")).toList());
        QCOMPARE(ping.probedAddresses(), list);
        QVERIFY(worker.transmittedAddresses().isEmpty());
    }

    // Measures from the start of one transfer to the start of the next, so three devices give two
    // gaps. Only the lower limit is checked, because a busy machine can make a gap longer. That no
    // pause follows the last device is covered by oneAddress().
    void pausesBetweenDevicesOnly()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        const QStringList list = addresses(30, 3);
        ping.answerAll(list);
        FakeTransferWorker worker;
        const int pauseMs = 400;
        worker.setDevicePause(pauseMs);
        job->setIpList(list);

        QVERIFY(worker.startUpgrade(package));
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), runTimeoutMs);

        QCOMPARE(job->statusText(), QStringLiteral("3 successful "));
        QCOMPARE(job->okList(), list);
        const QList<FakeTransferWorker::Call> calls = worker.transmitted();
        QCOMPARE(calls.size(), 3);
        for (int i = 1; i < calls.size(); ++i)
            QVERIFY2(calls.at(i).atMs - calls.at(i - 1).atMs >= pauseMs,
                     qPrintable(QStringLiteral("gap %1 ms").arg(calls.at(i).atMs - calls.at(i - 1).atMs)));
    }

    void pauseKeepsItsValue()
    {
        // The constant and the value a new worker starts with are checked separately, as either
        // could change without the other.
        QCOMPARE(UpgradeThread::DevicePauseMs, 4000);
        FakeTransferWorker worker;
        QCOMPARE(worker.pause(), 4000);
    }

    void deviceStatusTexts_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("status");

        QTest::newRow("upgraded") << true << int(FakeTransferWorker::Succeed)
                                  << QStringLiteral("Transmission successful:127.0.4.40");
        QTest::newRow("transfer failed")
            << true << int(FakeTransferWorker::Fail)
            << QStringLiteral("Transmission failure") + fullWidthColon
                   + QStringLiteral("127.0.4.40 \u2014 local error: the transfer gave no reason");
        QTest::newRow("silent") << false << int(FakeTransferWorker::Succeed)
                                << QStringLiteral("Destination IP isn't existence") + fullWidthColon
                                       + QStringLiteral("127.0.4.40");
    }

    // The status of a device stands during the pause that follows it.
    void deviceStatusTexts()
    {
        QFETCH(bool, answers);
        QFETCH(int, outcome);
        QFETCH(QString, status);
        FakePing ping;
        QVERIFY(ping.isReady());
        if (answers)
            ping.answer(QStringLiteral("127.0.4.40"));
        FakeTransferWorker worker;
        worker.setOutcome(QStringLiteral("127.0.4.40"), FakeTransferWorker::Outcome(outcome));
        worker.setDevicePause(10 * 60 * 1000);
        // The second address is there only so that a pause follows the first; the run never gets
        // to it.
        job->setIpList(addresses(40, 2));

        QVERIFY(worker.startUpgrade(package));
        // A failed check returns from the test at once. The guard is declared after the worker, so
        // it is destroyed first and ends the pause before the worker's destructor waits for the
        // thread.
        auto stop = qScopeGuard([&worker] { worker.breakUpgrade(); });
        QTRY_COMPARE_WITH_TIMEOUT(job->doneCount(), 1, runTimeoutMs);
        // Read as soon as the count is 1, so the run must not raise doneCount before the device's
        // final status is in place.
        QCOMPARE(job->statusText(), status);
        QVERIFY(job->isRunning());
    }

    void failureReasonInTheStatusLine_data()
    {
        QTest::addColumn<int>("firstOutcome"); // of the device before
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QString>("reasonDetail"); // empty: the transfer gives none
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("status"); // ADDR: the address

        // ADDR is replaced in the test, where the address is picked.
        const QString failed
            = QStringLiteral("Transmission failure") + fullWidthColon + QStringLiteral("ADDR \u2014 ");
        const QString noReason = failed + QStringLiteral("local error: the transfer gave no reason");
        const QString tftpError = QStringLiteral("TFTP error 2: Access violation");
        const int fail = int(FakeTransferWorker::Fail);
        const int succeed = int(FakeTransferWorker::Succeed);
        QTest::newRow("reason follows the fixed text")
            << succeed << QStringList {QStringLiteral("---Put --- Block : 1 ---")} << tftpError << fail
            << failed + QStringLiteral("device error: ") + tftpError;
        // A progress report arrives by way of the GUI thread, possibly after
        // the transfer ended: it is never taken for the reason.
        QTest::newRow("progress texts are no reason")
            << succeed << QStringList {QStringLiteral("Put Failed! resent")} << QString() << fail << noReason;
        // The device before fails with a reason of its own, "TFTP error 1: the device before". The
        // next one gives none and must get the default text.
        QTest::newRow("no reason carried over from the device before")
            << fail << QStringList() << QString() << fail << noReason;
        QTest::newRow("a success stays a success")
            << succeed << QStringList {QStringLiteral("Put Failed! resent"), QStringLiteral("Put Finished!")}
            << QString() << succeed << QStringLiteral("Transmission successful:ADDR");
        // The three dots count towards the limit, so the cut detail is exactly MaxDetailChars
        // long.
        QTest::newRow("a long reason is cut")
            << succeed << QStringList() << QString(300, QLatin1Char('x')) << fail
            << failed + QStringLiteral("device error: ")
                   + QString(OutcomeReason::MaxDetailChars - 3, QLatin1Char('x')) + QStringLiteral("...");
        // The single character with code 1 must come out as the four visible characters \x01.
        QTest::newRow("control characters are escaped")
            << succeed << QStringList() << QStringLiteral("ERR\x01") << fail
            << failed + QStringLiteral("device error: ERR\\x01");
    }

    // What the transfer reported as the reason of a failure reaches the status
    // line of that device, and only of that device.
    void failureReasonInTheStatusLine()
    {
        QFETCH(int, firstOutcome);
        QFETCH(QStringList, reports);
        QFETCH(QString, reasonDetail);
        QFETCH(int, outcome);
        QFETCH(QString, status);
        FakePing ping;
        QVERIFY(ping.isReady());
        // The first address is the device before, the second the one under test. The third makes a
        // pause follow the second and is never reached.
        const QStringList list = addresses(130, 3);
        ping.answerAll(list);
        FakeTransferWorker worker;
        worker.setOutcome(list.at(0), FakeTransferWorker::Outcome(firstOutcome));
        // Set in every row, but the fake reads it only if the first device is to fail.
        worker.setFailure(list.at(0), OutcomeReason(OutcomeReason::Category::DeviceError,
                                                    QStringLiteral("TFTP error 1: the device before")));
        worker.setOutcome(list.at(1), FakeTransferWorker::Outcome(outcome));
        worker.setReports(list.at(1), reports);
        if (!reasonDetail.isEmpty())
            worker.setFailure(list.at(1), OutcomeReason(OutcomeReason::Category::DeviceError, reasonDetail));
        worker.pauseLongAfter(list.at(1));
        // No pause after the first device; the second one raises it to ten minutes during its own
        // transfer.
        worker.setDevicePause(0);
        job->setIpList(list);

        QVERIFY(worker.startUpgrade(package));
        // A failed check must not leave the run in its long pause.
        auto stop = qScopeGuard([&worker] { worker.breakUpgrade(); });
        QTRY_COMPARE_WITH_TIMEOUT(job->doneCount(), 2, runTimeoutMs);
        // replace() changes status itself, so the check of the row below already works with the
        // real address.
        QCOMPARE(job->statusText(), status.replace(QStringLiteral("ADDR"), list.at(1)));
        const bool failed = outcome == int(FakeTransferWorker::Fail);
        const QStringList row = job->resultRows().at(1);
        QCOMPARE(row.at(3), failed ? QStringLiteral("Failure") : QStringLiteral("Successful"));
        QCOMPARE(row.at(4), failed ? status.section(QStringLiteral(" \u2014 "), 1) : QString());
        // The run is broken off by hand here, because the summary checked next replaces the
        // device's status only when the run ends.
        stop.dismiss();
        worker.breakUpgrade();
        // Only two devices were tried, so the successes are 2 minus the failures: one failure
        // gives "1 failure 1 successful". The untouched third device counts in neither.
        const int failures = int(failed) + int(firstOutcome == int(FakeTransferWorker::Fail));
        QCOMPARE(job->statusText(),
                 failures > 0 ? QStringLiteral("%1 failure %2 successful").arg(failures).arg(2 - failures)
                              : QStringLiteral("2 successful "));
    }

    // Uses one worker twice. Anything left from the first run would show up in the second as extra
    // rows, a higher count or a wrong summary.
    void secondRunStartsAfresh()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        const QStringList first = addresses(50, 3);
        ping.answerAll(first);
        FakeTransferWorker worker;
        worker.setOutcome(first.at(1), FakeTransferWorker::Fail);
        worker.setDevicePause(0);
        job->setIpList(first);
        QVERIFY(worker.startUpgrade(package));
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), runTimeoutMs);
        QCOMPARE(job->statusText(), QStringLiteral("1 failure 2 successful"));
        QCOMPARE(job->ipList(), first);

        // This address was never given to the fake ping, so it fails as silent.
        const QStringList second = {QStringLiteral("127.0.4.60")};
        job->setIpList(second);
        QVERIFY(worker.startUpgrade(package));
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished() && !job->isRunning(), runTimeoutMs);

        const JobState::Snapshot s = job->snapshot();
        QCOMPARE(s.statusText, QStringLiteral("1 failure 0 successful"));
        QCOMPARE(s.failList, second);
        QVERIFY(s.okList.isEmpty());
        QCOMPARE(s.doneCount, 1);
        QCOMPARE(s.resultRows.size(), 1);
        QCOMPARE(s.resultRows.constFirst().at(0), QStringLiteral("1"));
        QCOMPARE(s.resultRows.constFirst().at(2), QStringLiteral("127.0.4.60"));
        QCOMPARE(s.ipList, second);
    }

    void breakDuringFourthOfTen()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        const QStringList list = addresses(70, 10);
        ping.answerAll(list);
        FakeTransferWorker worker;
        worker.setOutcome(list.at(3), FakeTransferWorker::Hang);
        worker.setDevicePause(0);
        job->setIpList(list);

        QVERIFY(worker.startUpgrade(package));
        QTRY_VERIFY_WITH_TIMEOUT(worker.isHanging(), runTimeoutMs);
        QCOMPARE(job->statusText(), QStringLiteral("Starting transmission") + fullWidthColon + list.at(3));
        QVERIFY(job->isRunning());
        // The device under way is not counted yet: three are done while the fourth hangs.
        QCOMPARE(job->doneCount(), 3);

        // No second run while this one is under way, from this worker or another.
        FakeTransferWorker other;
        // The first call is refused by a worker that is busy itself. The other worker is idle, so
        // its refusal has to rest on state that both share.
        QVERIFY(!worker.startUpgrade(package));
        QVERIFY(!other.startUpgrade(package));

        worker.breakUpgrade();

        // Checked without polling: breakUpgrade() must not return before the thread has ended.
        QVERIFY(worker.isFinished());
        QCOMPARE(worker.breakCount(), 1);
        const JobState::Snapshot s = job->snapshot();
        QVERIFY(!s.isRunning);
        // The device broken off in mid-transfer gets a row and counts as a failure. The six after
        // it get no row, no probe and no place in either list, while ipList keeps all ten.
        QCOMPARE(s.doneCount, 4);
        QCOMPARE(s.resultRows.size(), 4);
        QCOMPARE(resultColumn(s.resultRows, 3),
                 (QStringList {QStringLiteral("Successful"), QStringLiteral("Successful"),
                               QStringLiteral("Successful"), QStringLiteral("Failure")}));
        QCOMPARE(s.okList, list.mid(0, 3));
        QCOMPARE(s.failList, QStringList {list.at(3)});
        QCOMPARE(s.statusText, QStringLiteral("1 failure 3 successful"));
        QCOMPARE(ping.probedAddresses(), list.mid(0, 4));
        QCOMPARE(s.ipList, list);
    }

    // The operator is not kept waiting for the rest of the pause, and no other
    // device is touched.
    void breakDuringPause()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        const QStringList list = addresses(90, 3);
        ping.answerAll(list);
        FakeTransferWorker worker;
        worker.setDevicePause(10 * 60 * 1000);
        job->setIpList(list);

        QVERIFY(worker.startUpgrade(package));
        QTRY_COMPARE_WITH_TIMEOUT(job->doneCount(), 1, runTimeoutMs);
        QElapsedTimer clock;
        clock.start();
        worker.breakUpgrade();
        // The limit is a tenth of the ten-minute pause: wide enough for a slow machine, yet far
        // too short for a pause that runs to its end.
        QVERIFY2(clock.elapsed() < 60000, "the break waited out the pause");

        const JobState::Snapshot s = job->snapshot();
        QVERIFY(!s.isRunning);
        QCOMPARE(s.resultRows.size(), 1);
        // The two devices not reached are no failures, so the summary is that of a run without
        // any.
        QCOMPARE(s.statusText, QStringLiteral("1 successful "));
        QCOMPARE(ping.probedAddresses(), list.mid(0, 1));
        QCOMPARE(worker.transmittedAddresses(), list.mid(0, 1));
    }

    // A device whose probe was still running when the run was broken off does
    // not receive the package afterwards.
    void breakDuringProbeSkipsTheTransfer()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        const QString ip = QStringLiteral("127.0.4.110");
        ping.answer(ip);
        // Holds the answer back, so that the break below comes while the probe is still waiting.
        ping.delay(ip, 2);
        FakeTransferWorker worker;
        worker.setDevicePause(0);
        job->setIpList({ip, QStringLiteral("127.0.4.111")});

        QVERIFY(worker.startUpgrade(package));
        // One recorded call means the probe has begun; breaking off earlier would test something
        // else.
        QTRY_COMPARE_WITH_TIMEOUT(ping.calls().size(), 1, runTimeoutMs);
        worker.breakUpgrade();

        QVERIFY(worker.transmittedAddresses().isEmpty());
        const JobState::Snapshot s = job->snapshot();
        QCOMPARE(s.resultRows.size(), 1);
        // The result is "Failure" and not "IP isn't existence", since a probe cut short does not
        // show that the device is silent.
        QCOMPARE(s.resultRows.constFirst().at(3), QStringLiteral("Failure"));
        QCOMPARE(s.failList, QStringList {ip});
        QCOMPARE(s.statusText, QStringLiteral("1 failure 0 successful"));
        // The second address must not be probed after the break.
        QCOMPARE(ping.calls().size(), 1);
    }

    void emptyList()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        FakeTransferWorker worker;
        // An old text that the run has to replace even though it has no device to report on.
        job->setStatusText(QStringLiteral("left from before"));

        // An empty list is no reason to refuse: the run starts, finds nothing to do and ends with
        // "0 successful ".
        QVERIFY(worker.startUpgrade(package));
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), runTimeoutMs);

        const JobState::Snapshot s = job->snapshot();
        QVERIFY(!s.isRunning);
        QCOMPARE(s.statusText, QStringLiteral("0 successful "));
        QCOMPARE(s.doneCount, 0);
        QVERIFY(s.resultRows.isEmpty());
        QVERIFY(ping.calls().isEmpty());
    }

    void breakWhenIdleIsHarmless()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answer(QStringLiteral("127.0.4.120"));
        FakeTransferWorker worker;
        // Breaks a thread that was never started, so the call must return without waiting for a
        // run. The fake's broken flag may stay set, but only Hang looks at it. The run below
        // therefore shows whether the worker forgets its own break.
        worker.breakUpgrade();
        QVERIFY(!job->isRunning());

        // An old break does not carry over into the next run.
        job->setIpList({QStringLiteral("127.0.4.120")});
        QVERIFY(worker.startUpgrade(package));
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), runTimeoutMs);
        QCOMPARE(job->okList(), QStringList {QStringLiteral("127.0.4.120")});
    }

    void subProgress_data()
    {
        QTest::addColumn<float>("percent");
        QTest::addColumn<int>("stored");
        // The fraction is dropped, not rounded: 42.9 is stored as 42, and 99.99 as 99, so that 100
        // appears only when the transfer is done.
        QTest::newRow("truncated") << 42.9f << 42;
        QTest::newRow("almost done") << 99.99f << 99;
        QTest::newRow("done") << 100.0f << 100;
        // Converting NaN to an int is undefined in C++, so it has to be caught before the
        // conversion.
        QTest::newRow("not a number") << std::nanf("") << 0;
    }

    // Reports of a transfer object on another thread arrive on the worker's own.
    void subProgress()
    {
        QFETCH(float, percent);
        QFETCH(int, stored);
        FakeTransferWorker worker;
        Reporter reporter;
        // The default connection type compares the emitting thread with the one the receiver lives
        // in. They differ here, so the call is queued to the test's thread, where the worker
        // object was created.
        connect(&reporter, &Reporter::progressSig, &worker, &UpgradeThread::subProgressSlot);
        QThread *thread
            = QThread::create([&] { emit reporter.progressSig(percent, QStringLiteral("block 7")); });
        thread->start();
        // QTRY_COMPARE runs the event loop while it polls, and without that the queued call would
        // never be delivered.
        QTRY_COMPARE(job->subStatusText(), QStringLiteral("block 7"));
        QCOMPARE(job->subProgress(), stored);
        // A QThread must not be deleted while it is running, and the lambda uses local variables
        // by reference, so the thread has to end first.
        thread->wait();
        delete thread;
    }

private:
    // Points to the shared instance and is not owned by the test.
    JobState *job = nullptr;
    // Keeps the image alive beyond the run, so the raw pointer noted in a Call can still be
    // compared.
    std::shared_ptr<const PackageImage> package;
};

// The moc file covers both classes with Q_OBJECT, Reporter and the test itself, so it has to
// follow their definitions.
QTEST_GUILESS_MAIN(TestUpgradeThread)
#include "test_upgradethread.moc"
