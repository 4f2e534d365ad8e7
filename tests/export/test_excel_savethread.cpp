/*
 * Tests Excel_SaveThread without the dialog. Each test starts a save with startSave(), waits for
 * saveFinished through a QSignalSpy and then looks at the directory or the workbook. startSave()
 * takes the target without ".xlsx", and its return value says only whether the save was started;
 * the outcome is the bool in the signal. Two tests use the before-save hook to act at the point
 * where the records are written and the file is not yet in place.
 */
#include "core/export/excel_savethread.h"
#include "core/run/jobstate.h"
#include "outcomefiles.h"
#include "workbookreader.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestExcelSaveThread final : public QObject
{
    Q_OBJECT

private slots:
    void writesOneRowPerRecord_data()
    {
        QTest::addColumn<QList<QStringList>>("rows");
        // The first record has an empty reason, so this row also covers an empty text in a sheet
        // that is five columns wide.
        QTest::newRow("outcome records") << OutcomeFiles::recordThreeOutcomes(QStringLiteral("127.0.0.02"));
        // A short record before a long one: the width comes from the longest record, not from the
        // first.
        QTest::newRow("uneven records") << QList<QStringList> {
            {QStringLiteral("1"), QStringLiteral("2")},
            {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
             QStringLiteral("e")},
        };
    }
    void writesOneRowPerRecord()
    {
        QFETCH(QList<QStringList>, rows);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Excel_SaveThread thread;
        // Created before the start, so the signal cannot be missed however fast the save ends.
        QSignalSpy finished(&thread, &Excel_SaveThread::saveFinished);
        QCOMPARE(thread.progressPercent(), 0);

        QVERIFY(thread.startSave(dir.filePath(QStringLiteral("res")), rows));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(thread.progressPercent(), 100);
        QVERIFY(!thread.isSaving());

        // The whole list is compared, so a temporary file left beside the workbook fails here too.
        QCOMPARE(OutcomeFiles::entries(dir.path()), QStringList {QStringLiteral("res.xlsx")});
        const ReadWorkbook book = WorkbookReader::read(dir.filePath(QStringLiteral("res.xlsx")));
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.sheets, QStringList {QStringLiteral("Sheet1")});
        // The reader gives rows of equal length. In the uneven case widest is 5, so the first row
        // is expected as "1", "2" and three empty texts.
        int widest = 0;
        for (const QStringList &row : rows)
            widest = qMax(widest, row.size());
        QCOMPARE(book.texts.size(), rows.size()); // no header row
        for (int r = 0; r < rows.size(); ++r) {
            QStringList expected = rows.at(r);
            while (expected.size() < widest)
                expected.append(QString());
            QCOMPARE(book.texts.at(r), expected);
            // Every text is a text cell; an empty one is no cell at all.
            for (int c = 0; c < rows.at(r).size(); ++c)
                QCOMPARE(book.types.at(r).at(c),
                         rows.at(r).at(c).isEmpty() ? QStringLiteral("n") : QStringLiteral("s"));
        }
    }

    // The record list is copied at the start: later runs do not change the save.
    void savesItsOwnCopyAndRefusesASecondSave()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QList<QStringList> rows = OutcomeFiles::recordThreeOutcomes(QStringLiteral("127.0.0.02"));
        // The semaphores outlive the thread, and the gate opens before the
        // thread's destructor waits for it: a failed check must not hang the run.
        QSemaphore reached;
        QSemaphore gate;
        Excel_SaveThread thread;
        // Locals are destroyed in reverse order, so this guard, declared after the thread, runs
        // before the thread's destructor. In a passing run it adds a second permit that nobody
        // takes.
        const auto openGate = qScopeGuard([&] { gate.release(); });
        // The hook runs on the save thread: reached tells the test that the save got this far, and
        // gate holds it there until it is released.
        thread.setBeforeSaveHook([&] {
            reached.release();
            gate.acquire();
        });
        QSignalSpy finished(&thread, &Excel_SaveThread::saveFinished);
        QVERIFY(thread.startSave(dir.filePath(QStringLiteral("first")), rows));
        // This blocks without running the event loop, so the save has to reach the hook without
        // any help from this thread.
        QVERIFY(reached.tryAcquire(1, 30000));
        // Changes the shared job record while the save is held, to show that the workbook no
        // longer depends on it.
        JobState::instance()->beginRun();

        // Every cell is written, but the workbook is not in place yet.
        QCOMPARE(thread.progressPercent(), 100);
        QVERIFY(thread.isSaving());
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("first.xlsx"))));
        QVERIFY(!thread.startSave(dir.filePath(QStringLiteral("second")), rows));
        // Neither the held save nor the refused one has emitted the signal; a refusal shows in the
        // return value alone.
        QCOMPARE(finished.count(), 0);

        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        // No padding is needed here, because the reasons of the two failed devices make the sheet
        // as wide as the records.
        QCOMPARE(WorkbookReader::read(dir.filePath(QStringLiteral("first.xlsx"))).texts, rows);

        // Idle again: the same thread object takes the next save.
        thread.setBeforeSaveHook({});
        QVERIFY(thread.startSave(dir.filePath(QStringLiteral("second")), rows.mid(0, 1)));
        // The spy counts over both saves, so the second result is at index 1.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30000);
        QCOMPARE(finished.at(1).at(0).toBool(), true);
        // A successful device's reason is an empty cell: alone, its row has four columns.
        QCOMPARE(WorkbookReader::read(dir.filePath(QStringLiteral("second.xlsx"))).texts,
                 QList<QStringList> {rows.at(0).mid(0, 4)});
        QCOMPARE(OutcomeFiles::entries(dir.path()),
                 (QStringList {QStringLiteral("first.xlsx"), QStringLiteral("second.xlsx")}));
    }

    // An existing target, whether there from the start or created while the
    // records were being written, is never touched, and nothing is left beside it.
    void neverReplacesAnExistingTarget_data()
    {
        QTest::addColumn<bool>("appearsDuringSave");
        QTest::newRow("there from the start") << false;
        QTest::newRow("created during the save") << true;
    }
    void neverReplacesAnExistingTarget()
    {
        QFETCH(bool, appearsDuringSave);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Declared before the thread, so the reference held by the hook stays valid as long as the
        // thread can call it.
        const QString target = dir.filePath(QStringLiteral("res.xlsx"));
        Excel_SaveThread thread;
        // A file created in the hook comes too late for a check at the start of the save; the step
        // that puts the workbook in place has to notice it.
        if (appearsDuringSave)
            thread.setBeforeSaveHook([&] { OutcomeFiles::writeNewFile(target, "theirs"); });
        else
            QVERIFY(OutcomeFiles::writeNewFile(target, "theirs"));
        QSignalSpy finished(&thread, &Excel_SaveThread::saveFinished);

        // The start is accepted even when the target is already there; the failure arrives through
        // the signal.
        QVERIFY(thread.startSave(dir.filePath(QStringLiteral("res")),
                                 OutcomeFiles::recordThreeOutcomes(QStringLiteral("127.0.0.02"))));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(OutcomeFiles::readFile(target), QByteArray("theirs"));
        QCOMPARE(OutcomeFiles::entries(dir.path()), QStringList {QStringLiteral("res.xlsx")});
        QVERIFY(!thread.isSaving());
    }

    void failsWhereNoFileCanBeCreated()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Excel_SaveThread thread;
        QSignalSpy finished(&thread, &Excel_SaveThread::saveFinished);
        // The folder "missing" does not exist. This is no reason to refuse the start either, only
        // to finish with false.
        QVERIFY(thread.startSave(dir.filePath(QStringLiteral("missing/res")),
                                 OutcomeFiles::recordThreeOutcomes(QStringLiteral("127.0.0.02"))));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(thread.progressPercent(), 0);
        // An empty list also shows that the save did not create the missing folder.
        QVERIFY(OutcomeFiles::entries(dir.path()).isEmpty());
    }
};

// No widget is used, so the event loop of QCoreApplication is enough for the waits.
QTEST_GUILESS_MAIN(TestExcelSaveThread)
#include "test_excel_savethread.moc"
