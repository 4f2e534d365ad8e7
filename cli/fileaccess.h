#pragma once

#include <QString>

// Windows: whether a file's access list lets other users read it. The
// permission bits Qt reports there say nothing of the kind (they follow the
// read-only attribute), so the DACL is read: an entry that allows Everyone,
// Users or Authenticated Users to read the data, before any entry that
// denies it, lets others read. Any thread.
class FileAccess final
{
public:
    // False also when the access list cannot be read: no warning without a reason.
    static bool othersMayRead(const QString &path);
};
