#pragma once

#include "cli/batchoptions.h"
#include "core/transfer/snmpprofile.h"

#include <QHash>
#include <QString>
#include <QStringList>

class TerminalOutput;

// The passwords of a run: all of them from --credentials, or the one password
// of a single login from its file, the environment or the prompt; and the
// SNMP settings that read the devices' versions, from the same credentials
// file, or a v2c community from a file or the environment (never an argument;
// EnvironmentSecrets took it out of the environment at the start). A refusal
// is said on standard error. A file given as "-" is standard input, read once
// for the whole run and never from a terminal. Files are read as SecretText
// decodes them. A password or community from a file or the environment that
// ends in white space is refused before any device is touched; one typed at
// the prompt is taken as typed, so that a password that really ends in a
// blank can still be given. Main thread.
class SecretReader final
{
public:
    static constexpr qint64 MaxPasswordFileBytes = 4096;

    SecretReader(const BatchOptions &options, TerminalOutput *output);

    // The password of each user; false (after the message) when one is missing.
    bool readPasswords(const QStringList &users, QHash<QString, QString> *passwords);
    // The named SNMP profiles of the credentials file; false (after the
    // message) when one is missing.
    bool readSnmpProfiles(const QStringList &names, QHash<QString, SnmpProfile> *profiles);
    // The v2c community from --snmp-community-file's first line, else from
    // PELLMORE_SNMP_COMMUNITY; false (after the message) when neither gives one.
    bool readCommunity(SnmpProfile *profile);

private:
    bool readPassword(QString *password);
    // The bytes of the file an option names, or of standard input for "-";
    // noun names the secret in the refusal ("password", "credentials").
    bool readSecretFile(const QString &option, const QString &path, const QString &noun, qint64 maxBytes,
                        QByteArray *bytes);
    // The same file's text, decoded (SecretText::decode).
    bool readSecretText(const QString &option, const QString &path, const QString &noun, qint64 maxBytes,
                        QString *text);
    // A file as the messages name it: "standard input" for "-".
    static QString shownName(const QString &path);
    // what (the place of the secret) ends with white space: refused, with how to write it without.
    bool refuseWhiteSpace(const QString &what, const QString &noun, const QString &howWithout);
    // The credentials file as its messages name it.
    QString credentialsName() const;
    void warnIfOthersMayRead(const QString &path);
    bool refuse(const QString &message);

    const BatchOptions &options;
    TerminalOutput *output;
};
