/*
 * Gives the source and build folders from the environment or, when a variable is not set, from the
 * paths compiled in, and builds tool paths on top. The path mapping stands apart from that and
 * leaves its input alone wherever a conversion is not possible.
 */
#include "testdirs.h"

#include <QDir>
#include <QRegularExpression>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

QString TestDirs::sourceDir()
{
    return qEnvironmentVariable("PELLMORE_SOURCE_DIR", QStringLiteral(PELLMORE_SOURCE_DIR));
}

QString TestDirs::binaryDir()
{
    return qEnvironmentVariable("PELLMORE_BINARY_DIR", QStringLiteral(PELLMORE_BINARY_DIR));
}

QString TestDirs::tool(const QString &name)
{
    return QDir(binaryDir()).filePath(QStringLiteral("tools/") + name);
}

QString TestDirs::hostPath(const QString &path)
{
#ifdef Q_OS_WIN
    // Options, relative names and paths that already begin with a slash do not match and pass
    // unchanged.
    static const QRegularExpression drivePath(QStringLiteral("^[A-Za-z]:[/\\\\]"));
    if (!drivePath.match(path).hasMatch())
        return path;
    // Wine's own export; absent on Windows itself, where no Unix program runs.
    using ToUnix = char *(CDECL *)(const wchar_t *);
    // Looked up at run time because a direct call would not link or load without Wine.
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix)
        return path;
    const QString native = QDir::toNativeSeparators(path);
    char *unixPath = toUnix(reinterpret_cast<const wchar_t *>(native.utf16()));
    if (!unixPath)
        return path;
    const QString result = QString::fromUtf8(unixPath);
    // The returned buffer belongs to the caller and comes from the process heap, so it is freed
    // there, after the copy into `result`.
    HeapFree(GetProcessHeap(), 0, unixPath);
    return result;
#else
    return path;
#endif
}

QStringList TestDirs::hostPaths(const QStringList &arguments)
{
    QStringList mapped;
    for (const QString &argument : arguments)
        mapped.append(hostPath(argument));
    return mapped;
}
