#include "testdirs.h"

#include <QDir>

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
