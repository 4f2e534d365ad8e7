#include "gui/tables/ipstabwid.h"

#include "core/run/jobstate.h"
#include "gui/tables/devicedetailsdlg.h"
#include "gui/tables/devicerecords.h"

#include <QKeyEvent>
#include <QTableWidget>

#include <algorithm>

IpsTabWid::IpsTabWid(QWidget *parent)
    : ComTableWid(parent)
    , jobState(JobState::instance())
{
    initHeader();
    tableWidget()->installEventFilter(this);
}

void IpsTabWid::initHeader()
{
    initTable({tr("Upgrade list")}, 0);
}

void IpsTabWid::setRecords(DeviceRecords *store)
{
    records = store;
    // The next tick takes every row as new and builds its tool tip afresh.
    shownList.clear();
    rowStamps.clear();
}

DeviceDetailsDlg *IpsTabWid::detailsView() const
{
    return detailsDlg;
}

void IpsTabWid::timeoutDone()
{
    refreshFromList(jobState->ipList());
}

QString IpsTabWid::shownText(const QString &address, const DeviceOutcome *) const
{
    return address;
}

void IpsTabWid::refreshFromList(const QStringList &list)
{
    const quint64 revision = records ? records->revision() : 0;
    // An unchanged list usually shares its data with the copy kept here, and
    // the comparison then costs nothing.
    if (shownVersion == contentVersion() && list == shownList && revision == shownRevision)
        return;
    // A table changed from elsewhere may show any tool tip: each is built again.
    if (shownVersion != contentVersion())
        rowStamps.fill(UnknownStamp);
    // An emptied list (a new run, an empty range) leaves no rows behind: rows
    // of "---" would read as devices still to come.
    setRowCountExact(list.size());
    const int knownRows = qMin(rowStamps.size(), list.size());
    rowStamps.resize(list.size());
    std::fill(rowStamps.begin() + knownRows, rowStamps.end(), UnknownStamp);
    for (int row = 0; row < list.size(); ++row)
        showRow(row, list.at(row), row >= shownList.size() || shownList.at(row) != list.at(row));
    shownList = list;
    shownVersion = contentVersion();
    shownRevision = revision;
}

void IpsTabWid::showRow(int row, const QString &address, bool addressChanged)
{
    quint64 stamp = 0;
    const DeviceOutcome *outcome = records ? records->find(address, &stamp) : nullptr;
    setCell(row, 0, shownText(address, outcome));
    // Building a tool tip costs far more than the lookup: only a row whose
    // record or address changed gets a new one. A row that had no record and
    // still has none keeps its empty tool tip, whatever its address.
    const quint64 builtFrom = rowStamps.at(row);
    if (builtFrom == stamp && (!addressChanged || stamp == 0))
        return;
    setCellToolTip(row, 0, DeviceDetailsDlg::toolTipText(address, outcome));
    rowStamps[row] = stamp;
}

void IpsTabWid::itemDoubleClicked(QTableWidgetItem *item)
{
    if (item)
        openDetails(item->row());
}

bool IpsTabWid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == tableWidget() && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            openDetails(tableWidget()->currentRow());
            return true;
        }
    }
    return ComTableWid::eventFilter(watched, event);
}

void IpsTabWid::openDetails(int row)
{
    // A row of "---" or one the list no longer has names no device.
    if (row < 0 || row >= shownList.size())
        return;
    const QString &address = shownList.at(row);
    if (address.isEmpty())
        return;
    // One view at a time: the row asked for last replaces the one open.
    if (detailsDlg)
        detailsDlg->close();
    detailsDlg = new DeviceDetailsDlg(address, records ? records->find(address) : nullptr, this);
    detailsDlg->show();
    detailsDlg->activateWindow();
}
