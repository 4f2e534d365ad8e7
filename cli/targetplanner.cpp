#include "cli/targetplanner.h"

#include "cli/inputfile.h"
#include "cli/secretreader.h"
#include "cli/terminaloutput.h"

#include "core/addresses/addresslist.h"
#include "core/addresses/ipv4address.h"
#include "core/package/packagecheck.h"
#include "core/package/packageimage.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

TargetPlanner::TargetPlanner(const BatchOptions &options, TerminalOutput *output)
    : options(options)
    , output(output)
{
}

bool TargetPlanner::refuse(const QString &message)
{
    output->message(message);
    return false;
}

// A retry whose journal shows every device done has nothing to send; the
// outcome the operator asked for is there already, so it is no refusal.
bool TargetPlanner::finishWithNothingToRetry(const QString &why)
{
    nothingLeft = true;
    output->message(QStringLiteral("nothing to retry: %1").arg(why));
    return false;
}

bool TargetPlanner::plan()
{
    return options.targets == BatchOptions::Targets::Inventory ? planInventory() : planList();
}

bool TargetPlanner::hasType(int devType) const
{
    for (const RunTarget &target : plannedTargets) {
        if (target.devType == devType)
            return true;
    }
    return false;
}

// One type, one package and one login for every address of the list.
bool TargetPlanner::planList()
{
    QString error;
    QStringList warnings;
    // The window's words for a reversed range name no cause; here the
    // operator is told which bound is wrong.
    if (options.targets == BatchOptions::Targets::Range
        && AddressList::isEmptyRange(options.targetArguments.value(0), options.targetArguments.value(1)))
        return refuse(
            QStringLiteral("--range %1 %2: the start is after the end; give the lower address first")
                .arg(options.targetArguments.value(0), options.targetArguments.value(1)));
    if (!options.readTargets(&plannedAddresses, &error, &warnings))
        return refuse(error);
    for (const QString &warning : qAsConst(warnings))
        output->warn(warning);
    // A run over nothing would report a success nobody had.
    if (plannedAddresses.isEmpty() && options.targets == BatchOptions::Targets::RetryFailed)
        return finishWithNothingToRetry(QStringLiteral("every device of %1 is \"Successful\" or \"Current\"")
                                            .arg(options.targetArguments.value(0)));
    if (plannedAddresses.isEmpty())
        return refuse(QStringLiteral("no targets: the list is empty"));
    if (options.devType == RunTarget::UpgradeSafely) {
        QHash<QString, QString> passwords;
        if (!SecretReader(options, output).readPasswords({options.userName}, &passwords))
            return false;
        onePassword = passwords.value(options.userName);
    }
    if (!takePackage(options.packagePath, options.devType, QString(), options.sha256))
        return false;
    plannedTargets = RunEngine::targetsOf(plannedAddresses, packageUses.constLast().image);
    for (RunTarget &target : plannedTargets)
        target.devType = options.devType;
    return planVersionReads({}, QString());
}

// Each row of the inventory with its own type, package, login and group.
bool TargetPlanner::planInventory()
{
    const QString path = options.targetArguments.value(0);
    const QString name = path == QLatin1String("-") ? QStringLiteral("standard input") : path;
    QByteArray bytes;
    QString error;
    if (!InputFile::read(path, Inventory::MaxBytes, &bytes, &error))
        return refuse(QStringLiteral("cannot read the inventory %1: %2").arg(name, error));
    QList<Inventory::Row> rows;
    if (!Inventory::parse(bytes, name, &rows, &error))
        return refuse(error);
    if (!options.retryJournal.isEmpty() && !keepRowsToRetry(&rows))
        return false;
    if (rows.isEmpty())
        return refuse(QStringLiteral("no targets: the inventory %1 lists no device").arg(name));

    const QDir folder = path == QLatin1String("-") ? QDir::current() : QFileInfo(path).absoluteDir();
    QStringList users;
    QHash<QString, int> useOfPackage; // by type and file, the place in packageUses
    for (const Inventory::Row &row : qAsConst(rows)) {
        const QString where = QStringLiteral("%1:%2: ").arg(name).arg(row.line);
        RunTarget target;
        target.address = row.address;
        target.group = row.group;
        target.devType = row.devType >= 0 ? row.devType : options.devType;
        if (target.devType < 0)
            return refuse(where + QStringLiteral("no device type: give a type column or --type"));
        // Such a row would be "reachable" without anything tried.
        if (options.check && !options.run.ping && target.devType == RunTarget::IpPdu)
            return refuse(where + BatchOptions::noPingCheckRefusal());
        if (target.devType == RunTarget::UpgradeSafely) {
            target.userName = row.user.isEmpty() ? options.userName : row.user;
            if (target.userName.isEmpty())
                return refuse(where
                              + QStringLiteral("an \"UPGRADE SAFELY\" device needs a user: give a "
                                               "user column or --user"));
            if (!users.contains(target.userName))
                users.append(target.userName);
        } else if (!row.user.isEmpty()) {
            return refuse(where + QStringLiteral("\"IP-PDU/MPDU\" devices take no login"));
        }
        QString packagePath = options.packagePath;
        if (!row.package.isEmpty() && !packageInFolder(folder, row.package, where, &packagePath))
            return false;
        if (packagePath.isEmpty())
            return refuse(where + QStringLiteral("no package: give a package column or --package"));
        // Every package is checked once, by the check of its type, before any
        // device is touched; a file named by two paths is one package.
        const QString canonical = QFileInfo(packagePath).canonicalFilePath();
        const QString key
            = QStringLiteral("%1:%2").arg(target.devType).arg(canonical.isEmpty() ? packagePath : canonical);
        // A row's own digest, else the command line's for its package.
        const QString expected = !row.sha256.isEmpty()   ? row.sha256
                                 : row.package.isEmpty() ? options.sha256
                                                         : QString();
        int use = useOfPackage.value(key, -1);
        if (use < 0) {
            if (!takePackage(packagePath, target.devType, where, expected))
                return false;
            use = packageUses.size() - 1;
            useOfPackage.insert(key, use);
        } else if (!expected.isEmpty()) {
            // A package an earlier row took: its digest is read now unless
            // that row had it read already.
            PackageUse &taken = packageUses[use];
            if (taken.sha256.isEmpty())
                taken.sha256 = taken.image->sha256();
            if (!checkDigest(taken, expected, where))
                return false;
        }
        target.package = packageUses.at(use).image;
        target.tftpBlockSize = row.tftpBlockSize;
        target.tftpWindowSize = row.tftpWindowSize;
        if ((row.tftpBlockSize >= 0 || row.tftpWindowSize >= 0) && target.devType != RunTarget::IpPdu)
            return refuse(
                where + QStringLiteral("blksize and windowsize are TFTP options of \"IP-PDU/MPDU\" devices"));
        plannedTargets.append(target);
        plannedAddresses.append(target.address);
    }
    QHash<QString, QString> passwords;
    if (!users.isEmpty() && !SecretReader(options, output).readPasswords(users, &passwords))
        return false;
    for (RunTarget &target : plannedTargets) {
        if (target.devType == RunTarget::UpgradeSafely)
            target.password = passwords.value(target.userName);
    }
    if (users.size() == 1)
        onePassword = passwords.value(users.first());
    return planVersionReads(rows, name);
}

bool TargetPlanner::planVersionReads(const QList<Inventory::Row> &rows, const QString &name)
{
    QHash<int, QString> profileOf; // by target
    QStringList profileNames;
    bool needsCommunity = false;
    for (int i = 0; i < plannedTargets.size(); ++i) {
        RunTarget &target = plannedTargets[i];
        const Inventory::Row row = rows.value(i);
        const QString where = rows.isEmpty() ? QString() : QStringLiteral("%1:%2: ").arg(name).arg(row.line);
        target.verify = row.verify;
        target.versionOid = row.versionOid.isEmpty() ? options.versionOid : row.versionOid;
        target.expectVersion = row.expectVersion.isEmpty() ? options.expectVersion : row.expectVersion;
        if (!target.expectVersion.isEmpty() && target.versionOid.isEmpty())
            return refuse(where
                          + QStringLiteral("an expected version needs the OID it is read from: give a "
                                           "version_oid column or --version-oid"));
        const bool verifies = target.verify >= 0 ? target.verify > 0 : options.run.verify;
        if (verifies && !options.run.ping && target.versionOid.isEmpty())
            return refuse(where
                          + QStringLiteral("a device verified with --no-ping needs a version read: give a "
                                           "version_oid column or --version-oid (nothing else shows that it "
                                           "came back)"));
        if (target.versionOid.isEmpty())
            continue;
        const QString profile = row.snmp.isEmpty() ? options.snmpProfile : row.snmp;
        if (profile.isEmpty()) {
            needsCommunity = true;
            continue;
        }
        profileOf.insert(i, profile);
        if (!profileNames.contains(profile))
            profileNames.append(profile);
    }
    SecretReader secrets(options, output);
    QHash<QString, SnmpProfile> profiles;
    if (!profileNames.isEmpty() && !secrets.readSnmpProfiles(profileNames, &profiles))
        return false;
    std::shared_ptr<const SnmpProfile> community;
    if (needsCommunity) {
        SnmpProfile read;
        if (!secrets.readCommunity(&read))
            return false;
        community = std::make_shared<const SnmpProfile>(read);
    }
    QHash<QString, std::shared_ptr<const SnmpProfile>> shared;
    for (auto it = profiles.cbegin(); it != profiles.cend(); ++it)
        shared.insert(it.key(), std::make_shared<const SnmpProfile>(it.value()));
    for (int i = 0; i < plannedTargets.size(); ++i) {
        RunTarget &target = plannedTargets[i];
        if (!target.versionOid.isEmpty())
            target.snmp = profileOf.contains(i) ? shared.value(profileOf.value(i)) : community;
    }
    return true;
}

// With --retry-failed: the rows whose device the journal does not show
// "Successful" or "Current", the rows it does not name at all included (a journal cut
// short while the plan was written).
bool TargetPlanner::keepRowsToRetry(QList<Inventory::Row> *rows)
{
    RunJournal::Contents contents;
    QString error;
    QStringList warnings;
    if (!RunJournal::readForRetry(options.retryJournal, &contents, &error, &warnings))
        return refuse(error);
    for (const QString &warning : qAsConst(warnings))
        output->warn(warning);
    QSet<quint32> succeeded;
    for (const RunJournal::Contents::Device &device : qAsConst(contents.devices)) {
        const std::optional<quint32> value = Ipv4Address::toValue(device.address);
        if (value && RunJournal::isGood(device.result))
            succeeded.insert(*value);
    }
    QList<Inventory::Row> kept;
    for (const Inventory::Row &row : qAsConst(*rows)) {
        const std::optional<quint32> value = Ipv4Address::toValue(row.address);
        if (!value || !succeeded.contains(*value))
            kept.append(row);
    }
    if (kept.isEmpty())
        return finishWithNothingToRetry(
            QStringLiteral("every device of the inventory is \"Successful\" or \"Current\" in %1")
                .arg(options.retryJournal));
    *rows = kept;
    return true;
}

// An inventory names packages relative to its own folder and never leaves it:
// neither "..", an absolute path nor a symbolic link may lead a row's package
// to another file of the machine (a password file, /proc/self/environ).
bool TargetPlanner::packageInFolder(const QDir &folder, const QString &cell, const QString &where,
                                    QString *path)
{
    const QString root = QFileInfo(folder.absolutePath()).canonicalFilePath();
    const QString named = QDir::cleanPath(folder.absoluteFilePath(cell));
    const QFileInfo info(named);
    // What exists is judged where its links lead; what does not, by its name.
    const QString resolved = info.exists() ? info.canonicalFilePath() : named;
    if (root.isEmpty() || !resolved.startsWith(root + QLatin1Char('/')))
        return refuse(QStringLiteral("%1%2: the package is outside the inventory's folder %3; give it with "
                                     "--package or put it there")
                          .arg(where, cell, folder.absolutePath()));
    if (info.exists() && !QFileInfo(resolved).isFile())
        return refuse(QStringLiteral("%1%2: the package is not a regular file").arg(where, cell));
    *path = info.exists() ? resolved : named;
    return true;
}

bool TargetPlanner::takePackage(const QString &path, int devType, const QString &where,
                                const QString &expectedSha256)
{
    if (!QFileInfo::exists(path))
        return refuse(QStringLiteral("%1%2: no such package file").arg(where, QDir::toNativeSeparators(path)));
    if (!PackageCheck::passesNameTest(path))
        return refuse(QStringLiteral("%1%2: Upgrade file format error!, please re-select (the path must hold "
                                     "one of the words %3; only the name is judged)")
                          .arg(where, path, PackageCheck::nameWords().join(QStringLiteral(", "))));
    QString reason;
    const std::shared_ptr<const PackageImage> image
        = PackageCheck::takeCopy(path, devType == RunTarget::UpgradeSafely, &reason);
    if (!image)
        return refuse(QStringLiteral("%1%2: Upgrade file content error!, please re-select (%3)")
                          .arg(where, path, reason));
    // Only --json, --check and a pinned digest need it; it costs a read of the whole copy.
    const bool digest = options.json || options.check || !expectedSha256.isEmpty();
    packageUses.append({image, devType, path, digest ? image->sha256() : QString()});
    return checkDigest(packageUses.constLast(), expectedSha256, where);
}

// The bytes a run sends are those of its private copy: the digest pinned on
// the command line or in the inventory is checked there.
bool TargetPlanner::checkDigest(const PackageUse &use, const QString &expected, const QString &where)
{
    if (expected.isEmpty() || use.sha256 == expected)
        return true;
    return refuse(QStringLiteral("%1%2: the package's SHA-256 is %3, not the %4 expected")
                      .arg(where, use.path, use.sha256, expected));
}
