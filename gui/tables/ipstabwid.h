#pragma once

#include "gui/tables/comtablewid.h"

#include <QPointer>
#include <QVector>

class DeviceDetailsDlg;
struct DeviceOutcome;
class DeviceRecords;
class JobState;

// The addresses to upgrade, mirrored from the job record every tick. Each row
// whose device has an outcome record tells it in its tool tip, and opens it in
// a details view on a double-click or Enter.
class IpsTabWid : public ComTableWid
{
    Q_OBJECT

public:
    explicit IpsTabWid(QWidget *parent = nullptr);

    // Where the rows' records are looked up; none, no tool tips.
    void setRecords(DeviceRecords *records);
    // The details view open, or null.
    DeviceDetailsDlg *detailsView() const;

public slots:
    void timeoutDone() override;
    void itemDoubleClicked(QTableWidgetItem *item) override;

protected:
    virtual void initHeader();
    // An emptied list keeps the rows it had, each showing "---", so that the
    // table does not jump while a new run starts.
    void refreshFromList(const QStringList &list);
    // The row's text for the address; the job record's lists hold bare
    // addresses, and a table may add a mark.
    virtual QString shownText(const QString &address, const DeviceOutcome *outcome) const;

    bool eventFilter(QObject *watched, QEvent *event) override;

    JobState *jobState = nullptr;

private:
    void showRow(int row, const QString &address, bool addressChanged);
    void openDetails(int row);

    QPointer<DeviceRecords> records;
    QPointer<DeviceDetailsDlg> detailsDlg;
    // The list last shown, the table's version and the records' revision
    // right after: while all three hold, a tick has nothing to do. The copy
    // shares the record's data.
    QStringList shownList;
    quint64 shownVersion = 0;
    quint64 shownRevision = 0;
    // The stamp of the record each row's tool tip was built from (0: none,
    // an empty tool tip), so that a tick rebuilds only the tool tips whose
    // record changed.
    static constexpr quint64 UnknownStamp = ~quint64(0);
    QVector<quint64> rowStamps;
};
