#pragma once

#include <QByteArray>
#include <QString>

// Reads a file the operator names on the command line: a regular file, "-"
// for standard input, or a pipe (process substitution, a FIFO). Reading
// stops at maxBytes, so that an endless stream cannot fill the memory.
namespace InputFile {

// False with a reason when it cannot be read or holds more than maxBytes.
bool read(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *error);

} // namespace InputFile
