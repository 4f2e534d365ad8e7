#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// A window run that did not reach its end (the program or the workstation
// went down), as its journal tells it: what the window offers to load again at
// its next start. Any thread.
struct UnfinishedRun
{
    // At most this many of the newest journals are looked at, so that a
    // large folder does not hold the start up.
    static constexpr int MaxJournalsLooked = 50;

    QString journalPath;
    QDateTime started; // the time of the journal's first record
    int devices = 0;
    int upgraded = 0; // "Successful" or "Current"
    int failed = 0; // "Failure" or "IP isn't existence"
    int notTried = 0; // still "Planned" (waiting or in flight) or "Held"
    int devType = -1;
    QString packagePath;
    QStringList notUpgraded; // in the order of the run

    // The newest window journal of folder decides: an UnfinishedRun when it
    // did not end and its offer was not answered yet, false otherwise.
    // pellmore-batch's journals are passed over.
    static bool findNewest(const QString &folder, UnfinishedRun *run);
    // Reads one journal: false when it is no window run's or the run ended.
    static bool fromJournal(const QString &path, UnfinishedRun *run);
    // Remembers, beside the journal, that its offer was answered: it is not
    // offered again.
    static bool markAnswered(const QString &journalPath, QString *error = nullptr);
    static bool isAnswered(const QString &journalPath);
};
