#pragma once

#include "cli/batchoptions.h"

#include <QHash>
#include <QString>
#include <QStringList>

class TerminalOutput;

// The passwords of a run: all of them from --credentials, or the one password
// of a single login from its file, the environment or the prompt. A refusal
// is said on standard error. Main thread.
class SecretReader final
{
public:
    static constexpr qint64 MaxPasswordFileBytes = 4096;

    SecretReader(const BatchOptions &options, TerminalOutput *output);

    // The password of each user; false (after the message) when one is missing.
    bool readPasswords(const QStringList &users, QHash<QString, QString> *passwords);

private:
    bool readPassword(QString *password);
    void warnIfOthersMayRead(const QString &path);
    bool refuse(const QString &message);

    const BatchOptions &options;
    TerminalOutput *output;
};
