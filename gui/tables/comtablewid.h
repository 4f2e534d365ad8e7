#pragma once

#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace Ui {
class ComTableWid;
}

class QTableWidget;
class QTableWidgetItem;

// A read-only table whose cells are all centred and show "---" for an empty
// text. It fills the placeholder it is created in and ticks once a second;
// the tables built on it refresh themselves on that tick.
class ComTableWid : public QWidget
{
    Q_OBJECT

public:
    static constexpr int RefreshMs = 1000;
    static constexpr int HeaderMinimumWidth = 100;

    explicit ComTableWid(QWidget *parent = nullptr);
    ~ComTableWid() override;

    static QString emptyText() { return QStringLiteral("---"); }

    // Row and column numbers count from 0.
    void initTable(const QStringList &headerLabels, int rowCount);
    void appendRow(const QStringList &texts);
    void appendEmptyRow();
    void ensureRows(int count);
    void removeRowsFrom(int row);
    void setRowCountExact(int count);
    // Grows the table to reach the row; a cell already showing the text is
    // left alone, so refreshing an unchanged list repaints nothing.
    void setCell(int row, int column, const QString &text);
    void setRow(int row, const QStringList &texts);
    void clearRow(int row);
    void clearAll();

    // Test seam for the refresh tick.
    void setRefreshInterval(int ms);

public slots:
    virtual void timeoutDone();
    virtual void itemDoubleClicked(QTableWidgetItem *item);
    virtual void itemClicked(QTableWidgetItem *item);

protected:
    // Goes up with every change of the table's rows or texts, so that a
    // caller can tell that the table still shows what it last put there.
    quint64 contentVersion() const { return version; }
    // The cell's tool tip; no change of content, so the version stays.
    void setCellToolTip(int row, int column, const QString &text);
    QTableWidget *tableWidget() const;

private:
    static QTableWidgetItem *newCentredItem(const QString &text);

    Ui::ComTableWid *ui;
    QTimer refreshTimer;
    quint64 version = 0;
};
