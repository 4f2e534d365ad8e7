#pragma once

#include <QString>

class QFile;

// Opens outside files for reading only when they are regular files: a FIFO
// without a writer would block the caller for ever, and devices or pipes have
// no size to check against.
namespace RegularFile {

// Opens path read-only into file (not yet open); false with a reason otherwise.
// Unbuffered unless asked: the package copy reads the descriptor itself; a
// reader of lines wants Qt's buffer.
bool open(const QString &path, QFile &file, QString *reason = nullptr, bool buffered = false);

} // namespace RegularFile
