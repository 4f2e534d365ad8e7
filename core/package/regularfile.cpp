#include "core/package/regularfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RegularFile {

bool open(const QString &path, QFile &file, QString *reason, bool buffered)
{
    auto refuse = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return false;
    };
    if (path.isEmpty())
        return refuse(QStringLiteral("no file name"));
    // Non-blocking, so that opening a FIFO cannot wait for a writer; the type
    // is then judged on what was opened, not on a name that may change.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("not a regular file"));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const QIODevice::OpenMode mode = buffered ? QIODevice::ReadOnly : QIODevice::ReadOnly | QIODevice::Unbuffered;
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(file.errorString());
    }
    return true;
}

} // namespace RegularFile
