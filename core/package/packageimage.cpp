#include "core/package/packageimage.h"

#include "core/logging/logging.h"
#include "core/package/regularfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 CopyChunkBytes = 1024 * 1024;

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

} // namespace

std::atomic<qint64> PackageImage::memoryLimit {MemoryLimitBytes};

void PackageImage::setMemoryLimit(qint64 bytes)
{
    memoryLimit = bytes > 0 ? bytes : MemoryLimitBytes;
}

PackageImage::~PackageImage() = default;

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
    // The size is only a hint: the copy holds what the reads return, however
    // much that is (a special file may report 0 or a round 4096).
    const qint64 sizeHint = file.size();
    if (sizeHint > 0 && sizeHint <= memoryLimit)
        image->memory.reserve(int(sizeHint));
    QByteArray chunk(int(CopyChunkBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), CopyChunkBytes);
        if (got < 0) {
            setReason(reason, QStringLiteral("readFile: %1").arg(file.errorString()));
            return nullptr;
        }
        if (got == 0)
            break;
        if (!image->append(chunk.constData(), got, reason))
            return nullptr;
    }
    qCInfo(lcPackage) << "Package copy taken:" << image->length << "bytes of" << path
                      << (image->isInMemory() ? "(memory)" : "(temporary file)");
    return image;
}

std::shared_ptr<const PackageImage> PackageImage::fromBytes(const QByteArray &bytes, const QString &fileName)
{
    std::shared_ptr<PackageImage> image(new PackageImage);
    image->name = fileName;
    image->memory = bytes;
    image->length = bytes.size();
    return image;
}

bool PackageImage::append(const char *data, qint64 count, QString *reason)
{
    if (length + count > MaxSizeBytes) {
        setReason(reason, QStringLiteral("readFile: more than %1 bytes is larger than any package can be")
                              .arg(MaxSizeBytes));
        return false;
    }
    if (isInMemory() && length + count > memoryLimit && !moveToTemporaryFile(reason))
        return false;
    if (isInMemory()) {
        memory.append(data, int(count));
    } else if (spill.write(data, count) != count) {
        setReason(
            reason,
            QStringLiteral("readFile: the private copy could not be written: %1").arg(spill.errorString()));
        return false;
    }
    length += count;
    return true;
}

// The file is unlinked at once: only this descriptor reaches its bytes, and
// it disappears with the copy even after a crash.
bool PackageImage::moveToTemporaryFile(QString *reason)
{
    const QByteArray pattern
        = QFile::encodeName(QDir::tempPath() + QStringLiteral("/pellmore-package-XXXXXX"));
    QByteArray name = pattern;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        setReason(reason, QStringLiteral("readFile: no private copy in %1: %2")
                              .arg(QDir::tempPath(), QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    ::unlink(name.constData());
    // Unbuffered, so that every byte written can be read back at once.
    if (!spill.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        setReason(reason, QStringLiteral("readFile: no private copy: %1").arg(spill.errorString()));
        return false;
    }
    if (spill.write(memory) != memory.size()) {
        setReason(
            reason,
            QStringLiteral("readFile: the private copy could not be written: %1").arg(spill.errorString()));
        return false;
    }
    memory = QByteArray();
    return true;
}

bool PackageImage::read(qint64 offset, char *data, qint64 count) const
{
    if (offset < 0 || count < 0 || offset > length || count > length - offset)
        return false;
    if (isInMemory()) {
        std::memcpy(data, memory.constData() + offset, size_t(count));
        return true;
    }
    // Positioned reads: several threads may read the copy at once.
    while (count > 0) {
        const ssize_t got = ::pread(spill.handle(), data, size_t(count), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        offset += got;
        count -= got;
    }
    return true;
}

QString PackageImage::sha256() const
{
    if (isInMemory())
        return QString::fromLatin1(QCryptographicHash::hash(memory, QCryptographicHash::Sha256).toHex());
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
    if (isInMemory())
        return memory.mid(int(offset), int(count));
    QByteArray bytes(int(count), Qt::Uninitialized);
    if (!read(offset, bytes.data(), count))
        return QByteArray();
    return bytes;
}
