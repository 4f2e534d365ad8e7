#include "core/run/runjournal.h"

#include "core/logging/logging.h"
#include "core/package/regularfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <unistd.h>

namespace {

constexpr int FieldCount = 4;
constexpr int AddressField = 2;
constexpr int ResultField = 3;
// A journal line is short; a longer one is not ours.
constexpr int MaxLineLength = 4096;
constexpr int MaxSameSecondRuns = 1000;

const char *const HeaderFields[FieldCount] = {"number", "time", "address", "result"};

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

QString RunJournal::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/runs");
}

bool RunJournal::createInDefaultFolder(QString *error)
{
    const QString startTime = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    const QString folder = defaultFolder();
    if (!QDir().mkpath(folder)) {
        setError(error, QStringLiteral("cannot create the folder %1").arg(folder));
        return false;
    }
    for (int n = 1; n <= MaxSameSecondRuns; ++n) {
        const QString name = n == 1 ? startTime : QStringLiteral("%1-%2").arg(startTime).arg(n);
        const QString path = QDir(folder).filePath(name + QStringLiteral(".csv"));
        if (create(path, error))
            return true;
        if (!QFileInfo::exists(path))
            return false;
    }
    return false;
}

bool RunJournal::create(const QString &path, QString *error)
{
    const std::lock_guard<std::mutex> lock(mutex);
    file.setFileName(path);
    // NewOnly: created exclusively, never an existing file replaced.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        setError(error, QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
        return false;
    }
    QStringList header;
    for (const char *field : HeaderFields)
        header.append(QLatin1String(field));
    if (!writeLine(csvLine(header))) {
        setError(error, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    qCInfo(lcWorker) << "Run journal:" << path;
    return true;
}

bool RunJournal::append(const QStringList &record)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (!file.isOpen())
        return false;
    if (writeLine(csvLine(record)))
        return true;
    qCWarning(lcWorker) << "The run journal" << file.fileName()
                        << "could not be written:" << file.errorString();
    return false;
}

bool RunJournal::writeLine(const QByteArray &line)
{
    return file.write(line) == line.size() && ::fdatasync(file.handle()) == 0;
}

QByteArray RunJournal::csvLine(const QStringList &fields)
{
    QByteArray line;
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += ',';
        QByteArray field = fields.at(i).toUtf8();
        if (field.contains(',') || field.contains('"') || field.contains('\n') || field.contains('\r')) {
            field.replace('"', "\"\"");
            field = '"' + field + '"';
        }
        line += field;
    }
    return line + '\n';
}

bool RunJournal::parseCsvLine(const QByteArray &line, QStringList *fields)
{
    fields->clear();
    QByteArray field;
    bool quoted = false;
    bool wasQuoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line.at(i + 1) == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && field.isEmpty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            fields->append(QString::fromUtf8(field));
            field.clear();
            wasQuoted = false;
        } else if (c == '"' || wasQuoted) {
            return false;
        } else {
            field += c;
        }
    }
    if (quoted)
        return false;
    fields->append(QString::fromUtf8(field));
    return true;
}

bool RunJournal::failedAddresses(const QString &path, QStringList *addresses, QString *error)
{
    QFile file;
    QString why;
    if (!RegularFile::open(path, file, &why)) {
        setError(error, QStringLiteral("cannot read the journal %1: %2").arg(path, why));
        return false;
    }
    QStringList order;
    QHash<QString, QString> lastResult;
    int lineNumber = 0;
    while (!file.atEnd()) {
        QByteArray line = file.readLine(MaxLineLength + 1);
        ++lineNumber;
        if (line.size() > MaxLineLength) {
            setError(error,
                     QStringLiteral("%1, line %2: too long for a journal line").arg(path).arg(lineNumber));
            return false;
        }
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        QStringList fields;
        if (line.isEmpty() || (lineNumber == 1 && line.startsWith("number,")))
            continue;
        if (!parseCsvLine(line, &fields) || fields.size() != FieldCount) {
            setError(error, QStringLiteral("%1, line %2: not a journal line").arg(path).arg(lineNumber));
            return false;
        }
        const QString address = fields.at(AddressField);
        if (!lastResult.contains(address))
            order.append(address);
        lastResult.insert(address, fields.at(ResultField));
    }
    addresses->clear();
    for (const QString &address : qAsConst(order)) {
        if (lastResult.value(address) != QLatin1String("Successful"))
            addresses->append(address);
    }
    return true;
}
