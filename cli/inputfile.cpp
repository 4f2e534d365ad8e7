#include "cli/inputfile.h"

#include "core/package/regularfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#endif

namespace {

bool readToEnd(QFile &file, const QString &name, qint64 maxBytes, QByteArray *bytes, QString *error)
{
    bytes->clear();
    char buffer[64 * 1024];
    for (;;) {
        // A pipe gives what it has; 0 is its end.
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(name, file.errorString());
            return false;
        }
        if (got == 0)
            return true;
        if (bytes->size() + got > maxBytes) {
            *error = QStringLiteral("%1 holds more than %2 bytes").arg(name).arg(maxBytes);
            return false;
        }
        bytes->append(buffer, int(got));
    }
}

} // namespace

bool InputFile::read(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *error)
{
    QFile file;
    if (path == QLatin1String("-")) {
#ifdef Q_OS_WIN
        // The bytes as they were sent: no CR LF turned into LF, no end at a Ctrl-Z.
        ::_setmode(::_fileno(stdin), _O_BINARY);
#endif
        if (!file.open(stdin, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            *error = QStringLiteral("cannot read standard input: %1").arg(file.errorString());
            return false;
        }
        return readToEnd(file, QStringLiteral("standard input"), maxBytes, bytes, error);
    }
    // Named in messages as the system writes paths.
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = QStringLiteral("%1: no such file").arg(shown);
        return false;
    }
    if (info.isFile()) {
        QString why;
        if (!RegularFile::open(path, file, &why)) {
            *error = QStringLiteral("cannot read %1: %2").arg(shown, why);
            return false;
        }
    } else if (info.isDir()) {
        *error = QStringLiteral("%1 is a folder").arg(shown);
        return false;
    } else {
        // A pipe or a FIFO: opened for reading only once something writes to it.
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            *error = QStringLiteral("cannot read %1: %2").arg(shown, file.errorString());
            return false;
        }
    }
    return readToEnd(file, shown, maxBytes, bytes, error);
}
