/*
 * Passes a run's inputs from one program instance to the next as a JSON file in the temporary
 * folder. Writing puts a format marker beside the inputs and returns the file's path. Reading
 * checks size, marker, device type and targets, and fills the caller's object only when these
 * checks have passed.
 */
#include "gui/runinputs.h"

#include "core/addresses/addresslist.h"
#include "core/addresses/ipv4address.h"
#include "core/package/regularfile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

namespace {

const QString FormatKey = QStringLiteral("pellmoreRunInputs");
constexpr int Format = 1;

// Gives false so that a caller can set the reason and leave in one statement; error may be null.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// Appends while checking: if the third entry is bad, targets already holds the first two. readFrom
// therefore passes a local object's list.
bool readTargets(const QJsonValue &value, QStringList *targets, QString *error)
{
    if (!value.isArray())
        return fail(error, QStringLiteral("no target list"));
    const QJsonArray array = value.toArray();
    if (quint64(array.size()) > AddressList::MaxSize)
        return fail(error, QStringLiteral("more targets than a list holds"));
    for (const QJsonValue &target : array) {
        if (!Ipv4Address::isValid(target.toString()))
            return fail(error, QStringLiteral("a target is no IPv4 address"));
        targets->append(target.toString());
    }
    return true;
}

} // namespace

QString RunInputs::writeToTemporaryFile(QString *error) const
{
    const QJsonObject object {
        {FormatKey, Format},
        {QStringLiteral("deviceType"), devType},
        {QStringLiteral("userName"), userName},
        {QStringLiteral("targets"), QJsonArray::fromStringList(targets)},
        {QStringLiteral("packagePath"), packagePath},
    };
    QTemporaryFile file(QDir::temp().filePath(QStringLiteral("pellmore-inputs-XXXXXX.json")));
    // Otherwise the file would vanish with this object, before the next instance could read it.
    file.setAutoRemove(false);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The flush brings a late write error, such as a full disk, to light while the partial file
    // can still be removed.
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) {
        fail(error, file.errorString());
        file.remove();
        return QString();
    }
    return file.fileName();
}

bool RunInputs::readFrom(const QString &path, RunInputs *inputs, QString *error)
{
    QFile file;
    QString why;
    if (!RegularFile::open(path, file, &why))
        return fail(error, why);
    // Checked before readAll, so that an oversized file is not loaded into memory.
    if (file.size() > MaxFileBytes)
        return fail(error, QStringLiteral("too large"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    const QJsonObject object = document.object();
    // A missing or non-numeric marker reads as 0, which is not Format, so other JSON is refused
    // here.
    if (parseError.error != QJsonParseError::NoError || object.value(FormatKey).toInt() != Format)
        return fail(error, QStringLiteral("not a hand-over of run inputs"));
    RunInputs read;
    // A missing value becomes -1 and is refused; with toInt's usual default of 0 it would pass as
    // a device type.
    read.devType = object.value(QStringLiteral("deviceType")).toInt(-1);
    if (read.devType != 0 && read.devType != 1)
        return fail(error, QStringLiteral("unknown device type"));
    read.userName = object.value(QStringLiteral("userName")).toString();
    read.packagePath = object.value(QStringLiteral("packagePath")).toString();
    if (!readTargets(object.value(QStringLiteral("targets")), &read.targets, error))
        return false;
    *inputs = read;
    return true;
}
