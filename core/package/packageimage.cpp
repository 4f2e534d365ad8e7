#include "core/package/packageimage.h"

#include "core/logging/logging.h"
#include "core/package/regularfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#ifdef Q_OS_WIN
#include "core/package/windowsfiles.h"

#include <QRandomGenerator>

#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>
#endif

namespace {

constexpr qint64 CopyChunkBytes = 8 * 1024 * 1024;
constexpr qint64 ReadChunkBytes = 64 * 1024;

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString tooLargeReason()
{
    return QStringLiteral("readFile: more than %1 bytes is larger than any package can be")
        .arg(PackageImage::MaxSizeBytes);
}

#ifdef Q_OS_WIN
constexpr int TemporaryNameAttempts = 16;

// A full disk is told in the words of the other systems.
QString writeFailure(DWORD error)
{
    const QString text = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL
                             ? systemError(ENOSPC)
                             : WindowsFiles::errorText(error);
    return QStringLiteral("readFile: the private copy could not be written: %1").arg(text);
}
#else

bool writeAll(int target, const char *data, qint64 count)
{
    while (count > 0) {
        const ssize_t put = ::write(target, data, size_t(count));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        count -= put;
    }
    return true;
}

// Copies up to count bytes from source's offset to target's: the bytes
// copied, 0 at the end of source, -1 with errno set. The kernel copies without
// passing the bytes through this process where it can; files it cannot do
// that for (some kernel files) are read and written here, from then on.
qint64 copyChunk(int source, int target, qint64 count, bool &kernelCopy)
{
    while (kernelCopy) {
        const ssize_t copied = ::sendfile(target, source, nullptr, size_t(count));
        if (copied >= 0)
            return copied;
        if (errno == EINTR)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
        kernelCopy = false;
    }
    QByteArray buffer(int(qMin(count, ReadChunkBytes)), Qt::Uninitialized);
    ssize_t got;
    do
        got = ::read(source, buffer.data(), size_t(buffer.size()));
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return got;
    return writeAll(target, buffer.constData(), got) ? got : -1;
}

bool isWriteError(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == ENOMEM;
}
#endif

} // namespace

std::atomic<qint64> PackageImage::memoryLimit {MemoryLimitBytes};

void PackageImage::setMemoryLimit(qint64 bytes)
{
    memoryLimit = bytes > 0 ? bytes : MemoryLimitBytes;
}

PackageImage::~PackageImage()
{
#ifdef Q_OS_WIN
    // The system deletes the temporary file with its last handle.
    if (temporaryFile)
        CloseHandle(HANDLE(temporaryFile));
#else
    if (mapping)
        ::munmap(mapping, size_t(length));
    if (copyHandle >= 0)
        ::close(copyHandle);
#endif
}

std::shared_ptr<const PackageImage> PackageImage::take(const QString &path, QString *reason)
{
    QFile file;
    QString why;
    if (!RegularFile::open(path, file, &why)) {
        setReason(reason, QStringLiteral("readFile: %1").arg(why));
        return nullptr;
    }
    std::shared_ptr<PackageImage> image(new PackageImage);
    image->name = QFileInfo(path).fileName();
    // The size only picks where the copy starts: it holds what the reads
    // return, however much that is (a kernel file may report 0 or a round 4096).
    const qint64 sizeHint = file.size();
    // A file that says it is too large is refused before a byte is copied: a
    // sparse file of many gigabytes would fill the temporary folder first.
    if (sizeHint > MaxSizeBytes) {
        setReason(reason, tooLargeReason());
        return nullptr;
    }
#ifdef Q_OS_WIN
    if (!image->copyFrom(reinterpret_cast<void *>(_get_osfhandle(file.handle())), sizeHint, reason))
        return nullptr;
#else
    const int source = file.handle();
    bool copied;
    if (sizeHint > memoryLimit) {
        copied = image->moveToTemporaryFile(reason) && image->copyFrom(source, reason) == 0;
    } else if (image->openMemoryFile()) {
        copied = image->copyFrom(source, reason) == 0;
    } else {
        copied = image->readIntoMemory(source, sizeHint, reason);
    }
    if (!copied)
        return nullptr;
    image->mapMemoryCopy();
#endif
    qCInfo(lcPackage) << "Package copy taken:" << image->length << "bytes of" << path
                      << (image->isInMemory() ? "(memory)" : "(temporary file)");
    return image;
}

std::shared_ptr<const PackageImage> PackageImage::fromBytes(const QByteArray &bytes, const QString &fileName)
{
    std::shared_ptr<PackageImage> image(new PackageImage);
    image->name = fileName;
    image->held = bytes;
    image->bytes = image->held.constData();
    image->length = bytes.size();
    return image;
}

#ifdef Q_OS_WIN
// Reads source to its end into ordinary memory; what outgrows it goes on in
// the temporary file. The source is open to readers only (RegularFile), so
// it cannot change while it is read.
bool PackageImage::copyFrom(void *source, qint64 sizeHint, QString *reason)
{
    if (sizeHint > memoryLimit) {
        if (!moveToTemporaryFile(reason))
            return false;
    } else if (sizeHint > 0) {
        held.reserve(int(sizeHint));
    }
    QByteArray buffer(int(qMin(CopyChunkBytes, qint64(memoryLimit) + 1)), Qt::Uninitialized);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(HANDLE(source), buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            setReason(reason, QStringLiteral("readFile: %1").arg(WindowsFiles::errorText(GetLastError())));
            return false;
        }
        if (got == 0)
            break;
        if (!append(buffer.constData(), got, reason))
            return false;
    }
    if (!temporaryFile)
        bytes = held.constData();
    return true;
}

// Adds bytes at the end of the copy, moving it into the temporary file when
// it outgrows memory.
bool PackageImage::append(const char *data, qint64 count, QString *reason)
{
    if (length + count > MaxSizeBytes) {
        setReason(reason, tooLargeReason());
        return false;
    }
    if (!temporaryFile && length + count > memoryLimit && !moveToTemporaryFile(reason))
        return false;
    if (!temporaryFile) {
        held.append(data, int(count));
        length += count;
        return true;
    }
    while (count > 0) {
        DWORD put = 0;
        if (!WriteFile(HANDLE(temporaryFile), data, DWORD(count), &put, nullptr) || put == 0) {
            setReason(reason, writeFailure(put == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL
                                                                                       : GetLastError()));
            return false;
        }
        data += put;
        count -= put;
        length += put;
    }
    return true;
}

// A file of its own in the temporary folder, shared with nobody: no other
// opener can read, change or replace its bytes, and the system deletes it when
// its handle closes, at a crash too. What memory holds so far moves into it.
bool PackageImage::moveToTemporaryFile(QString *reason)
{
    const QString folder = QDir::toNativeSeparators(QDir::tempPath());
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < TemporaryNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
        const QString path = folder + QStringLiteral("\\pellmore-package-")
                             + QString::number(QRandomGenerator::global()->generate64(), 36)
                             + QStringLiteral(".tmp");
        file = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            setReason(reason, QStringLiteral("readFile: no private copy in %1: %2")
                                  .arg(folder, WindowsFiles::errorText(GetLastError())));
            return false;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        setReason(reason, QStringLiteral("readFile: no free name for a private copy in %1").arg(folder));
        return false;
    }
    temporaryFile = file;
    bytes = nullptr;
    const QByteArray before = held;
    held = QByteArray();
    length = 0;
    return append(before.constData(), before.size(), reason);
}
#else
// A memory file that only this descriptor reaches. It counts against the
// file size limit of the process (ulimit -f), past which a write ends the
// process unless SIGXFSZ is ignored; under a limit the copy goes to ordinary
// memory instead.
bool PackageImage::openMemoryFile()
{
    rlimit fileSize {};
    if (::getrlimit(RLIMIT_FSIZE, &fileSize) != 0 || fileSize.rlim_cur != RLIM_INFINITY)
        return false;
    copyHandle = ::memfd_create("pellmore-package", MFD_CLOEXEC);
    if (copyHandle < 0) {
        qCInfo(lcPackage) << "No memory file for the package copy:" << systemError(errno);
        return false;
    }
    inMemoryFile = true;
    return true;
}

// Copies the rest of source into the memory file or the temporary file: 0, or
// the errno of the failure, with a reason.
int PackageImage::copyFrom(int source, QString *reason)
{
    bool kernelCopy = true;
    for (;;) {
        // One byte more than fits, to see whether more is there.
        const qint64 room = (inMemoryFile ? qint64(memoryLimit) : MaxSizeBytes) - length + 1;
        const qint64 copied = copyChunk(source, copyHandle, qBound<qint64>(1, room, CopyChunkBytes), kernelCopy);
        if (copied < 0) {
            const int error = errno;
            setReason(reason, isWriteError(error)
                                  ? QStringLiteral("readFile: the private copy could not be written: %1")
                                        .arg(systemError(error))
                                  : QStringLiteral("readFile: %1").arg(systemError(error)));
            return error;
        }
        if (copied == 0)
            return 0;
        length += copied;
        if (length > MaxSizeBytes) {
            setReason(reason, tooLargeReason());
            return EFBIG;
        }
        if (inMemoryFile && length > memoryLimit && !moveToTemporaryFile(reason))
            return EIO;
    }
}

// Reads source into ordinary memory; what outgrows it goes on in a temporary file.
bool PackageImage::readIntoMemory(int source, qint64 sizeHint, QString *reason)
{
    if (sizeHint > 0 && sizeHint <= memoryLimit)
        held.reserve(int(sizeHint));
    QByteArray buffer(int(ReadChunkBytes), Qt::Uninitialized);
    char *chunk = buffer.data();
    for (;;) {
        const ssize_t got = ::read(source, chunk, size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            setReason(reason, QStringLiteral("readFile: %1").arg(systemError(errno)));
            return false;
        }
        if (got == 0)
            break;
        if (length + got > memoryLimit) {
            if (!moveToTemporaryFile(reason))
                return false;
            if (!writeAll(copyHandle, chunk, got)) {
                setReason(reason, QStringLiteral("readFile: the private copy could not be written: %1")
                                      .arg(systemError(errno)));
                return false;
            }
            length += got;
            return copyFrom(source, reason) == 0;
        }
        held.append(chunk, int(got));
        length += got;
    }
    bytes = held.constData();
    return true;
}

// The file is unlinked at once: only this descriptor reaches its bytes, and
// it disappears with the copy even after a crash. What the memory file or
// ordinary memory holds so far moves into it.
bool PackageImage::moveToTemporaryFile(QString *reason)
{
    const QByteArray pattern
        = QFile::encodeName(QDir::tempPath() + QStringLiteral("/pellmore-package-XXXXXX"));
    QByteArray fileName = pattern;
    const int fd = ::mkostemp(fileName.data(), O_CLOEXEC);
    if (fd < 0) {
        setReason(reason, QStringLiteral("readFile: no private copy in %1: %2")
                              .arg(QDir::tempPath(), systemError(errno)));
        return false;
    }
    ::unlink(fileName.constData());
    int error = 0;
    if (copyHandle >= 0) {
        bool kernelCopy = true;
        qint64 done = 0;
        qint64 copied = 0;
        if (::lseek(copyHandle, 0, SEEK_SET) == 0) {
            while (done < length
                   && (copied = copyChunk(copyHandle, fd, qMin(length - done, CopyChunkBytes), kernelCopy)) > 0)
                done += copied;
        }
        if (done != length)
            error = copied < 0 ? errno : EIO;
        ::close(copyHandle);
    } else if (!writeAll(fd, held.constData(), held.size())) {
        error = errno;
    }
    held = QByteArray();
    copyHandle = fd;
    inMemoryFile = false;
    if (error != 0) {
        setReason(reason, QStringLiteral("readFile: the private copy could not be written: %1")
                              .arg(systemError(error)));
        return false;
    }
    return true;
}

// A copy in memory is read through a read-only mapping, its pages in place
// from the start; the mapping keeps the memory file alive.
void PackageImage::mapMemoryCopy()
{
    if (!inMemoryFile)
        return;
    if (length == 0) {
        bytes = "";
    } else {
        void *mapped = ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED | MAP_POPULATE, copyHandle, 0);
        if (mapped == MAP_FAILED) {
            // Still a private copy, only read like the temporary file.
            qCInfo(lcPackage) << "The package copy is not mapped:" << systemError(errno);
            return;
        }
        mapping = mapped;
        bytes = static_cast<const char *>(mapped);
    }
    ::close(copyHandle);
    copyHandle = -1;
}
#endif

bool PackageImage::read(qint64 offset, char *data, qint64 count) const
{
    if (offset < 0 || count < 0 || offset > length || count > length - offset)
        return false;
    if (bytes) {
        std::memcpy(data, bytes + offset, size_t(count));
        return true;
    }
    // Positioned reads: several threads may read the copy at once.
#ifdef Q_OS_WIN
    while (count > 0) {
        OVERLAPPED at {};
        at.Offset = DWORD(quint64(offset) & 0xffffffffu);
        at.OffsetHigh = DWORD(quint64(offset) >> 32);
        DWORD got = 0;
        if (!ReadFile(HANDLE(temporaryFile), data, DWORD(count), &got, &at) || got == 0)
            return false;
        data += got;
        offset += got;
        count -= got;
    }
#else
    while (count > 0) {
        const ssize_t got = ::pread(copyHandle, data, size_t(count), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        offset += got;
        count -= got;
    }
#endif
    return true;
}

QString PackageImage::sha256() const
{
    if (bytes)
        return QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromRawData(bytes, int(length)), QCryptographicHash::Sha256)
                .toHex());
    constexpr qint64 ChunkBytes = 1024 * 1024;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 offset = 0; offset < length; offset += ChunkBytes)
        hash.addData(read(offset, ChunkBytes));
    return QString::fromLatin1(hash.result().toHex());
}

QByteArray PackageImage::read(qint64 offset, qint64 count) const
{
    if (offset < 0 || offset >= length || count <= 0)
        return QByteArray();
    count = qMin(count, length - offset);
    QByteArray data(int(count), Qt::Uninitialized);
    if (!read(offset, data.data(), count))
        return QByteArray();
    return data;
}
