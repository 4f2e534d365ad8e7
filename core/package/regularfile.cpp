#include "core/package/regularfile.h"

#include <QFile>

#ifdef Q_OS_WIN
#include "core/package/windowsfiles.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace RegularFile {

#ifdef Q_OS_WIN
namespace {

bool openShared(const QString &path, QFile &file, QString *reason, bool buffered, DWORD sharing)
{
    auto refuse = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return false;
    };
    if (path.isEmpty())
        return refuse(QStringLiteral("no file name"));
    // Opening a pipe connects to its server and a serial port may change its
    // lines: such names are refused before anything is opened.
    if (WindowsFiles::isDevicePath(path) || WindowsFiles::isDeviceName(QFileInfo(path).fileName()))
        return refuse(QStringLiteral("not a regular file"));
    // Backup semantics open a folder too, so that it is refused as such below.
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ,
                                      sharing, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return refuse(WindowsFiles::errorText(GetLastError()));
    // The type is judged on what was opened, not on the name.
    BY_HANDLE_FILE_INFORMATION information {};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information)
        || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        return refuse(QStringLiteral("not a regular file"));
    }
    // Binary: a descriptor in the C library's text mode would turn CR LF into LF.
    const int descriptor = _open_osfhandle(intptr_t(handle), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return refuse(QStringLiteral("no descriptor for the file"));
    }
    const QIODevice::OpenMode mode = buffered ? QIODevice::ReadOnly : QIODevice::ReadOnly | QIODevice::Unbuffered;
    if (!file.open(descriptor, mode, QFileDevice::AutoCloseHandle)) {
        _close(descriptor);
        return refuse(file.errorString());
    }
    return true;
}

} // namespace

bool open(const QString &path, QFile &file, QString *reason, bool buffered)
{
    return openShared(path, file, reason, buffered, FILE_SHARE_READ);
}

bool openWhileWritten(const QString &path, QFile &file, QString *reason)
{
    return openShared(path, file, reason, true, FILE_SHARE_READ | FILE_SHARE_WRITE);
}
#else
bool openWhileWritten(const QString &path, QFile &file, QString *reason)
{
    return open(path, file, reason, true);
}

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
#endif

} // namespace RegularFile
