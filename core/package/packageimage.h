#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

// A private, immutable copy of a package file, taken once when a run starts:
// what was checked is what every device receives, whatever happens to the file
// on disk afterwards. Packages up to MemoryLimitBytes are held in memory (an
// anonymous memory file the kernel copies into, mapped read-only), larger ones
// in an unlinked temporary file that nobody else can open. Reads are safe from
// any thread. On Windows the copy is held in ordinary memory or in a temporary
// file that this process alone opens and the system deletes when it closes.
class PackageImage final
{
public:
    static constexpr qint64 MemoryLimitBytes = 64 * 1024 * 1024;
    // A QByteArray holds less than 2 GiB, and so does every reader of a package.
    static constexpr qint64 MaxSizeBytes = 0x7fffffff - 64;

    ~PackageImage();
    PackageImage(const PackageImage &) = delete;
    PackageImage &operator=(const PackageImage &) = delete;

    // Copies the regular file at path; null with a reason when it is no regular
    // file, cannot be read or is too large.
    static std::shared_ptr<const PackageImage> take(const QString &path, QString *reason = nullptr);
    static std::shared_ptr<const PackageImage> fromBytes(const QByteArray &bytes, const QString &fileName);

    // Test seam: copies larger than this go to a temporary file; 0 restores
    // MemoryLimitBytes. Applies to copies taken afterwards.
    static void setMemoryLimit(qint64 bytes);

    // The bare name of the file the copy was taken from.
    QString fileName() const { return name; }
    qint64 size() const { return length; }
    bool isInMemory() const { return bytes != nullptr; }
    // Exactly `count` bytes from `offset`; false when they lie outside the copy.
    bool read(qint64 offset, char *data, qint64 count) const;
    // Up to `count` bytes from `offset`, fewer at the end.
    QByteArray read(qint64 offset, qint64 count) const;
    // SHA-256 of the copy, 64 lower-case hexadecimal characters.
    QString sha256() const;

private:
    PackageImage() = default;
#ifdef Q_OS_WIN
    bool copyFrom(void *source, qint64 sizeHint, QString *reason);
    bool append(const char *data, qint64 count, QString *reason);
    bool moveToTemporaryFile(QString *reason);
#else
    bool openMemoryFile();
    int copyFrom(int source, QString *reason);
    bool readIntoMemory(int source, qint64 sizeHint, QString *reason);
    bool moveToTemporaryFile(QString *reason);
    void mapMemoryCopy();
#endif

    QString name;
    qint64 length = 0;
    // Where the bytes are when they are in memory: the mapping of the memory
    // file, or `held` for a copy made from bytes or read into ordinary memory.
    const char *bytes = nullptr;
    QByteArray held;
#ifdef Q_OS_WIN
    // The temporary file of a copy that outgrew memory: opened by this handle
    // only, deleted when it closes.
    void *temporaryFile = nullptr;
#endif
    // The memory file or, once the copy outgrew memory, the unlinked temporary file.
    int copyHandle = -1;
    bool inMemoryFile = false;
    void *mapping = nullptr;

    static std::atomic<qint64> memoryLimit;
};
