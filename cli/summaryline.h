#pragma once

#include <QMap>
#include <QString>

struct DeviceOutcome;

// The last line of a run on the terminal: the devices counted by result, the
// failed ones by the category of their reason and the held ones by what held
// them, e.g. "7 successful, 2 failed (1 login refused, 1 unreachable),
// 11 held (failure limit)". Main thread.
class SummaryLine final
{
public:
    void add(const DeviceOutcome &outcome);
    QString text() const;
    // "2 login refused, 1 unreachable": the largest count first, then by
    // name; a lone cause goes without its count.
    static QString counted(const QMap<QString, int> &counts);

private:
    int successful = 0;
    int current = 0; // already on the expected version
    int failed = 0;
    int held = 0;
    QMap<QString, int> failedBy;
    QMap<QString, int> heldBy;
};
