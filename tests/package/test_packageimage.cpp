#include "core/package/packagecheck.h"
#include "core/package/packageimage.h"
#include "core/package/regularfile.h"
#ifndef Q_OS_WIN
#include "filesizelimit.h"
#endif

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#ifdef Q_OS_WIN
#include "core/package/windowsfiles.h"

#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace {

QByteArray bytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The variable that names the temporary folder (QDir::tempPath).
#ifdef Q_OS_WIN
const char *const TempFolderVariable = "TMP";
#else
const char *const TempFolderVariable = "TMPDIR";
#endif

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything the copy holds, read back through its own interface.
QByteArray contentOf(const PackageImage &image)
{
    QByteArray data(int(image.size()), Qt::Uninitialized);
    return image.read(0, data.data(), image.size()) ? data : QByteArray("read failed");
}

} // namespace

class TestPackageImage final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir spillDir;
    QByteArray savedTmpDir;

private slots:
    void initTestCase()
    {
        // Copies spill into a directory of the test's own, so that it can see
        // that they leave no file behind.
        QVERIFY(spillDir.isValid());
        QVERIFY(QDir(spillDir.path()).mkdir(QStringLiteral("spill")));
        savedTmpDir = qgetenv(TempFolderVariable);
        qputenv(TempFolderVariable, QFile::encodeName(spillDir.filePath(QStringLiteral("spill"))));
    }

    void cleanupTestCase() { qputenv(TempFolderVariable, savedTmpDir); }

    QStringList spilled() const
    {
        return QDir(spillDir.filePath(QStringLiteral("spill"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    }

    void cleanup() { PackageImage::setMemoryLimit(0); }

    void storage_data()
    {
        QTest::addColumn<qint64>("limit"); // 0: the shipped limit
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("inMemory");
        QTest::newRow("ordinary package in memory") << qint64(0) << 5000 << true;
        QTest::newRow("exactly the limit in memory") << qint64(4096) << 4096 << true;
        QTest::newRow("one byte beyond goes to a file") << qint64(4096) << 4097 << false;
        // Straight into a file, as its size says it does not fit.
        QTest::newRow("large package in a file") << qint64(1000) << 3 * 1024 * 1024 + 5 << false;
    }

    // The copy keeps the bytes it was taken with, wherever it holds them, and
    // a spilled copy is reachable only through its own descriptor.
    void storage()
    {
        QFETCH(qint64, limit);
        QFETCH(int, size);
        QFETCH(bool, inMemory);
        QCOMPARE(PackageImage::MemoryLimitBytes, qint64(64 * 1024 * 1024));
        PackageImage::setMemoryLimit(limit);
        QTemporaryDir dir(spillDir.filePath(QStringLiteral("package-XXXXXX")));
        const QString path = dir.filePath(QStringLiteral("pdu-fw.bin"));
        const QByteArray original = bytes(size);
        QVERIFY(writeFile(path, original));

        QString reason;
        const std::shared_ptr<const PackageImage> image = PackageImage::take(path, &reason);
        QVERIFY2(image, qPrintable(reason));
        QCOMPARE(image->isInMemory(), inMemory);
        QCOMPARE(image->fileName(), QStringLiteral("pdu-fw.bin"));
        QCOMPARE(image->size(), qint64(size));
#ifdef Q_OS_WIN
        // Windows deletes the copy's file only once its handle closes.
        QCOMPARE(spilled().size(), inMemory ? 0 : 1);
#else
        QVERIFY(QDir(spillDir.filePath(QStringLiteral("spill")))
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                    .isEmpty());
#endif

        QVERIFY(writeFile(path, bytes(size).fill('X')));
        QVERIFY(QFile::remove(path));
        QVERIFY(contentOf(*image) == original);
        QCOMPARE(image->read(size - 10, 100), original.right(10));
        QCOMPARE(image->sha256(),
                 QString::fromLatin1(QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex()));
    }

    // Under a file size limit (ulimit -f) the copy stays out of files where it
    // can: in ordinary memory it is whole, and only a copy that has to go to
    // a temporary file fails, with a reason.
    void copyUnderAFileSizeLimit()
    {
#ifdef Q_OS_WIN
        QSKIP("Windows has no file size limit of a process");
#else
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        const QByteArray original = bytes(5000);
        QVERIFY(writeFile(path, original));
        std::shared_ptr<const PackageImage> inMemory;
        std::shared_ptr<const PackageImage> inFile;
        QString reason;
        {
            FileSizeLimit limit;
            QVERIFY(limit.set(512));
            inMemory = PackageImage::take(path);
            PackageImage::setMemoryLimit(1000);
            inFile = PackageImage::take(path, &reason);
        }

        QVERIFY(inMemory);
        QVERIFY(inMemory->isInMemory());
        QVERIFY(contentOf(*inMemory) == original);
        QVERIFY(!inFile);
        QVERIFY2(reason.contains(QStringLiteral("the private copy could not be written")), qPrintable(reason));
#endif
    }

#ifdef Q_OS_WIN
    // The temporary file of a copy is opened by nobody else, for reading or
    // writing, and is gone once the copy is.
    void temporaryCopyIsSharedWithNobody()
    {
        PackageImage::setMemoryLimit(1000);
        QTemporaryDir dir(spillDir.filePath(QStringLiteral("package-XXXXXX")));
        const QString path = dir.filePath(QStringLiteral("pdu-fw.bin"));
        const QByteArray original = bytes(5000);
        QVERIFY(writeFile(path, original));
        {
            const std::shared_ptr<const PackageImage> image = PackageImage::take(path);
            QVERIFY(image);
            QVERIFY(!image->isInMemory());
            QCOMPARE(spilled().size(), 1);
            QFile other(QDir(spillDir.filePath(QStringLiteral("spill"))).filePath(spilled().constFirst()));
            QVERIFY(!other.open(QIODevice::ReadWrite));
            QVERIFY(!other.open(QIODevice::ReadOnly));
            QVERIFY(contentOf(*image) == original);
        }
        QCOMPARE(spilled(), QStringList());
    }

    // While a package is open for its copy, nobody can write, replace or
    // delete it: the bytes copied are those of one file, never of two.
    void sourceCannotChangeWhileOpen()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("pdu-fw.bin"));
        const QString other = dir.filePath(QStringLiteral("other.bin"));
        QVERIFY(writeFile(path, bytes(3000)));
        QVERIFY(writeFile(other, QByteArray(3000, 'X')));
        QFile source;
        QString why;
        QVERIFY2(RegularFile::open(path, source, &why), qPrintable(why));
        QFile writer(path);
        QVERIFY(!writer.open(QIODevice::WriteOnly | QIODevice::Append));
        QVERIFY(!MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(other).utf16()),
                             reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                             MOVEFILE_REPLACE_EXISTING));
        QVERIFY(!QFile::remove(path));
        QCOMPARE(source.readAll(), bytes(3000));
        source.close();
        QVERIFY(QFile::remove(path));
    }
#endif

    void readBounds_data()
    {
        QTest::addColumn<bool>("inMemory");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<bool>("exact"); // read(offset, data, count)
        QTest::addColumn<int>("upTo"); // size of read(offset, count)

        for (const bool inMemory : {true, false}) {
            const char *where = inMemory ? "memory" : "file";
            auto row = [&](const char *name) -> QTestData & {
                return QTest::addRow("%s, %s", where, name) << inMemory;
            };
            row("whole") << qint64(0) << qint64(1000) << true << 1000;
            row("nothing at the end") << qint64(1000) << qint64(0) << true << 0;
            row("last byte") << qint64(999) << qint64(1) << true << 1;
            row("one byte past the end") << qint64(999) << qint64(2) << false << 1;
            row("beyond the end") << qint64(1001) << qint64(1) << false << 0;
            row("negative offset") << qint64(-1) << qint64(1) << false << 0;
            row("negative count") << qint64(0) << qint64(-1) << false << 0;
            row("count that overflows") << qint64(10) << std::numeric_limits<qint64>::max() << false << 990;
        }
    }

    void readBounds()
    {
        QFETCH(bool, inMemory);
        QFETCH(qint64, offset);
        QFETCH(qint64, count);
        QFETCH(bool, exact);
        QFETCH(int, upTo);
        PackageImage::setMemoryLimit(inMemory ? 0 : 100);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        const QByteArray original = bytes(1000);
        QVERIFY(writeFile(path, original));
        const std::shared_ptr<const PackageImage> image = PackageImage::take(path);
        QVERIFY(image);
        QCOMPARE(image->isInMemory(), inMemory);

        // Larger than any read that may succeed: a refused read writes nothing.
        QByteArray buffer(2000, '\0');
        QCOMPARE(image->read(offset, buffer.data(), count), exact);
        if (exact)
            QVERIFY(buffer.left(int(count)) == original.mid(int(offset), int(count)));
        const QByteArray got = image->read(offset, count);
        QCOMPARE(got.size(), upTo);
        QVERIFY(got == original.mid(int(offset), upTo));
    }

    // Only regular files are read. A FIFO without a writer would block the
    // open for ever; devices and directories have no content to check.
    void refusesWhatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("path"); // FIFO and DIR are made in the test's directory
        QTest::addColumn<QString>("reason");
#ifdef Q_OS_WIN
        // Device names open a device in any folder and with any extension.
        QTest::newRow("directory") << "DIR"
                                   << "not a regular file";
        QTest::newRow("empty device") << "NUL"
                                      << "not a regular file";
        QTest::newRow("device with an extension") << "nul.bin"
                                                  << "not a regular file";
        QTest::newRow("console") << "CON"
                                 << "not a regular file";
        QTest::newRow("serial port") << "COM1"
                                     << "not a regular file";
        QTest::newRow("device in a folder") << "DIR/Com1 .bin"
                                            << "not a regular file";
        QTest::newRow("pipe") << "\\\\.\\pipe\\pellmore-test"
                              << "not a regular file";
        QTest::newRow("device namespace") << "//./NUL"
                                          << "not a regular file";
        QTest::newRow("missing") << "C:/nonexistent/pdu-fw.bin" << WindowsFiles::errorText(ERROR_PATH_NOT_FOUND);
#else
        QTest::newRow("FIFO without a writer") << "FIFO"
                                               << "not a regular file";
        QTest::newRow("directory") << "DIR"
                                   << "not a regular file";
        QTest::newRow("endless device") << "/dev/zero"
                                        << "not a regular file";
        QTest::newRow("empty device") << "/dev/null"
                                      << "not a regular file";
        QTest::newRow("missing") << "/nonexistent/pdu-fw.bin"
                                 << "No such file or directory";
#endif
    }

    void refusesWhatIsNoRegularFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        QTemporaryDir dir;
#ifdef Q_OS_WIN
        if (path.startsWith(QLatin1String("DIR/")))
            path = dir.filePath(path.mid(4));
#else
        if (path == QLatin1String("FIFO")) {
            path = dir.filePath(QStringLiteral("pdu-fw.bin"));
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        }
#endif
        if (path == QLatin1String("DIR")) {
            path = dir.filePath(QStringLiteral("bin"));
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("bin")));
        }

        QString why;
        QVERIFY(!PackageImage::take(path, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        why.clear();
        QVERIFY(!PackageCheck::checkFileContent(path, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        QVERIFY(PackageCheck::readFile(path).isEmpty());
    }

    // A file larger than any package is refused from its size, before a byte
    // is copied: a sparse file of 100 GB would otherwise fill the temporary
    // folder first.
    void oversizedFileIsRefusedBeforeTheCopy()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("pdu-fw.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(100) * 1024 * 1024 * 1024));
        file.close();
        // No copy may begin: under this limit one would fail with "could
        // not be written" rather than be refused for its size.
        QString why;
#ifdef Q_OS_WIN
        // No file size limit to try it under: the copy would take minutes.
        QVERIFY(!PackageImage::take(path, &why));
#else
        {
            FileSizeLimit limit;
            QVERIFY(limit.set(4096));
            QVERIFY(!PackageImage::take(path, &why));
        }
#endif
        QVERIFY2(why.contains(QStringLiteral("larger than any package can be")), qPrintable(why));
        why.clear();
        QVERIFY(!PackageCheck::takeCopy(path, false, &why));
        QVERIFY2(why.contains(QStringLiteral("larger than any package can be")), qPrintable(why));
    }

    // Kernel files report a size their reads do not deliver: the copy holds
    // what was read, and the content check refuses instead of reading outside
    // what it got.
    void fileThatReadsOtherThanItsSize_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("limit"); // 0: the shipped limit
        QTest::addColumn<bool>("inMemory");
        QTest::newRow("reports 4096, reads a few bytes") << "/sys/devices/system/cpu/online" << qint64(0) << true;
        QTest::newRow("reports 0, reads more") << "/proc/self/limits" << qint64(0) << true;
        // Starts in memory by its size and moves to a file on the way.
        QTest::newRow("reports 0, reads more than fits in memory") << "/proc/self/limits" << qint64(100) << false;
    }

    void fileThatReadsOtherThanItsSize()
    {
        QFETCH(QString, path);
        QFETCH(qint64, limit);
        QFETCH(bool, inMemory);
#ifdef Q_OS_WIN
        QSKIP("Windows has no kernel files that report another size than they read");
#endif
        const QByteArray content = readAll(path);
        if (content.isEmpty() || QFileInfo(path).size() == content.size())
            QSKIP("this system's file reads as long as its size says");
        QVERIFY(limit == 0 || content.size() > limit);
        PackageImage::setMemoryLimit(limit);

        const std::shared_ptr<const PackageImage> image = PackageImage::take(path);
        QVERIFY(image);
        QCOMPARE(image->isInMemory(), inMemory);
        QVERIFY(contentOf(*image) == content);
        QVERIFY(QDir(spillDir.filePath(QStringLiteral("spill")))
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                    .isEmpty());
        QString why;
        QVERIFY(!PackageCheck::checkFileContent(path, &why));
        QVERIFY(!why.isEmpty());
        QVERIFY(!PackageCheck::checkImage(*image));
    }
};

QTEST_GUILESS_MAIN(TestPackageImage)
#include "test_packageimage.moc"
