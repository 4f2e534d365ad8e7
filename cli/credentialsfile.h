#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The passwords of a fleet's logins, one "user:password" a line: the user
// ends at the first colon, the password is the rest of the line as it stands.
// Empty lines and lines that begin with "#" do not count. Kept out of the
// command line and readable by its owner alone (mode 0600).
class CredentialsFile
{
public:
    static constexpr qint64 MaxBytes = 64 * 1024;

    // The passwords by user; false with "name:line: reason" (never a password).
    static bool parse(const QByteArray &bytes, const QString &name, QHash<QString, QString> *passwords,
                      QString *error);
};
