#include "core/run/runjournal.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"
#include "core/package/regularfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <cerrno>

#ifdef Q_OS_WIN
#include "core/package/windowsfiles.h"

#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr int FieldCount = 5;
// Journals of earlier versions have no reason column.
constexpr int FieldCountWithoutReason = 4;
// A fleet's journal adds type, group, package, what the transfer agreed with
// the device, the throughput, the attempt, the versions read before and after
// and the seconds the device took to come back.
constexpr int FieldCountWithTarget = 14;
// Fleet journals of earlier versions end at the throughput.
constexpr int FieldCountWithTargetOnly = 10;
constexpr int TimeField = 1;
constexpr int AddressField = 2;
constexpr int ResultField = 3;
constexpr int TypeField = 5;
constexpr int GroupField = 6;
constexpr int PackageField = 7;
// A journal line is short; a longer one is not ours.
constexpr int MaxLineLength = 4096;
constexpr int SecsPerMinute = 60;
constexpr int MinutesPerHour = 60;
constexpr int MaxSameSecondRuns = 1000;

const char *const HeaderFields[FieldCountWithTarget]
    = {"number",  "time",     "address",    "result",  "reason",         "type",          "group",
       "package", "transfer", "throughput", "attempt", "version_before", "version_after", "back_after_s"};

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QStringList headerFields(int count)
{
    QStringList header;
    for (int i = 0; i < count; ++i)
        header.append(QLatin1String(HeaderFields[i]));
    return header;
}

// The new file's name is only durable once its folder is on disk too.
#ifdef Q_OS_WIN
// Windows has no call that puts a folder on disk: FlushFileBuffers refuses a
// folder's handle, and NTFS writes the new name through its own log, with the
// file's metadata that FlushFileBuffers on the file puts on disk.
bool syncFolder(const QString &)
{
    return true;
}
#else
bool syncFolder(const QString &path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}
#endif

// Whether a line as read from a journal, without its line end, is a record.
bool readRecord(const QByteArray &line, int fieldCount, QStringList *fields)
{
    return !line.contains('\0') && RunJournal::parseCsvLine(line, fields) && fields->size() == fieldCount
           && RunJournal::knownResults().contains(fields->at(ResultField))
           && !fields->at(AddressField).isEmpty();
}

// A line starting with '#': the window run's line is read, any other passed over.
void readTagLine(const QByteArray &line, RunJournal::Contents *contents)
{
    QStringList fields;
    if (!RunJournal::parseCsvLine(line, &fields) || fields.size() != 3
        || fields.at(0) != QLatin1String(RunJournal::WindowRunTag))
        return;
    bool isNumber = false;
    const int devType = fields.at(1).toInt(&isNumber);
    if (!isNumber)
        return;
    contents->windowRun = true;
    contents->windowDevType = devType;
    contents->windowPackagePath = fields.at(2);
}

enum class LineRead { Line, End, Error };

// The next line of a journal, with its line end when it has one (complete says
// so). A line longer than a journal line is passed over to its end, a piece at
// a time, and not kept (tooLong): a power cut may leave megabytes of zeros.
LineRead nextLine(QFile &file, QByteArray *line, bool *complete, bool *tooLong)
{
    *tooLong = false;
    *line = file.readLine(MaxLineLength + 2);
    if (line->isEmpty())
        return file.atEnd() ? LineRead::End : LineRead::Error;
    while (!line->endsWith('\n') && line->size() > MaxLineLength) {
        *tooLong = true;
        *line = file.readLine(MaxLineLength + 2);
        if (line->isEmpty() && !file.atEnd())
            return LineRead::Error;
    }
    *complete = line->endsWith('\n');
    if (*tooLong)
        line->clear();
    return LineRead::Line;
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
        setError(error, QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(folder)));
        return false;
    }
    // Only a name taken by another run's journal leads to the next name; any
    // other failure ends the search.
    for (int n = 1; n <= MaxSameSecondRuns; ++n) {
        const QString name = n == 1 ? startTime : QStringLiteral("%1-%2").arg(startTime).arg(n);
        const QString path = QDir(folder).filePath(name + QStringLiteral(".csv"));
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return create(path, error);
    }
    setError(error, QStringLiteral("%1 runs started in this second already").arg(MaxSameSecondRuns));
    return false;
}

void RunJournal::setWindowRun(int devType, const QString &packagePath)
{
    const std::lock_guard<std::mutex> lock(mutex);
    windowRun = true;
    windowDevType = devType;
    windowPackagePath = packagePath;
}

bool RunJournal::create(const QString &path, QString *error)
{
    const std::lock_guard<std::mutex> lock(mutex);
    file.setFileName(path);
    // NewOnly: created exclusively, never an existing file replaced.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        setError(error,
                 QStringLiteral("cannot create %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
        return false;
    }
    QByteArray head = csvLine(headerFields(targetColumns ? FieldCountWithTarget : FieldCount));
    if (windowRun)
        head += csvLine({QLatin1String(WindowRunTag), QString::number(windowDevType), windowPackagePath});
    if (!writeLine(head)) {
        setError(error, QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), lastError));
        // Nothing half-made stays behind: a file without its header is no journal.
        file.remove();
        return false;
    }
    if (!syncFolder(path)) {
        setError(error, QStringLiteral("cannot put %1 on disk: %2")
                            .arg(QDir::toNativeSeparators(path), qt_error_string(errno)));
        file.close();
        return false;
    }
    qCInfo(lcWorker) << "Run journal:" << QDir::toNativeSeparators(path);
    return true;
}

bool RunJournal::appendPlan(const QStringList &addresses, const QString &time,
                            const QList<QStringList> &targets)
{
    QByteArray lines;
    for (int i = 0; i < addresses.size(); ++i) {
        QStringList fields {QString::number(i + 1), time, addresses.at(i), QStringLiteral("Planned"),
                            QString()};
        if (targetColumns) {
            QStringList columns = targets.value(i);
            while (columns.size() < FieldCountWithTarget - FieldCount)
                columns.append(QString());
            fields += columns;
        }
        lines += csvLine(fields);
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (!file.isOpen()) {
        lastError = QStringLiteral("the journal is not open");
        return false;
    }
    if (writeLine(lines))
        return true;
    qCWarning(lcWorker).noquote() << "The run journal" << QDir::toNativeSeparators(file.fileName())
                                  << "could not be written:" << lastError;
    return false;
}

bool RunJournal::append(const QStringList &record)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (!file.isOpen()) {
        lastError = QStringLiteral("the journal is not open");
        return false;
    }
    if (writeLine(csvLine(record)))
        return true;
    qCWarning(lcWorker).noquote() << "The run journal" << QDir::toNativeSeparators(file.fileName())
                                  << "could not be written:" << lastError;
    return false;
}

QString RunJournal::errorString() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return lastError;
}

#ifdef Q_OS_WIN
bool RunJournal::writeLine(const QByteArray &line)
{
    // Written through the file's own handle, as below, for the system's
    // reason of a failure; FlushFileBuffers puts the bytes and the file's
    // size on disk.
    const HANDLE handle = HANDLE(_get_osfhandle(file.handle()));
    qint64 written = 0;
    while (written < line.size()) {
        DWORD count = 0;
        if (!WriteFile(handle, line.constData() + written, DWORD(line.size() - written), &count, nullptr)) {
            lastError = WindowsFiles::errorText(GetLastError());
            return false;
        }
        if (count == 0) {
            lastError = QStringLiteral("the file took no further byte");
            return false;
        }
        written += count;
    }
    if (!FlushFileBuffers(handle)) {
        lastError = WindowsFiles::errorText(GetLastError());
        return false;
    }
    return true;
}
#else
bool RunJournal::writeLine(const QByteArray &line)
{
    // Written here rather than by QFile, whose text after a failed write is
    // "Unknown error": the operator needs the system's reason (a full disk).
    const int descriptor = file.handle();
    qint64 written = 0;
    while (written < line.size()) {
        const ssize_t count = ::write(descriptor, line.constData() + written, size_t(line.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            lastError = qt_error_string(errno);
            return false;
        }
        if (count == 0) {
            lastError = QStringLiteral("the file took no further byte");
            return false;
        }
        written += count;
    }
    if (::fdatasync(file.handle()) != 0) {
        lastError = qt_error_string(errno);
        return false;
    }
    return true;
}
#endif

const QStringList &RunJournal::knownResults()
{
    static const QStringList results {QStringLiteral("Planned"), QStringLiteral("Successful"),
                                      QStringLiteral("Failure"), QStringLiteral("IP isn't existence"),
                                      QStringLiteral("Held"),    QStringLiteral("Current")};
    return results;
}

QString RunJournal::timeText(const QDateTime &time)
{
    // Written out rather than by Qt::ISODate, which leaves the offset out of
    // a local time and writes "Z" for an offset of zero.
    const int offsetSecs = time.offsetFromUtc();
    const int offsetMinutes = qAbs(offsetSecs) / SecsPerMinute;
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))
           + QStringLiteral("%1%2:%3")
                 .arg(offsetSecs < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                 .arg(offsetMinutes / MinutesPerHour, 2, 10, QLatin1Char('0'))
                 .arg(offsetMinutes % MinutesPerHour, 2, 10, QLatin1Char('0'));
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

bool RunJournal::parseCsvLine(const QByteArray &line, QStringList *fields, char separator)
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
        } else if (c == separator) {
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

bool RunJournal::read(const QString &path, Contents *contents, QString *error, QStringList *warnings)
{
    QFile file;
    QString why;
    if (!RegularFile::openWhileWritten(path, file, &why)) {
        setError(error, QStringLiteral("cannot read the journal %1: %2").arg(QDir::toNativeSeparators(path), why));
        return false;
    }
    const auto refuse = [&](int lineNumber, const QString &what) {
        setError(error,
                 QStringLiteral("%1, line %2: %3").arg(QDir::toNativeSeparators(path)).arg(lineNumber).arg(what));
        return false;
    };
    Contents found;
    QHash<QString, int> indexOf;
    int fieldCount = 0;
    int lineNumber = 0;
    // The first line that is no record: the start of a torn end, unless a
    // record follows.
    int firstBadLine = 0;
    QByteArray line;
    bool complete = false;
    bool tooLong = false;
    for (;;) {
        const LineRead got = nextLine(file, &line, &complete, &tooLong);
        if (got == LineRead::End)
            break;
        if (got == LineRead::Error) {
            setError(error, QStringLiteral("cannot read the journal %1: %2")
                                .arg(QDir::toNativeSeparators(path), file.errorString()));
            return false;
        }
        ++lineNumber;
        if (complete)
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        QStringList fields;
        if (lineNumber > 1 && complete && !tooLong && line.startsWith('#')) {
            readTagLine(line, &found);
            continue;
        }
        if (lineNumber == 1) {
            if (tooLong || !parseCsvLine(line, &fields)
                || (fields != headerFields(FieldCount) && fields != headerFields(FieldCountWithoutReason)
                    && fields != headerFields(FieldCountWithTargetOnly)
                    && fields != headerFields(FieldCountWithTarget)))
                return refuse(lineNumber, QStringLiteral("no journal header"));
            fieldCount = fields.size();
            found.targetColumns = fieldCount >= FieldCountWithTargetOnly;
            continue;
        }
        if (tooLong || !complete || !readRecord(line, fieldCount, &fields)) {
            if (firstBadLine == 0)
                firstBadLine = lineNumber;
            continue;
        }
        // Only the end may be cut short: a power cut stops the writing there,
        // or leaves the file's last blocks filled with zeros.
        if (firstBadLine != 0)
            return refuse(firstBadLine, QStringLiteral("not a journal line"));
        if (found.records++ == 0)
            found.firstTime = fields.at(TimeField);
        const QString address = fields.at(AddressField);
        const QString canonical = Ipv4Address::canonical(address);
        const QString key = canonical.isEmpty() ? address : canonical;
        int place = indexOf.value(key, -1);
        if (place < 0) {
            place = found.devices.size();
            indexOf.insert(key, place);
            Contents::Device device;
            device.address = address;
            found.devices.append(device);
        }
        Contents::Device &device = found.devices[place];
        device.result = fields.at(ResultField);
        if (found.targetColumns) {
            device.type = fields.at(TypeField);
            device.group = fields.at(GroupField);
            device.package = fields.at(PackageField);
        }
    }
    if (lineNumber == 0)
        return refuse(1, QStringLiteral("no journal header"));
    if (firstBadLine != 0 && warnings)
        warnings->append(
            QStringLiteral("%1, line %2: an incomplete last line, skipped")
                .arg(QDir::toNativeSeparators(path))
                .arg(firstBadLine));
    *contents = found;
    return true;
}

bool RunJournal::readForRetry(const QString &path, Contents *contents, QString *error, QStringList *warnings)
{
    if (!read(path, contents, error, warnings))
        return false;
    if (contents->records > 0)
        return true;
    setError(error, QStringLiteral("the journal %1 holds no device record").arg(QDir::toNativeSeparators(path)));
    return false;
}

QStringList RunJournal::notSuccessful(const Contents &contents)
{
    QStringList addresses;
    for (const Contents::Device &device : contents.devices) {
        if (!isGood(device.result))
            addresses.append(device.address);
    }
    return addresses;
}

bool RunJournal::ended(const Contents &contents)
{
    for (const Contents::Device &device : contents.devices) {
        if (device.result == QLatin1String("Planned"))
            return false;
    }
    return true;
}

bool RunJournal::isGood(const QString &result)
{
    // A device found on the expected version needs no retry either.
    return result == QLatin1String("Successful") || result == QLatin1String("Current");
}

bool RunJournal::failedAddresses(const QString &path, QStringList *addresses, QString *error,
                                 QStringList *warnings)
{
    Contents contents;
    if (!readForRetry(path, &contents, error, warnings))
        return false;
    *addresses = notSuccessful(contents);
    return true;
}
