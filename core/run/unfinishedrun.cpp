#include "core/run/unfinishedrun.h"

#include "core/logging/logging.h"
#include "core/run/runjournal.h"
#include "core/run/runtarget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Beside the journal: its offer was answered.
const char AnsweredSuffix[] = ".answered";

QString answeredMarker(const QString &journalPath)
{
    return journalPath + QLatin1String(AnsweredSuffix);
}

} // namespace

bool UnfinishedRun::findNewest(const QString &folder, UnfinishedRun *run)
{
    // Journal names start with the run's start time (yyyyMMdd-hhmmss), so the
    // names' order is the runs' order.
    const QStringList names
        = QDir(folder).entryList({QStringLiteral("*.csv")}, QDir::Files, QDir::Name | QDir::Reversed);
    for (int i = 0; i < names.size() && i < MaxJournalsLooked; ++i) {
        const QString path = QDir(folder).filePath(names.at(i));
        RunJournal::Contents contents;
        QString error;
        if (!RunJournal::read(path, &contents, &error)) {
            qCInfo(lcApp) << "A run journal was passed over:" << error;
            continue;
        }
        if (!contents.windowRun)
            continue;
        // Only the newest window run counts: an older one that went down was
        // followed by a run of the operator's own.
        return !isAnswered(path) && fromJournal(path, run);
    }
    return false;
}

bool UnfinishedRun::fromJournal(const QString &path, UnfinishedRun *run)
{
    RunJournal::Contents contents;
    QString error;
    if (!RunJournal::read(path, &contents, &error) || !contents.windowRun || RunJournal::ended(contents))
        return false;
    // A type the window does not know cannot be shown again.
    if (contents.windowDevType != RunTarget::IpPdu && contents.windowDevType != RunTarget::UpgradeSafely)
        return false;
    UnfinishedRun found;
    found.journalPath = path;
    found.started = QDateTime::fromString(contents.firstTime, Qt::ISODate);
    found.devType = contents.windowDevType;
    found.packagePath = contents.windowPackagePath;
    found.devices = contents.devices.size();
    for (const RunJournal::Contents::Device &device : qAsConst(contents.devices)) {
        if (RunJournal::isGood(device.result)) {
            ++found.upgraded;
            continue;
        }
        found.notUpgraded.append(device.address);
        if (device.result == QLatin1String("Failure") || device.result == QLatin1String("IP isn't existence"))
            ++found.failed;
        else
            ++found.notTried;
    }
    *run = found;
    return true;
}

bool UnfinishedRun::markAnswered(const QString &journalPath, QString *error)
{
    QFile marker(answeredMarker(journalPath));
    if (marker.open(QIODevice::WriteOnly))
        return true;
    if (error)
        *error = marker.errorString();
    return false;
}

bool UnfinishedRun::isAnswered(const QString &journalPath)
{
    return QFileInfo::exists(answeredMarker(journalPath));
}
