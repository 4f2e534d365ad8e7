/*
 * Exercises ComTableWid without any of its list tables: each test builds a widget of its own,
 * calls its row operations and reads the result back from the QTableWidget inside it. That inner
 * table is found by object name, so renaming it in the widget stops these tests. rows() turns the
 * whole table into strings, so one comparison covers row count, texts and missing items together.
 * Since no widget is shared, the tests depend neither on each other nor on their order.
 */
#include "gui/tables/comtablewid.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QTableWidget>
#include <QtTest>

namespace {

// Replaces both click handlers with counters, so a test can tell one delivery from two; a plain
// flag would hide a signal connected twice.
class CountingTable final : public ComTableWid
{
public:
    using ComTableWid::ComTableWid;
    void itemClicked(QTableWidgetItem *) override { ++clicks; }
    void itemDoubleClicked(QTableWidgetItem *) override { ++doubleClicks; }
    int clicks = 0;
    int doubleClicks = 0;
};

// Ends the test program when the table is absent, because callers use the pointer without a check.
QTableWidget *tableOf(ComTableWid &wid)
{
    auto *table = wid.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    if (!table)
        qFatal("no tableWidget");
    return table;
}

// Row by row, the texts of each row joined with "|"; a missing item shows as "<none>".
QStringList rows(ComTableWid &wid)
{
    QTableWidget *table = tableOf(wid);
    QStringList result;
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
            const QTableWidgetItem *item = table->item(row, column);
            cells.append(item ? item->text() : QStringLiteral("<none>"));
        }
        result.append(cells.join(QLatin1Char('|')));
    }
    return result;
}

// repeated(3, "---|---") is what rows() gives for three blank rows of two columns; a count of 0
// gives an empty list.
QStringList repeated(int count, const QString &text)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(text);
    return list;
}

// A missing item counts as a failure. A table without rows passes, so call this only when rows are
// expected.
bool everyCellCentredAndReadOnly(ComTableWid &wid)
{
    QTableWidget *table = tableOf(wid);
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < table->columnCount(); ++column) {
            const QTableWidgetItem *item = table->item(row, column);
            if (!item || item->textAlignment() != Qt::AlignCenter || (item->flags() & Qt::ItemIsEditable))
                return false;
        }
    }
    return true;
}

} // namespace

class TestComTableWid final : public QObject
{
    Q_OBJECT

private slots:
    void fillsItsPlaceholder()
    {
        QWidget placeholder;
        // Not deleted here: the widget sits in the placeholder's layout as its child and goes with
        // it.
        auto *wid = new ComTableWid(&placeholder);
        QCOMPARE(wid->objectName(), QStringLiteral("ComTableWid"));
        QCOMPARE(wid->font().family(), QStringLiteral("微软雅黑"));
        QCOMPARE(tableOf(*wid)->font().pointSize(), 11);
        auto *layout = qobject_cast<QGridLayout *>(placeholder.layout());
        QVERIFY(layout);
        QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 10));
        QVERIFY(layout->indexOf(wid) >= 0);
        placeholder.resize(300, 200);
        placeholder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&placeholder));
        // The bottom margin of 10 takes its share of the height: 200 - 10 = 190. The layout has to
        // be active for this, hence the wait for the shown window.
        QCOMPARE(wid->geometry(), QRect(0, 0, 300, 190));
    }

    void initTableSetsUpTheHeader()
    {
        ComTableWid wid;
        wid.initTable({QStringLiteral("A"), QStringLiteral("B")}, 3);
        QTableWidget *table = tableOf(wid);
        QCOMPARE(table->columnCount(), 2);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("A"));
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("B"));
        QCOMPARE(rows(wid), repeated(3, QStringLiteral("---|---")));
        QVERIFY(everyCellCentredAndReadOnly(wid));
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QHeaderView *header = table->horizontalHeader();
        QCOMPARE(header->minimumWidth(), 100);
        QVERIFY(header->stretchLastSection());
        QCOMPARE(header->sectionResizeMode(0), QHeaderView::Stretch);
        QVERIFY(!table->isSortingEnabled());

        // Initialised again, nothing of the first table is left.
        wid.initTable({QStringLiteral("X")}, 0);
        // The pointer was fetched before the second initTable, so these checks also need that call
        // to keep the same inner table.
        QCOMPARE(table->columnCount(), 1);
        QCOMPARE(table->rowCount(), 0);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("X"));
    }

    void rowOperations()
    {
        ComTableWid wid;
        wid.initTable({QStringLiteral("A"), QStringLiteral("B")}, 0);
        wid.appendRow({QStringLiteral("a0"), QStringLiteral("b0")});
        wid.appendEmptyRow();
        QCOMPARE(rows(wid), (QStringList {"a0|b0", "---|---"}));

        // Beyond the last row the table grows with empty rows in between.
        wid.setCell(4, 1, QStringLiteral("b4"));
        // Two rows existed, so setting row 4 adds rows 2, 3 and 4, and the untouched cell beside
        // "b4" gets dashes.
        QCOMPARE(rows(wid), (QStringList {"a0|b0", "---|---", "---|---", "---|---", "---|b4"}));
        // Empty text is displayed as dashes, so "a0" turns into "---" and its row stays.
        wid.setCell(0, 0, QString());
        wid.setRow(2, {QStringLiteral("a2"), QStringLiteral("b2")});
        QCOMPARE(rows(wid), (QStringList {"---|b0", "---|---", "a2|b2", "---|---", "---|b4"}));
        wid.clearRow(2);
        QCOMPARE(rows(wid).at(2), QStringLiteral("---|---"));

        wid.removeRowsFrom(3);
        QCOMPARE(rows(wid).size(), 3);
        // Row 7 lies beyond the three that are left, so there is nothing to remove.
        wid.removeRowsFrom(7);
        QCOMPARE(rows(wid).size(), 3);
        // Growing from 3 to 5 adds blank rows; shrinking to 1 afterwards keeps the first row with
        // its "b0".
        wid.setRowCountExact(5);
        QCOMPARE(rows(wid), (QStringList {"---|b0", "---|---", "---|---", "---|---", "---|---"}));
        wid.setRowCountExact(1);
        QCOMPARE(rows(wid), QStringList {"---|b0"});
        wid.setRow(0, {QStringLiteral("a"), QStringLiteral("b")});
        // clearAll blanks the texts but keeps the rows; the one row is still there, centred and
        // read-only.
        wid.clearAll();
        QCOMPARE(rows(wid), QStringList {"---|---"});
        QVERIFY(everyCellCentredAndReadOnly(wid));

        // Cells outside the columns are not there to be set.
        wid.setCell(0, 2, QStringLiteral("x"));
        wid.setCell(-1, 0, QStringLiteral("x"));
        wid.setCell(0, -1, QStringLiteral("x"));
        QCOMPARE(rows(wid), QStringList {"---|---"});
        QCOMPARE(tableOf(wid)->columnCount(), 2);
    }

    void sameTextIsNotRewritten()
    {
        ComTableWid wid;
        wid.initTable({QStringLiteral("A")}, 0);
        wid.setCell(0, 0, QStringLiteral("10.0.0.1"));
        wid.appendEmptyRow();
        // The spy starts after the table is filled, so signals from building the rows are not
        // counted.
        QSignalSpy changes(tableOf(wid)->model(), &QAbstractItemModel::dataChanged);
        wid.setCell(0, 0, QStringLiteral("10.0.0.1"));
        // Row 1 already shows dashes, so neither clearing it nor setting empty text changes what
        // the cell holds.
        wid.clearRow(1);
        wid.setCell(1, 0, QString());
        QCOMPARE(changes.count(), 0);
        wid.setCell(0, 0, QStringLiteral("10.0.0.2"));
        QCOMPARE(changes.count(), 1);
    }

    void clicksReachTheSlotsOnce()
    {
        CountingTable wid;
        wid.initTable({QStringLiteral("A")}, 2);
        // The second call is deliberate: if initTable connected the click signals each time, one
        // click would count as two.
        wid.initTable({QStringLiteral("A")}, 2);
        wid.resize(300, 200);
        wid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wid));
        QTableWidget *table = tableOf(wid);
        // Item rectangles are in viewport coordinates, so the mouse events go to the viewport and
        // not to the table.
        const QPoint cell = table->visualItemRect(table->item(1, 0)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell);
        QCOMPARE(wid.clicks, 1);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell);
        // The click counter is not compared again, as a simulated double click brings presses and
        // releases of its own.
        QCOMPARE(wid.doubleClicks, 1);
    }
};

QTEST_MAIN(TestComTableWid)
#include "test_comtablewid.moc"
