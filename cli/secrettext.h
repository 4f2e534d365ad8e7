#pragma once

#include <QByteArray>
#include <QString>

// The text of a file that holds a secret, as the systems' own tools write it:
// UTF-8 with or without a byte order mark (PowerShell 7, Notepad), and UTF-16
// little or big endian after its byte order mark (Windows PowerShell's ">"
// and Out-File). Read otherwise, such a file's mark or zero bytes would be
// sent as part of the secret, and every device would refuse the login.
namespace SecretText {

// The text of bytes, the byte order mark left out; false with the reason (no
// secret in it) for UTF-16 of an odd length, or a NUL character, which UTF-16
// without its mark shows as.
bool decode(const QByteArray &bytes, QString *text, QString *error);

// The first line of text, without its line end (LF or CR LF).
QString firstLine(const QString &text);

// True when text ends in white space: a space, a tab or another blank. Such a
// secret is refused rather than sent: "echo secret > file" in cmd.exe writes
// a space after it that nobody sees, and a fleet of refused logins may lock
// the account out.
bool endsInWhiteSpace(const QString &text);

} // namespace SecretText
