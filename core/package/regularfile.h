#pragma once

#include <QString>

class QFile;

// Opens outside files for reading only when they are regular files: a FIFO
// without a writer would block the caller for ever, and devices or pipes have
// no size to check against.
namespace RegularFile {

// Opens path read-only into file (not yet open); false with a reason otherwise.
bool open(const QString &path, QFile &file, QString *reason = nullptr);

} // namespace RegularFile
