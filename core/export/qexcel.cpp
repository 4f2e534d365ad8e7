#include "core/export/qexcel.h"

#include "core/export/librarymessages.h"
#include "core/logging/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <xlsxwriter.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

const char *const SheetName = "Sheet1";

// Gives the complete part file the target's name without ever replacing a file
// that has appeared there: the move itself refuses an existing target, so no
// check-then-move window is left open.
bool placeWithoutReplacing(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    // MoveFileEx without MOVEFILE_REPLACE_EXISTING refuses an existing target.
    QFile part(from);
    if (part.rename(to))
        return true;
    *error = part.errorString();
    return false;
#else
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without renameat2 say EINVAL; a hard link refuses an
    // existing target just as well.
    if (errno != EINVAL && errno != ENOSYS) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
#endif
    if (::link(source.constData(), target.constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::unlink(source.constData());
    return true;
#endif
}

// The name the library is given for path. It opens files with fopen, which
// takes names in the system's ANSI code page on Windows: a path that code page
// cannot spell goes by its short form there, which the existing part file has.
QByteArray libraryFileName(const QString &path)
{
#ifdef Q_OS_WIN
    const QByteArray local = QFile::encodeName(path);
    if (QFile::decodeName(local) == path)
        return local;
    const QString native = QDir::toNativeSeparators(path);
    wchar_t shortPath[MAX_PATH];
    const DWORD length = GetShortPathNameW(reinterpret_cast<const wchar_t *>(native.utf16()), shortPath, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        return QFile::encodeName(QString::fromWCharArray(shortPath, int(length)));
    return local;
#else
    return QFile::encodeName(path);
#endif
}

// The library's own lines say less than the reason it returns, which the
// caller reports; they are kept for the debug log.
void logLibraryMessages(const QByteArray &lines)
{
    for (const QByteArray &line : lines.split('\n')) {
        if (!line.isEmpty())
            qCDebug(lcExport).noquote() << "workbook library:" << QString::fromUtf8(line).left(200);
    }
}

QString writerError(lxw_error error)
{
    return QString::fromUtf8(lxw_strerror(error));
}

} // namespace

QExcel::QExcel() = default;

QExcel::~QExcel()
{
    quitExcel();
}

bool QExcel::createWorkbook(const QString &path)
{
    quitExcel();
    saved = false;
    workbookPath = path;
    lastError.clear();
    if (QFileInfo::exists(path)) {
        qCDebug(lcExport).noquote() << QStringLiteral("错误：目标文件已存在!");
        lastError = QString::fromLocal8Bit(std::strerror(EEXIST));
        return false;
    }
    if (path.isEmpty()) {
        qCDebug(lcExport).noquote() << QStringLiteral("错误：文件名为空");
        lastError = QString::fromLocal8Bit(std::strerror(ENOENT));
        return false;
    }
    if (!createPartFile())
        return false;

    lxw_workbook_options options = {};
    {
        LibraryMessages messages;
        book = workbook_new_opt(libraryFileName(partPath).constData(), &options);
        logLibraryMessages(messages.take());
    }
    if (book && workbook_add_worksheet(book, SheetName))
        return true;
    qCWarning(lcExport) << "cannot start a workbook for" << path;
    lastError = QString::fromLocal8Bit(std::strerror(ENOMEM));
    quitExcel();
    return false;
}

bool QExcel::chooseSheet(const QString &name)
{
    sheet = book ? workbook_get_worksheet_by_name(book, name.toUtf8().constData()) : nullptr;
    if (!sheet)
        lastError = QStringLiteral("No worksheet \"%1\"").arg(name);
    return sheet != nullptr;
}

bool QExcel::writeCell(int row, int column, const QString &text)
{
    if (!sheet) {
        qCWarning(lcExport) << "no worksheet to write cell" << row << column << "into";
        lastError = QStringLiteral("No worksheet to write into");
        return false;
    }
    if (row < 1 || row > LXW_ROW_MAX || column < 1 || column > LXW_COL_MAX) {
        qCWarning(lcExport) << "cell" << row << column << "is outside a worksheet";
        lastError = QStringLiteral("Cell %1, %2 is outside a worksheet").arg(row).arg(column);
        return false;
    }
    const lxw_error result = worksheet_write_string(sheet, lxw_row_t(row - 1), lxw_col_t(column - 1),
                                                    text.toUtf8().constData(), nullptr);
    if (result == LXW_NO_ERROR)
        return true;
    lastError = writerError(result);
    qCWarning(lcExport).noquote() << "cannot write cell" << row << column << ":" << lastError;
    return false;
}

bool QExcel::saveWorkbookAs()
{
    if (!book)
        return saved;

    // Closing writes the whole package into the part file and frees the workbook.
    // The writer reports a failed write (a full disk, for one) only as its own
    // code; the system's reason, when it left one, says more.
    LibraryMessages messages;
    errno = 0;
    const lxw_error result = workbook_close(book);
    const int systemError = errno;
    logLibraryMessages(messages.take());
    book = nullptr;
    sheet = nullptr;
    if (result != LXW_NO_ERROR) {
        lastError = writerError(result);
        if (systemError != 0)
            lastError += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(systemError));
        qCWarning(lcExport).noquote() << "cannot write the workbook for" << workbookPath << ":" << lastError;
        discardPartFile();
        return false;
    }
    if (!placeWithoutReplacing(partPath, workbookPath, &lastError)) {
        qCWarning(lcExport).noquote() << "cannot put the workbook at" << workbookPath << ":" << lastError;
        discardPartFile();
        return false;
    }
    partPath.clear();
    saved = true;
    return true;
}

bool QExcel::saveWorkbook()
{
    return saveWorkbookAs();
}

void QExcel::quitExcel()
{
    if (book) {
        // Dropped unwritten: an unsaved workbook never reaches the disk.
        lxw_workbook_free(book);
        book = nullptr;
    }
    sheet = nullptr;
    discardPartFile();
}

bool QExcel::createPartFile()
{
    const QFileInfo target(workbookPath);
    const QDir dir = target.absoluteDir();
    // The part file lives beside the target so that the final move stays within
    // one file system; it is created exclusively so it never takes over a file.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = QLatin1Char('.') % target.fileName() % QLatin1Char('.')
                             % QString::number(QRandomGenerator::global()->generate(), 36)
                             % QStringLiteral(".part");
        QFile part(dir.filePath(name));
        if (part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            partPath = part.fileName();
            return true;
        }
        if (part.exists())
            continue;
        lastError = part.errorString();
        qCWarning(lcExport).noquote() << "cannot create a file in" << dir.path() << ":" << lastError;
        return false;
    }
    qCWarning(lcExport).noquote() << "cannot find a free temporary name in" << dir.path();
    lastError = QString::fromLocal8Bit(std::strerror(EEXIST));
    return false;
}

void QExcel::discardPartFile()
{
    if (partPath.isEmpty())
        return;
    QFile::remove(partPath);
    partPath.clear();
}

#include "moc_qexcel.cpp"
