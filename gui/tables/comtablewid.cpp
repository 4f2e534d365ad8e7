/*
 * Wraps a table widget so that changes to its rows and texts go through methods that keep the
 * cells uniform and count the changes in `version`. setCell() and the row-count methods leave the
 * count alone when they find nothing to change, so a derived table can tell its own last output
 * from a later change. initTable() sets the columns and comes first, as setCell() ignores a column
 * the table lacks. The timer calls the virtual timeoutDone(), which is empty here and overridden
 * by a table that refreshes itself.
 */
#include "gui/tables/comtablewid.h"

#include "ui_comtablewid.h"

#include <QGridLayout>
#include <QHeaderView>

ComTableWid::ComTableWid(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::ComTableWid)
{
    ui->setupUi(this);
    // A widget holds only one layout, so a parent that already has one is left to place this table
    // itself.
    if (parent && !parent->layout()) {
        auto *fill = new QGridLayout(parent);
        fill->setContentsMargins(0, 0, 0, 10);
        fill->addWidget(this);
    }
    refreshTimer.setInterval(RefreshMs);
    connect(&refreshTimer, &QTimer::timeout, this, &ComTableWid::timeoutDone);
    refreshTimer.start();
}

ComTableWid::~ComTableWid()
{
    delete ui;
}

void ComTableWid::setRefreshInterval(int ms)
{
    refreshTimer.setInterval(ms);
}

void ComTableWid::timeoutDone() { }

void ComTableWid::itemDoubleClicked(QTableWidgetItem *) { }

void ComTableWid::itemClicked(QTableWidgetItem *) { }

QTableWidgetItem *ComTableWid::newCentredItem(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

void ComTableWid::initTable(const QStringList &headerLabels, int rowCount)
{
    QTableWidget *table = ui->tableWidget;
    ++version;
    table->clear();
    // clear() empties the cells but keeps the row count. Rows left over would make ensureRows()
    // believe that they are already filled.
    table->setRowCount(0);
    table->setColumnCount(headerLabels.size());
    table->setHorizontalHeaderLabels(headerLabels);
    // A screen reader names the table as its header does.
    table->setAccessibleName(headerLabels.join(QStringLiteral(", ")));

    QHeaderView *header = table->horizontalHeader();
    header->setMinimumWidth(HeaderMinimumWidth);
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setStretchLastSection(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);

    // initTable() may run several times on one table, as when each constructor of a class chain
    // sets its header; a repeated plain connection would call the slot twice a click.
    connect(table, &QTableWidget::itemDoubleClicked, this, &ComTableWid::itemDoubleClicked,
            Qt::UniqueConnection);
    connect(table, &QTableWidget::itemClicked, this, &ComTableWid::itemClicked, Qt::UniqueConnection);
    ensureRows(rowCount);
}

void ComTableWid::appendRow(const QStringList &texts)
{
    QTableWidget *table = ui->tableWidget;
    const int row = table->rowCount();
    ++version;
    table->insertRow(row);
    // Texts past the last column are dropped, and columns past the last text get no item.
    const int columns = qMin(texts.size(), table->columnCount());
    for (int column = 0; column < columns; ++column)
        table->setItem(row, column, newCentredItem(texts.at(column)));
}

void ComTableWid::appendEmptyRow()
{
    QStringList texts;
    for (int column = 0; column < ui->tableWidget->columnCount(); ++column)
        texts.append(emptyText());
    appendRow(texts);
}

void ComTableWid::ensureRows(int count)
{
    // Grown in one step rather than a row at a time: a new list of tens of
    // thousands of addresses would otherwise reach the view row by row.
    QTableWidget *table = ui->tableWidget;
    const int first = table->rowCount();
    if (count <= first)
        return;
    ++version;
    table->setRowCount(count);
    for (int row = first; row < count; ++row) {
        for (int column = 0; column < table->columnCount(); ++column)
            table->setItem(row, column, newCentredItem(emptyText()));
    }
}

// Drops the given row and those after it: with 5 rows, 3 leaves rows 0 to 2. A row outside the
// table changes nothing.
void ComTableWid::removeRowsFrom(int row)
{
    if (row >= 0 && row < ui->tableWidget->rowCount()) {
        ++version;
        ui->tableWidget->setRowCount(row);
    }
}

// At most one of the two calls acts: from 5 rows, a count of 8 grows the table in the first and a
// count of 3 cuts it in the second.
void ComTableWid::setRowCountExact(int count)
{
    ensureRows(count);
    removeRowsFrom(count);
}

void ComTableWid::setCell(int row, int column, const QString &text)
{
    QTableWidget *table = ui->tableWidget;
    if (row < 0 || column < 0 || column >= table->columnCount())
        return;
    ensureRows(row + 1);
    // Replaced before the comparison, so that an empty text on a cell already showing the
    // placeholder counts as no change.
    const QString shown = text.isEmpty() ? emptyText() : text;
    QTableWidgetItem *item = table->item(row, column);
    if (item && item->text() == shown)
        return;
    ++version;
    if (item)
        item->setText(shown);
    else
        table->setItem(row, column, newCentredItem(shown));
}

// Columns past the last text keep what they show.
void ComTableWid::setRow(int row, const QStringList &texts)
{
    for (int column = 0; column < texts.size(); ++column)
        setCell(row, column, texts.at(column));
}

void ComTableWid::clearRow(int row)
{
    for (int column = 0; column < ui->tableWidget->columnCount(); ++column)
        setCell(row, column, emptyText());
}

void ComTableWid::clearAll()
{
    for (int row = 0; row < ui->tableWidget->rowCount(); ++row)
        clearRow(row);
}

void ComTableWid::setCellToolTip(int row, int column, const QString &text)
{
    // The tool tip belongs to the item, so a cell without one is skipped.
    if (QTableWidgetItem *item = ui->tableWidget->item(row, column))
        item->setToolTip(text);
}

QTableWidget *ComTableWid::tableWidget() const
{
    return ui->tableWidget;
}
