#pragma once

#include "cli/batchoptions.h"
#include "cli/packageuse.h"
#include "core/run/inventory.h"
#include "core/run/runtarget.h"

#include <QList>
#include <QString>
#include <QStringList>

class QDir;
class TerminalOutput;

// The targets of a run, planned from the command line before any device is
// touched: a list with one type, package and login (an address, a range, an
// import or a journal's failed devices), or an inventory whose rows carry
// their own. Every package is checked and copied once; every password is read.
// A refusal is said on standard error. Main thread.
class TargetPlanner final
{
public:
    TargetPlanner(const BatchOptions &options, TerminalOutput *output);

    // False (after the message) when the input is bad, or when a retry's
    // journal shows every device done (then nothingToRetry()).
    bool plan();
    // The journal of --retry-failed has no device left to retry: there is
    // no run, and that is no error.
    bool nothingToRetry() const { return nothingLeft; }

    const QList<RunTarget> &targets() const { return plannedTargets; }
    // The targets' addresses as typed, in list order.
    const QStringList &addresses() const { return plannedAddresses; }
    const QList<PackageUse> &packages() const { return packageUses; }
    // The password of a run with one login, for the job record.
    QString singlePassword() const { return onePassword; }
    bool hasType(int devType) const;

private:
    bool refuse(const QString &message);
    bool finishWithNothingToRetry(const QString &why);
    bool planList();
    bool planInventory();
    bool keepRowsToRetry(QList<Inventory::Row> *rows);
    // Each target's version reading and watching: its row's settings (rows
    // in the order of the targets; none for a list), else the command
    // line's. False (after the message) when SNMP settings are missing.
    bool planVersionReads(const QList<Inventory::Row> &rows, const QString &name);
    // The package a row names, inside the inventory's folder; false (after
    // the message) when it leads elsewhere or is no regular file.
    bool packageInFolder(const QDir &folder, const QString &cell, const QString &where, QString *path);
    // Checks the package at path for devType (and, when given, the SHA-256
    // of its copy) and adds its copy to packages; where leads each message.
    bool takePackage(const QString &path, int devType, const QString &where,
                     const QString &expectedSha256 = QString());
    bool checkDigest(const PackageUse &use, const QString &expected, const QString &where);

    const BatchOptions &options;
    TerminalOutput *output;
    QList<RunTarget> plannedTargets;
    QStringList plannedAddresses;
    QList<PackageUse> packageUses;
    QString onePassword;
    bool nothingLeft = false;
};
