#pragma once

#include "core/transfer/snmpprofile.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// The passwords of a fleet's logins, one "user:password" a line: the user
// ends at the first colon, the password is the rest of the line as it stands;
// one that ends in white space is refused, never sent. The file is UTF-8, or
// UTF-16 or UTF-8 after a byte order mark (SecretText).
// After the logins, SNMP profiles may follow, each a section:
//   [snmp NAME]
//   version = 3          (2c or 3)
//   user = monitor       (3)
//   auth = SHA-256       (3: SHA or SHA-256)
//   auth_key = ...       (3, at least 8 characters)
//   priv = AES           (3)
//   priv_key = ...       (3, at least 8 characters)
//   community = ...      (2c)
//   port = 161           (optional)
// A section runs to the next one; a value is the rest of its line after "=",
// trimmed, "#" included. Empty lines and lines that begin with "#" do not
// count. Every login comes before the first section. Kept out of the command
// line and readable by its owner alone (mode 0600).
class CredentialsFile
{
public:
    static constexpr qint64 MaxBytes = 64 * 1024;
    // Letters, digits, '.', '_' and '-', so that a profile can be named on a command line.
    static constexpr int MaxProfileNameChars = 64;

    // The passwords by user; the profiles are read and checked, then left
    // out. False with "name:line: reason" (never a password or key).
    static bool parse(const QByteArray &bytes, const QString &name, QHash<QString, QString> *passwords,
                      QString *error);
    // The passwords by user and the SNMP profiles by name, each one valid
    // (SnmpProfile::isValid); false with "name:line: reason", never a secret.
    static bool parse(const QByteArray &bytes, const QString &name, QHash<QString, QString> *passwords,
                      QHash<QString, SnmpProfile> *snmpProfiles, QString *error);
};
