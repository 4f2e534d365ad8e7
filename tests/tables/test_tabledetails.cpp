/*
 * Checks what the two outcome tables tell about a device beyond its address: tool tip, mark and
 * details view. Rows come from JobState while the details come from DeviceRecords, so a test
 * normally writes an outcome to both, by recordInJob and store, and then ticks the table.
 * newRunClearsRecords uses no table and lets a RunEngine on another thread fill the store. Tables
 * keep a plain pointer to the records, so the placeholder that owns them has to go first.
 */
#include "core/package/packageimage.h"
#include "core/run/deviceoutcome.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"
#include "gui/tables/devicedetailsdlg.h"
#include "gui/tables/devicerecords.h"
#include "gui/tables/errstabwid.h"
#include "gui/tables/okstabwid.h"

#include <QLabel>
#include <QPointer>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Longer than any test: the tests tick the tables themselves.
constexpr int QuietRefreshMs = 3600 * 1000;

// Uses the format in which recordInJob writes times; text that does not fit it gives an invalid
// QDateTime, not an error.
QDateTime at(const char *time)
{
    return QDateTime::fromString(QLatin1String(time), DeviceOutcome::TimeFormat);
}

// Has no versions and no time until the device was back, so those lines must be absent from its
// tool tip. The values are repeated as text in fiveFieldsOfTheFailure; change both together.
DeviceOutcome failedWithReason()
{
    DeviceOutcome outcome;
    outcome.address = QStringLiteral("10.0.0.5");
    outcome.result = QStringLiteral("Failure");
    outcome.reason = OutcomeReason(OutcomeReason::Category::Silent, QStringLiteral("no reply within 30 s"));
    outcome.attempt = 2;
    outcome.attempts = 3;
    outcome.bytesSent = 2048;
    outcome.started = at("2026-03-01 10:00:00");
    outcome.ended = at("2026-03-01 10:00:31");
    return outcome;
}

// Leaves reason and attempts at their defaults, and no line is expected for them. The 42500 ms are
// expected as "42 s", in whole seconds with the half dropped.
DeviceOutcome proven()
{
    DeviceOutcome outcome;
    outcome.address = QStringLiteral("10.0.0.6");
    outcome.result = QStringLiteral("Successful");
    outcome.succeeded = true;
    outcome.versionBefore = QStringLiteral("2.4.0");
    outcome.versionAfter = QStringLiteral("2.4.1");
    outcome.backAfterMs = 42500;
    outcome.bytesSent = 65536;
    outcome.started = at("2026-03-01 10:01:00");
    outcome.ended = at("2026-03-01 10:02:10");
    return outcome;
}

// Sets neither a version after nor bytes sent nor a start time, as nothing was sent to such a
// device.
DeviceOutcome current(const QString &address)
{
    DeviceOutcome outcome;
    outcome.address = address;
    outcome.result = QStringLiteral("Current");
    outcome.succeeded = true;
    outcome.versionBefore = QStringLiteral("2.4.1");
    outcome.ended = at("2026-03-01 10:03:00");
    return outcome;
}

// The device's row in the job record, as the engine writes it with the record.
void recordInJob(const DeviceOutcome &outcome)
{
    // Writes the job record only. The row appears at the next tick, but has no tool tip until the
    // outcome is stored in DeviceRecords as well.
    JobState::instance()->recordDevice(outcome.address, outcome.succeeded,
                                       outcome.ended.toString(DeviceOutcome::TimeFormat), outcome.result,
                                       outcome.reason.text());
}

// Ends the test program when the table is absent, so callers can use the result directly.
QTableWidget *tableOf(ComTableWid *wid)
{
    auto *table = wid->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    if (!table)
        qFatal("no tableWidget");
    return table;
}

// A tool tip as a reader sees it.
QStringList toolTipLines(ComTableWid *wid, int row)
{
    QTextDocument document;
    // Going through a document removes the markup and leaves the text, so the tests do not depend
    // on the tags used. An empty tool tip gives an empty list.
    document.setHtml(tableOf(wid)->item(row, 0)->toolTip());
    return document.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Expects an item in the first column of every row and does not check for one.
QStringList shown(ComTableWid *wid)
{
    QStringList texts;
    QTableWidget *table = tableOf(wid);
    for (int row = 0; row < table->rowCount(); ++row)
        texts.append(table->item(row, 0)->text());
    return texts;
}

// Every field of the view, "label: value", in reading order.
QStringList detailLines(QDialog *view)
{
    QStringList lines;
    for (QLabel *label : view->findChildren<QLabel *>()) {
        // Only labels with an accessible name count as fields, so a field without one would be
        // missing from the result.
        if (!label->accessibleName().isEmpty())
            lines.append(label->accessibleName() + QStringLiteral(": ") + label->text());
    }
    return lines;
}

// The lines expected for failedWithReason, in order. The details view shows exactly these, and the
// tool tip puts the address in front of them.
QStringList fiveFieldsOfTheFailure()
{
    return {QStringLiteral("Result: Failure"),
            QStringLiteral("Reason: silent"),
            QStringLiteral("Detail: no reply within 30 s"),
            QStringLiteral("Attempt: 2 of 3"),
            QStringLiteral("Bytes sent: 2048"),
            QStringLiteral("Started: 2026-03-01 10:00:00"),
            QStringLiteral("Ended: 2026-03-01 10:00:31")};
}

} // namespace

// The store and the placeholder are rebuilt for every test and data row, while the job state is
// shared by the process and has to be reset on both sides of a test.
class TestTableDetails final : public QObject
{
    Q_OBJECT

private slots:
    // beginRun follows the reset so that the outcomes of a test are recorded within a run. The
    // placeholder's size leaves the rows room to be clicked.
    void init()
    {
        JobState::instance()->reset();
        JobState::instance()->beginRun();
        records = std::make_unique<DeviceRecords>();
        placeholder = std::make_unique<QWidget>();
        placeholder->resize(300, 400);
    }

    // The order matters: deleting the placeholder deletes its tables, which still point to the
    // records, so the store must outlive it.
    void cleanup()
    {
        placeholder.reset();
        records.reset();
        JobState::instance()->reset();
    }

    // Each row's tool tip gives the fields its record has, and no empty one.
    void toolTipGivesTheRecord_data()
    {
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<DeviceOutcome>("outcome");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("failed with a reason")
            << false << failedWithReason()
            << (QStringList {QStringLiteral("10.0.0.5")} + fiveFieldsOfTheFailure());
        // Neither a reason nor an attempt line is listed: the comparison is exact, so a line for
        // an unset field would fail it.
        QTest::newRow("proven on the new version")
            << true << proven()
            << QStringList {QStringLiteral("10.0.0.6"),
                            QStringLiteral("Result: Successful"),
                            QStringLiteral("Version before: 2.4.0"),
                            QStringLiteral("Version after: 2.4.1"),
                            QStringLiteral("Back after: 42 s"),
                            QStringLiteral("Bytes sent: 65536"),
                            QStringLiteral("Started: 2026-03-01 10:01:00"),
                            QStringLiteral("Ended: 2026-03-01 10:02:10")};
    }

    void toolTipGivesTheRecord()
    {
        QFETCH(bool, succeeded);
        QFETCH(DeviceOutcome, outcome);
        QFETCH(QStringList, lines);
        // The flag has to agree with outcome.succeeded, because recordInJob files the device by
        // that field; otherwise this table would have no row.
        IpsTabWid *table = makeTable(succeeded);
        recordInJob(outcome);
        records->store(outcome);
        table->timeoutDone();

        QCOMPARE(shown(table), QStringList {outcome.address});
        QCOMPARE(toolTipLines(table, 0), lines);
    }

    // A retried device's later record replaces the earlier one in its row,
    // and a row whose device has no record has no tool tip.
    void laterRecordReplacesToolTip()
    {
        IpsTabWid *table = makeTable(false);
        DeviceOutcome first = failedWithReason();
        first.attempt = 1;
        first.final = false;
        recordInJob(first);
        // The same address is recorded twice, which gives the table two rows for one device.
        recordInJob(failedWithReason());
        // Only the first attempt is stored so far, so the tool tip must say 1 of 3 although the
        // job already has both rows.
        records->store(first);
        table->timeoutDone();
        QVERIFY(toolTipLines(table, 0).contains(QStringLiteral("Attempt: 1 of 3")));

        records->store(failedWithReason());
        table->timeoutDone();
        QVERIFY(toolTipLines(table, 0).contains(QStringLiteral("Attempt: 2 of 3")));
        // Both rows look up one record by address, so the earlier row shows the later attempt as
        // well.
        QCOMPARE(toolTipLines(table, 1), toolTipLines(table, 0));

        // Clearing the store leaves the job's rows in place: the row remains and only its tool tip
        // has to go.
        records->clear();
        table->timeoutDone();
        QCOMPARE(tableOf(table)->item(0, 0)->toolTip(), QString());
    }

    // A tick builds tool tips only for rows whose record changed: with
    // thousands of rows, the others cost a lookup each.
    void unchangedRowsKeepTheirToolTips()
    {
        IpsTabWid *table = makeTable(false);
        recordInJob(failedWithReason());
        records->store(failedWithReason());
        table->timeoutDone();
        // Marks the tool tip built, so that a rebuild would show.
        tableOf(table)->item(0, 0)->setToolTip(QStringLiteral("built once"));

        // A second device gives the next tick real work, so row 0 is passed over during an update
        // and not merely because nothing happened.
        DeviceOutcome other = failedWithReason();
        other.address = QStringLiteral("10.0.0.9");
        recordInJob(other);
        records->store(other);
        table->timeoutDone();

        QCOMPARE(shown(table), (QStringList {QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.9")}));
        QCOMPARE(tableOf(table)->item(0, 0)->toolTip(), QStringLiteral("built once"));
        QCOMPARE(toolTipLines(table, 1).value(0), QStringLiteral("10.0.0.9"));
    }

    // Double-click or Enter on a row opens a read-only view of the record
    // under the device's name; Esc closes it.
    void detailsViewOpensAndCloses_data()
    {
        QTest::addColumn<bool>("byEnter");
        QTest::newRow("double-click") << false;
        QTest::newRow("Enter") << true;
    }

    void detailsViewOpensAndCloses()
    {
        QFETCH(bool, byEnter);
        IpsTabWid *table = makeTable(false);
        recordInJob(failedWithReason());
        records->store(failedWithReason());
        table->timeoutDone();
        placeholder->show();
        QVERIFY(QTest::qWaitForWindowExposed(placeholder.get()));
        // No view exists until one is asked for.
        QCOMPARE(table->detailsView(), nullptr);

        QTableWidget *view = tableOf(table);
        if (byEnter) {
            // Enter acts on the current row, so the table needs both the focus and a current cell
            // first.
            view->setFocus();
            view->setCurrentCell(0, 0);
            QTest::keyClick(view, Qt::Key_Return);
        } else {
            const QPoint centre = view->visualItemRect(view->item(0, 0)).center();
            // A single click comes first, as with a real mouse, and must not stop the double click
            // from opening the view.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
        }

        // QPointer turns null when the dialog is deleted, which is how the end of the test sees it
        // go; a plain pointer would dangle.
        QPointer<QDialog> details = table->detailsView();
        QVERIFY(details);
        QTRY_VERIFY(details->isVisible());
        QCOMPARE(details->windowTitle(), QStringLiteral("Device 10.0.0.5"));
        QCOMPARE(details->accessibleName(), QStringLiteral("Device 10.0.0.5"));
        // The address is not among the fields here, as the window title already gives it.
        QCOMPARE(detailLines(details), fiveFieldsOfTheFailure());

        QTest::keyClick(details, Qt::Key_Escape);
        // Closing has to delete the dialog, not just hide it, and the table must then report no
        // view. Deletion may wait for the event loop, hence the retry.
        QTRY_VERIFY(details.isNull());
        QCOMPARE(table->detailsView(), nullptr);
    }

    // A device already on the expected version counts among the successes,
    // told apart by a mark the job record never gets: its lists (and so the
    // export) keep the bare address.
    void currentDeviceIsMarked()
    {
        IpsTabWid *table = makeTable(true);
        recordInJob(current(QStringLiteral("10.0.0.7")));
        recordInJob(proven());
        // The mark can only come from this record's result: both devices are filed as successes in
        // the job.
        records->store(current(QStringLiteral("10.0.0.7")));
        records->store(proven());
        table->timeoutDone();

        QCOMPARE(shown(table),
                 (QStringList {QStringLiteral("10.0.0.7 (current)"), QStringLiteral("10.0.0.6")}));
        QCOMPARE(JobState::instance()->snapshot().okList,
                 (QStringList {QStringLiteral("10.0.0.7"), QStringLiteral("10.0.0.6")}));
        // Column 2 of a result row holds the address, and it has to be without the mark too.
        QCOMPARE(JobState::instance()->snapshot().resultRows.value(0).value(2), QStringLiteral("10.0.0.7"));
        QVERIFY(toolTipLines(table, 0).contains(
            QStringLiteral("Result: Current (already on the expected version; nothing sent)")));

        // The view is opened for the bare address.
        table->itemDoubleClicked(tableOf(table)->item(0, 0));
        QPointer<QDialog> details = table->detailsView();
        QVERIFY(details);
        QCOMPARE(details->windowTitle(), QStringLiteral("Device 10.0.0.7"));
        details->close();
        QTRY_VERIFY(details.isNull());
    }

    // The engine's records reach the store across threads, and a new run
    // empties it before its own records come: none of the last run stays.
    void newRunClearsRecords()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        RunEngine engine(JobState::instance());
        // The probe and the callback passed to run both return true at once, so every target is
        // expected to end as Successful.
        engine.setProbe([](const QString &) { return true; });
        // Has to come before the first run, or its records would pass unseen.
        records->watch(&engine);
        QSignalSpy changes(records.get(), &DeviceRecords::changed);

        runOnItsThread(&engine, dir.filePath(QStringLiteral("first.csv")),
                       {QStringLiteral("127.0.0.21"), QStringLiteral("127.0.0.22")});
        // The wait for the run's thread does not process events, so whatever that run queued for
        // this thread is delivered only while QTRY_COMPARE retries.
        QTRY_COMPARE(records->size(), 2);
        QVERIFY(records->find(QStringLiteral("127.0.0.21")));
        QCOMPARE(records->find(QStringLiteral("127.0.0.22"))->result, QStringLiteral("Successful"));

        runOnItsThread(&engine, dir.filePath(QStringLiteral("second.csv")), {QStringLiteral("127.0.0.23")});
        // Waiting for the new address first means that the old records must already be gone when
        // the size is compared.
        QTRY_VERIFY(records->find(QStringLiteral("127.0.0.23")));
        QCOMPARE(records->size(), 1);
        QCOMPARE(records->find(QStringLiteral("127.0.0.21")), nullptr);
        // Two run starts and three stored records make five changes: 1 + 2 for the first run and 1
        // + 1 for the second.
        QVERIFY(changes.count() >= 5);
    }

private:
    // The casts give both branches the common type IpsTabWid. The placeholder owns the table; the
    // long interval keeps its timer from ticking between a test's steps, so timeoutDone decides
    // when rows change.
    IpsTabWid *makeTable(bool succeeded)
    {
        IpsTabWid *table = succeeded ? static_cast<IpsTabWid *>(new OksTabWid(placeholder.get()))
                                     : static_cast<IpsTabWid *>(new ErrsTabWid(placeholder.get()));
        table->setRefreshInterval(QuietRefreshMs);
        table->setRecords(records.get());
        return table;
    }

    // One run to its end, on a thread of its own as in the window.
    void runOnItsThread(RunEngine *engine, const QString &journalPath, const QStringList &addresses)
    {
        auto journal = std::make_shared<RunJournal>();
        QVERIFY(journal->create(journalPath));
        engine->setJournal(journal);
        RunOptions options;
        // No pause between devices, to keep the run short.
        options.pauseMs = 0;
        const QList<RunTarget> targets
            = RunEngine::targetsOf(addresses, PackageImage::fromBytes("firmware", QStringLiteral("fw.bin")));
        // Targets and options are copied into the lambda, but the engine is captured as a pointer
        // and has to outlive the thread; the wait below sees to that.
        std::unique_ptr<QThread> thread(QThread::create([engine, targets, options] {
            engine->run(targets, options, [](const RunTarget &, int) { return true; });
        }));
        thread->start();
        // The thread must have ended before its unique_ptr deletes it. The limit of 30 s turns a
        // run that hangs into a failure.
        QVERIFY(thread->wait(30000));
    }

    // Declared before the placeholder: members are destroyed in reverse order, so the tables go
    // before the store they point to here as well.
    std::unique_ptr<DeviceRecords> records;
    std::unique_ptr<QWidget> placeholder;
};

QTEST_MAIN(TestTableDetails)
#include "test_tabledetails.moc"
