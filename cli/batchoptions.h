#pragma once

#include "core/run/runjournal.h"
#include "core/run/runoptions.h"

#include <QString>
#include <QStringList>

class QCommandLineParser;

// The command line of pellmore-batch, read into what a run needs. Everything
// given is checked here, before any device is touched: the targets with the
// window's rules and messages, the numbers, the password's source.
struct BatchOptions
{
    // The most an address list read by --import may hold.
    static constexpr qint64 MaxImportBytes = 32 * 1024 * 1024;

    enum class Action { Run, Help, Version };
    enum class Targets { None, Single, Range, Import, RetryFailed, Inventory };

    Action action = Action::Run;
    Targets targets = Targets::None;
    QStringList targetArguments;
    // With --inventory: only the rows whose last record in this journal is
    // not "Successful".
    QString retryJournal;
    QString credentialsFile;
    // 1 for "UPGRADE SAFELY", 0 for "IP-PDU/MPDU", as in the job record; -1
    // when an inventory gives the types.
    int devType = -1;
    QString userName;
    QString passwordFile;
    QString packagePath;
    // The SHA-256 the package must have, lower case; empty: not pinned.
    QString sha256;
    // The firmware version read over SNMP before and after the transfer: the
    // OID of its text, the text it must contain, the credentials file's
    // profile or a file with a v2c community.
    QString versionOid;
    QString expectVersion;
    QString snmpProfile;
    QString snmpCommunityFile;
    QString journalPath;
    QString exportPath;
    // -q: on standard error only what went wrong with the run itself; -v: the
    // info lines of every subsystem too.
    bool quiet = false;
    bool verbose = false;
    // --json: standard output carries JSON lines only, human lines go to
    // standard error.
    bool json = false;
    // --check: everything checked and every target asked whether it can be
    // reached; no journal, no transfer.
    bool check = false;
    // --stop-with-parent: the run takes its first signal's step once the
    // program that started it has gone away.
    bool stopWithParent = false;
    RunOptions run;

    // Reads arguments (without the program name); false with a one-line reason.
    bool parse(const QStringList &arguments, QString *error);
    // The addresses the targets name, by the window's rules; false with its
    // message. What was passed over on the way (a journal's torn last line)
    // goes to warnings.
    bool readTargets(QStringList *addresses, QString *error, QStringList *warnings = nullptr) const;

    // With --retry-failed and no --inventory: false when the journal's devices
    // had types, groups or packages other than this command line gives.
    bool checkRetryJournalFitsTheList(const RunJournal::Contents &journal, QString *error) const;

    static QString helpText();
    // Why --check --no-ping refuses "IP-PDU/MPDU" devices.
    static QString noPingCheckRefusal();
    // Why --verify --no-ping refuses a device whose version is not read.
    static QString noPingVerifyRefusal();

private:
    // At most one option reads standard input ("-"); false with the refusal.
    bool checkStandardInputReaders(QString *error) const;
    // The options that prove an upgrade and try devices again.
    bool parseProof(const QCommandLineParser &parser, bool inventory, QString *error);
};
