#pragma once

#include <QString>

class QFile;

// Opens outside files for reading only when they are regular files: a FIFO
// without a writer would block the caller for ever, and devices or pipes have
// no size to check against.
namespace RegularFile {

// Opens path read-only into file (not yet open); false with a reason otherwise.
// Unbuffered unless asked: the package copy reads the descriptor itself; a
// reader of lines wants Qt's buffer. On Windows others may only read the file
// while it is open (no writing, renaming or deleting), so that what is read
// is one version of it; a file open for writing elsewhere is refused.
bool open(const QString &path, QFile &file, QString *reason = nullptr, bool buffered = false);

// open() with Qt's buffer for a file that others may go on writing meanwhile,
// such as a run's journal: on Windows they keep the right to write it.
bool openWhileWritten(const QString &path, QFile &file, QString *reason = nullptr);

} // namespace RegularFile
