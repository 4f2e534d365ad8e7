#pragma once

#include "gui/tables/comtablewid.h"

class JobState;

// The addresses to upgrade, mirrored from the job record every tick.
class IpsTabWid : public ComTableWid
{
    Q_OBJECT

public:
    explicit IpsTabWid(QWidget *parent = nullptr);

public slots:
    void timeoutDone() override;

protected:
    virtual void initHeader();
    // An emptied list keeps the rows it had, each showing "---", so that the
    // table does not jump while a new run starts.
    void refreshFromList(const QStringList &list);

    JobState *jobState = nullptr;

private:
    // The list last shown and the table's version right after: while both
    // hold, a tick has nothing to do. The copy shares the record's data.
    QStringList shownList;
    quint64 shownVersion = 0;
};
