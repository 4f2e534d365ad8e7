/*
 * Runs the same checks on three tables that each show one address list of the JobState singleton.
 * A test picks its table by Kind, changes the list through fillList, calls timeoutDone to bring
 * the rows up to date and reads the cells back. timerRefreshes alone leaves that step to the
 * table's own timer. As the job state outlives each test, it is reset before every one.
 */
#include "core/run/jobstate.h"
#include "gui/tables/errstabwid.h"
#include "gui/tables/ipstabwid.h"
#include "gui/tables/okstabwid.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QTableWidget>
#include <QtTest>

namespace {

// The values also index the arrays in eachTableShowsItsOwnList, so they have to run from 0 without
// gaps and match the array size of 3.
enum Kind { Upgrade, Successful, Failed };

// Failed is handled by the default branch, so every path returns a table. The placeholder owns the
// table, which must not be used after the placeholder is gone.
ComTableWid *makeTable(int kind, QWidget *placeholder)
{
    switch (kind) {
    case Upgrade:
        return new IpsTabWid(placeholder);
    case Successful:
        return new OksTabWid(placeholder);
    default:
        return new ErrsTabWid(placeholder);
    }
}

// Puts the list where the table of that kind reads it: the upgrade list is
// set from the window, the two outcome lists grow device by device in a run.
void fillList(int kind, const QStringList &list)
{
    JobState *job = JobState::instance();
    if (kind == Upgrade) {
        job->setIpList(list);
        return;
    }
    // Starting a run first makes the call replace the outcome list instead of adding to it:
    // filling with three addresses and then with one leaves one.
    job->beginRun();
    for (const QString &address : list)
        job->recordDevice(address, kind == Successful, QStringLiteral("2026-01-01 00:00:00"),
                          kind == Successful ? QStringLiteral("Successful") : QStringLiteral("Failure"));
}

// Ends the test program when the table is absent, so callers can use the result directly.
QTableWidget *tableOf(ComTableWid *wid)
{
    auto *table = wid->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    if (!table)
        qFatal("no tableWidget");
    return table;
}

// The texts shown, top to bottom; a cell that is not centred shows as "<not centred>".
QStringList shown(ComTableWid *wid)
{
    QTableWidget *table = tableOf(wid);
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem *item = table->item(row, 0);
        if (!item)
            texts.append(QStringLiteral("<none>"));
        else if (item->textAlignment() != Qt::AlignCenter)
            texts.append(QStringLiteral("<not centred>"));
        else
            texts.append(item->text());
    }
    return texts;
}

QStringList addresses(int first, int count)
{
    QStringList list;
    for (int i = first; i < first + count; ++i)
        list.append(QStringLiteral("10.0.0.%1").arg(i));
    return list;
}

} // namespace

// Most tests run once per Kind through a _data slot. The two without one either need all three
// tables at once or look at the upgrade list alone.
class TestIpsTabWid final : public QObject
{
    Q_OBJECT

private:
    // Kept out of the private slots, since QtTest would otherwise run it as a test. The enum
    // values are cast to int because that is the type of the column.
    static void addKinds()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("upgrade") << int(Upgrade);
        QTest::newRow("successful") << int(Successful);
        QTest::newRow("fail") << int(Failed);
    }

private slots:
    // QtTest calls this before every data row too, so no kind starts with the list the previous
    // one left behind.
    void init() { JobState::instance()->reset(); }

    // Does not use addKinds, because each row also carries the class name and header expected for
    // its kind.
    void startsWithItsHeaderOnly_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("header");
        QTest::newRow("upgrade") << int(Upgrade) << "IpsTabWid"
                                 << "Upgrade list";
        QTest::newRow("successful") << int(Successful) << "OksTabWid"
                                    << "Successful list";
        QTest::newRow("fail") << int(Failed) << "ErrsTabWid"
                              << "Fail list";
    }
    void startsWithItsHeaderOnly()
    {
        QFETCH(int, kind);
        QFETCH(QString, className);
        QFETCH(QString, header);
        QWidget placeholder;
        ComTableWid *wid = makeTable(kind, &placeholder);
        // metaObject() is virtual, so this names the class actually created although the pointer
        // is of the base type.
        QCOMPARE(QString::fromLatin1(wid->metaObject()->className()), className);
        QVERIFY(qobject_cast<QGridLayout *>(placeholder.layout()));
        QTableWidget *table = tableOf(wid);
        QCOMPARE(table->columnCount(), 1);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), header);
        QCOMPARE(table->rowCount(), 0);
        // A tick with an empty list must not add a row, not even a blank one.
        wid->timeoutDone();
        QCOMPARE(table->rowCount(), 0);
    }

    void rowsFollowTheList_data() { addKinds(); }
    void rowsFollowTheList()
    {
        QFETCH(int, kind);
        QWidget placeholder;
        ComTableWid *wid = makeTable(kind, &placeholder);
        // The lengths go 3, 5, 2, so the table has to grow by two rows and then drop three, while
        // every address changes as well.
        for (const QStringList &list : {addresses(1, 3), addresses(11, 5), addresses(21, 2)}) {
            fillList(kind, list);
            wid->timeoutDone();
            QCOMPARE(shown(wid), list);
        }
    }

    // A new run empties the lists: the table shows only its header then, and
    // no rows of the previous run.
    void emptiedListLeavesNoRows_data() { addKinds(); }
    void emptiedListLeavesNoRows()
    {
        QFETCH(int, kind);
        QWidget placeholder;
        ComTableWid *wid = makeTable(kind, &placeholder);
        fillList(kind, addresses(1, 3));
        wid->timeoutDone();
        fillList(kind, {});
        wid->timeoutDone();
        QCOMPARE(shown(wid), QStringList());
        // Filling the list again shows that the table still follows it after having been empty.
        fillList(kind, addresses(7, 1));
        wid->timeoutDone();
        QCOMPARE(shown(wid), addresses(7, 1));
    }

    void emptyTextShowsDashes_data() { addKinds(); }
    void emptyTextShowsDashes()
    {
        QFETCH(int, kind);
        QWidget placeholder;
        ComTableWid *wid = makeTable(kind, &placeholder);
        fillList(kind, {QStringLiteral("10.0.0.1"), QString(), QStringLiteral("10.0.0.3")});
        wid->timeoutDone();
        QCOMPARE(shown(wid), (QStringList {"10.0.0.1", "---", "10.0.0.3"}));
    }

    void eachTableShowsItsOwnList()
    {
        // The placeholders own the tables, so the array of plain pointers needs no cleanup.
        QWidget placeholders[3];
        ComTableWid *tables[3];
        for (int kind : {Upgrade, Successful, Failed})
            tables[kind] = makeTable(kind, &placeholders[kind]);
        JobState *job = JobState::instance();
        job->setIpList(addresses(1, 3));
        // Starting the run must leave the upgrade list alone: its table is expected to show all
        // three addresses below.
        job->beginRun();
        job->recordDevice(QStringLiteral("10.0.0.1"), true, QString(), QStringLiteral("Successful"));
        job->recordDevice(QStringLiteral("10.0.0.2"), false, QString(), QStringLiteral("Failure"));
        job->recordDevice(QStringLiteral("10.0.0.3"), true, QString(), QStringLiteral("Successful"));
        for (ComTableWid *table : tables)
            table->timeoutDone();
        QCOMPARE(shown(tables[Upgrade]), addresses(1, 3));
        QCOMPARE(shown(tables[Successful]), (QStringList {"10.0.0.1", "10.0.0.3"}));
        QCOMPARE(shown(tables[Failed]), QStringList {"10.0.0.2"});
    }

    void timerRefreshes_data() { addKinds(); }
    void timerRefreshes()
    {
        QFETCH(int, kind);
        QWidget placeholder;
        ComTableWid *wid = makeTable(kind, &placeholder);
        // With 10 ms between ticks the table refreshes by itself; QTRY_COMPARE runs the event loop
        // that its timer needs.
        wid->setRefreshInterval(10);
        fillList(kind, addresses(1, 4));
        QTRY_COMPARE(shown(wid), addresses(1, 4));
        fillList(kind, addresses(5, 2));
        QTRY_COMPARE(shown(wid), addresses(5, 2));
    }

    void unchangedListRewritesNothing_data() { addKinds(); }
    void unchangedListRewritesNothing()
    {
        QFETCH(int, kind);
        QWidget placeholder;
        ComTableWid *wid = makeTable(kind, &placeholder);
        fillList(kind, addresses(1, 50));
        wid->timeoutDone();
        QTableWidget *table = tableOf(wid);
        // Comparing the pointer later shows that the item itself was kept, not replaced by another
        // with the same text.
        const QTableWidgetItem *first = table->item(0, 0);
        QAbstractItemModel *model = table->model();
        // The spies are created after the first tick, so the insertion of the 50 rows is not
        // counted.
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        wid->timeoutDone();
        QCOMPARE(changed.count() + inserted.count() + removed.count(), 0);
        QCOMPARE(table->item(0, 0), first);
        // One changed address rewrites one cell.
        QStringList list = addresses(1, 50);
        list[17] = QStringLiteral("10.0.1.17");
        // For the outcome tables this passes through an empty list, but no tick happens in
        // between, so the table never sees it.
        fillList(kind, list);
        wid->timeoutDone();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(shown(wid), list);
    }

    // Whatever else changed the table, the next tick shows the list again.
    void tickRepairsOtherChanges_data() { addKinds(); }
    void tickRepairsOtherChanges()
    {
        QFETCH(int, kind);
        QWidget placeholder;
        ComTableWid *wid = makeTable(kind, &placeholder);
        fillList(kind, addresses(1, 4));
        wid->timeoutDone();
        // The job's list does not change here, so a tick that only compared it with the last list
        // seen would leave the dashes in place.
        wid->clearAll();
        wid->timeoutDone();
        QCOMPARE(shown(wid), addresses(1, 4));
        // One foreign text and one row too many: the tick has to restore the cell and also drop
        // the fifth row.
        wid->setCell(2, 0, QStringLiteral("10.9.9.9"));
        wid->appendEmptyRow();
        wid->timeoutDone();
        QCOMPARE(shown(wid), addresses(1, 4));
        // Leaves only the first row, so the tick has to add the other three again.
        wid->removeRowsFrom(1);
        wid->timeoutDone();
        QCOMPARE(shown(wid), addresses(1, 4));
    }

    // An equal list in new storage is still recognised as unchanged.
    void equalListInNewStorageRewritesNothing()
    {
        QWidget placeholder;
        ComTableWid *wid = makeTable(Upgrade, &placeholder);
        fillList(Upgrade, addresses(1, 20));
        wid->timeoutDone();
        QSignalSpy changed(tableOf(wid)->model(), &QAbstractItemModel::dataChanged);
        // addresses() builds a new list on each call, so only comparing the strings themselves can
        // show that nothing changed.
        fillList(Upgrade, addresses(1, 20));
        wid->timeoutDone();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(shown(wid), addresses(1, 20));
    }

    void cellsCannotBeEdited_data() { addKinds(); }
    void cellsCannotBeEdited()
    {
        QFETCH(int, kind);
        QWidget placeholder;
        ComTableWid *wid = makeTable(kind, &placeholder);
        fillList(kind, addresses(1, 2));
        wid->timeoutDone();
        placeholder.resize(300, 200);
        placeholder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&placeholder));
        QTableWidget *table = tableOf(wid);
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        // The item's rectangle is only meaningful once the window is laid out, which is why it is
        // shown first.
        const QPoint cell = table->visualItemRect(table->item(0, 0)).center();
        // Double click, F2 and typing are the usual ways to open an editor in an item view; Return
        // would commit what was typed.
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell);
        QTest::keyClick(table, Qt::Key_F2);
        QTest::keyClicks(table, QStringLiteral("9.9.9.9"));
        QTest::keyClick(table, Qt::Key_Return);
        // The default editor for text is a QLineEdit below the table, and findChild searches all
        // levels.
        QVERIFY(!table->findChild<QLineEdit *>());
        QCOMPARE(shown(wid), addresses(1, 2));
    }
};

QTEST_MAIN(TestIpsTabWid)
#include "test_ipstabwid.moc"
