#include "gui/tables/ipstabwid.h"

#include "core/run/jobstate.h"

IpsTabWid::IpsTabWid(QWidget *parent)
    : ComTableWid(parent)
    , jobState(JobState::instance())
{
    initHeader();
}

void IpsTabWid::initHeader()
{
    initTable({tr("Upgrade list")}, 0);
}

void IpsTabWid::timeoutDone()
{
    refreshFromList(jobState->ipList());
}

void IpsTabWid::refreshFromList(const QStringList &list)
{
    // An unchanged list usually shares its data with the copy kept here, and
    // the comparison then costs nothing.
    if (shownVersion == contentVersion() && list == shownList)
        return;
    // An emptied list (a new run, an empty range) leaves no rows behind: rows
    // of "---" would read as devices still to come.
    setRowCountExact(list.size());
    for (int row = 0; row < list.size(); ++row)
        setCell(row, 0, list.at(row));
    shownList = list;
    shownVersion = contentVersion();
}
