/*
 * Turns the command line of a batch run into checked settings, and later turns the chosen target
 * option into a list of addresses. parse() fills the fields of BatchOptions and its run settings
 * step by step, stops at the first rule broken with a message in *error, and hands over to
 * parseProof(), which ends with the check on standard input. readTargets() works from the target
 * kind and arguments that parse() stored, so it has to come after a successful parse(). Rules that
 * an inventory's rows can answer for themselves are skipped when --inventory is given. The help
 * text stands at the end and repeats many of the limits in words.
 */
#include "cli/batchoptions.h"

#include "cli/inputfile.h"
#include "core/addresses/addresslist.h"
#include "core/package/packagecheck.h"
#include "core/package/windowsfiles.h"
#include "core/run/runjournal.h"
#include "core/run/runtarget.h"
#include "core/transfer/snmpreader.h"
#include "core/transfer/tftpoptions.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QSet>

namespace {

// A workbook is often written for a Windows share: a name Windows refuses is
// refused on every system, before any device is flashed rather than after.
bool isPortableExportName(const QString &path, QString *error)
{
    QString why;
    // The whole path is tested first, because the name test below it sees just the last part of
    // the path, without its folders. Both tests leave their reason in why, so one message serves
    // for both.
    if (WindowsFiles::isDevicePath(path))
        why = QStringLiteral("the path leads into Windows' device namespace, not to a file");
    else if (WindowsFiles::isAcceptedName(QFileInfo(path).fileName(), &why))
        return true;
    *error = QStringLiteral("the export file name is refused: %1 (a name Windows refuses is refused on "
                            "every system)")
                 .arg(why);
    return false;
}

// Reads an optional whole number between low and high, both ends allowed. An option that was not
// given counts as success and leaves *value alone, so the default already in the settings stands.
// *value is written only after the number has passed its checks.
bool readCount(const QCommandLineParser &parser, const QString &name, int low, int high, int *value,
               QString *error)
{
    if (!parser.isSet(name))
        return true;
    const QString text = parser.value(name);
    bool ok = false;
    const int number = text.toInt(&ok);
    // toInt() clears ok for text that is no number and for one too big for an int, so both end in
    // the same message as a number out of range. In that message the user's text goes in last and
    // cut to 40 characters: chained arg() calls would otherwise fill in a marker such as %2 typed
    // by the user.
    if (!ok || number < low || number > high) {
        *error = QStringLiteral("--%1 takes a whole number from %2 to %3, not \"%4\"")
                     .arg(name)
                     .arg(low)
                     .arg(high)
                     .arg(text.left(40));
        return false;
    }
    *value = number;
    return true;
}

// A time in seconds, or with the unit s or m: "30", "90s", "10m"; from low
// to high seconds.
bool readDuration(const QCommandLineParser &parser, const QString &name, int low, int high, int *ms,
                  QString *error)
{
    // As in readCount(), an option not given is a success and keeps the default in *ms.
    if (!parser.isSet(name))
        return true;
    // White space goes first, as the unit is looked for at the very end of the text: "10m " would
    // otherwise keep its m and fail as a number.
    const QString text = parser.value(name).trimmed();
    QString digits = text;
    int unit = 1;
    // A single letter is taken off, and what is left must be a plain number. "10m" becomes 10 with
    // unit 60, so 600 seconds. "10ms" ends in s and leaves "10m", which is no number, so
    // milliseconds are refused rather than misread. "m" alone leaves an empty text and is refused
    // too.
    if (text.endsWith(QLatin1Char('m'))) {
        unit = 60;
        digits.chop(1);
    } else if (text.endsWith(QLatin1Char('s'))) {
        digits.chop(1);
    }
    bool ok = false;
    // The product is made in 64 bits so that a large number of minutes cannot wrap round into the
    // allowed range. "100000000m" is 6,000,000,000 seconds, too much for a 32-bit int, and is then
    // refused by the upper limit.
    const qint64 seconds = qint64(digits.toInt(&ok)) * unit;
    // The limits are compared in seconds, before the change to milliseconds. The upper limit also
    // keeps that change within an int: a day is 86,400 seconds, or 86,400,000 ms. A caller with a
    // much higher limit, above about 2,147,483 seconds, would overflow it.
    if (!ok || seconds < low || seconds > high) {
        *error = QStringLiteral("--%1 takes a time from %2 to %3 seconds (\"90\", \"90s\" or \"10m\"), "
                                "not \"%4\"")
                     .arg(name)
                     .arg(low)
                     .arg(high)
                     .arg(text.left(40));
        return false;
    }
    *ms = int(seconds * 1000);
    return true;
}

// Longest waits: a day for a device to come back; for a retry, what the run
// honours (a longer one is refused, never cut short unseen).
constexpr int MaxBackWithinSeconds = 24 * 3600;
// Derived from the limit in RunOptions, so the two cannot drift apart. The division drops a part
// of a second, so that limit should stay a whole number of seconds.
constexpr int MaxRetryDelaySeconds = RunOptions::MaxRetryDelayMs / 1000;

} // namespace

// Returns true when the arguments can be used, or when help or the version was asked for; in that
// case action is set and the other fields have not been filled, so a caller has to look at action
// first. On false, *error holds the reason and the fields keep whatever was stored up to that
// point. The object must be fresh: targets has to be None on entry, or the first target option
// would count as a second one.
bool BatchOptions::parse(const QStringList &arguments, QString *error)
{
    QCommandLineParser parser;
    // With one dash, a whole word is read as one long option: "-json" means --json. The parser's
    // default would split it into -j, -s, -o and -n. The price is that "-qv" is not -q with -v but
    // an unknown option named qv.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Kept in a list of its own because the loop after parsing walks it again. A value name, such
    // as "FILE", is what tells an option with a value from a plain switch there, so a new option
    // that takes a value needs one. --password is listed although it is refused: left out, it
    // would get the parser's general message on unknown options and not the advice on what to use.
    const QList<QCommandLineOption> options {
        QCommandLineOption(QStringList {QStringLiteral("h"), QStringLiteral("help")}),
        QCommandLineOption(QStringLiteral("version")),
        QCommandLineOption(QStringList {QStringLiteral("q"), QStringLiteral("quiet")}),
        QCommandLineOption(QStringList {QStringLiteral("v"), QStringLiteral("verbose")}),
        QCommandLineOption(QStringLiteral("json")),
        QCommandLineOption(QStringLiteral("check")),
        QCommandLineOption(QStringLiteral("stop-with-parent")),
        QCommandLineOption(QStringLiteral("no-ping")),
        QCommandLineOption(QStringLiteral("ip"), QString(), QStringLiteral("A")),
        QCommandLineOption(QStringLiteral("range"), QString(), QStringLiteral("A")),
        QCommandLineOption(QStringLiteral("import"), QString(), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("retry-failed"), QString(), QStringLiteral("JOURNAL")),
        QCommandLineOption(QStringLiteral("inventory"), QString(), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("credentials"), QString(), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("group-at-once"), QString(), QStringLiteral("N")),
        QCommandLineOption(QStringLiteral("group-failure"), QString(), QStringLiteral("HOW")),
        QCommandLineOption(QStringLiteral("tftp-blksize"), QString(), QStringLiteral("N")),
        QCommandLineOption(QStringLiteral("tftp-windowsize"), QString(), QStringLiteral("N")),
        QCommandLineOption(QStringLiteral("type"), QString(), QStringLiteral("TYPE")),
        QCommandLineOption(QStringLiteral("user"), QString(), QStringLiteral("NAME")),
        QCommandLineOption(QStringLiteral("password"), QString(), QStringLiteral("TEXT")),
        QCommandLineOption(QStringLiteral("password-file"), QString(), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("package"), QString(), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("sha256"), QString(), QStringLiteral("HEX")),
        QCommandLineOption(QStringLiteral("at-once"), QString(), QStringLiteral("N")),
        QCommandLineOption(QStringLiteral("pause-ms"), QString(), QStringLiteral("MS")),
        QCommandLineOption(QStringLiteral("send-interval-ms"), QString(), QStringLiteral("MS")),
        QCommandLineOption(QStringLiteral("canary"), QString(), QStringLiteral("K")),
        QCommandLineOption(QStringLiteral("max-failures"), QString(), QStringLiteral("K")),
        QCommandLineOption(QStringLiteral("journal"), QString(), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("export"), QString(), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("verify")),
        QCommandLineOption(QStringLiteral("reboot-grace"), QString(), QStringLiteral("TIME")),
        QCommandLineOption(QStringLiteral("back-within"), QString(), QStringLiteral("TIME")),
        QCommandLineOption(QStringLiteral("version-oid"), QString(), QStringLiteral("OID")),
        QCommandLineOption(QStringLiteral("expect-version"), QString(), QStringLiteral("TEXT")),
        QCommandLineOption(QStringLiteral("force")),
        QCommandLineOption(QStringLiteral("snmp"), QString(), QStringLiteral("PROFILE")),
        QCommandLineOption(QStringLiteral("snmp-community-file"), QString(), QStringLiteral("FILE")),
        QCommandLineOption(QStringLiteral("retries"), QString(), QStringLiteral("N")),
        QCommandLineOption(QStringLiteral("retry-delay"), QString(), QStringLiteral("TIME")),
    };
    // parse() is called below and not process(), which would print its own message and end the
    // program on an error. Here the error goes back to the caller.
    parser.addOptions(options);
    // The program name comes first for the parser.
    if (!parser.parse(QStringList {QStringLiteral("pellmore-batch")} + arguments)) {
        *error = parser.errorText();
        return false;
    }
    // Comes before the checks on targets, type and package, so that "--help" alone succeeds and
    // does not end in "no targets". An option the parser does not know has already failed above,
    // even next to --help.
    if (parser.isSet(QStringLiteral("help"))) {
        action = Action::Help;
        return true;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        action = Action::Version;
        return true;
    }
    // Every option once, with a value: a second one or an empty one would
    // otherwise be passed over without a word.
    for (const QCommandLineOption &option : options) {
        // Where an option has a short and a long name, the long one is listed last, and the
        // messages put two dashes before it.
        const QString name = option.names().constLast();
        if (option.valueName().isEmpty() || !parser.isSet(name))
            continue;
        // values() holds one entry for each time the option was given, while value() would quietly
        // return the last. With "--package a.bin --package b.bin" the count is 2 and the run is
        // refused.
        if (parser.values(name).size() > 1) {
            *error = QStringLiteral("--%1 is given more than once").arg(name);
            return false;
        }
        // Later code relies on this: after the loop, an empty parser.value() can only mean that
        // the option was not given. The many isEmpty() tests below would otherwise treat --user ""
        // like no --user at all.
        if (parser.value(name).isEmpty()) {
            *error = QStringLiteral("--%1 needs a value").arg(name);
            return false;
        }
    }
    // The switches are stored before the remaining checks, so json, quiet and verbose already hold
    // the user's choice when a later check makes parse() fail.
    json = parser.isSet(QStringLiteral("json"));
    check = parser.isSet(QStringLiteral("check"));
    stopWithParent = parser.isSet(QStringLiteral("stop-with-parent"));
    run.ping = !parser.isSet(QStringLiteral("no-ping"));
    quiet = parser.isSet(QStringLiteral("quiet"));
    verbose = parser.isSet(QStringLiteral("verbose"));
    if (quiet && verbose) {
        *error = QStringLiteral("give -q or -v, not both");
        return false;
    }
    // A password on the command line can be read by anyone from the process list.
    if (parser.isSet(QStringLiteral("password"))) {
        *error = QStringLiteral("--password is not accepted, as other users can read the command line: use "
                                "--password-file, PELLMORE_PASSWORD or the prompt");
        return false;
    }

    // --retry-failed with an inventory narrows the inventory down.
    const bool inventory = parser.isSet(QStringLiteral("inventory"));
    // Next to an inventory the journal is a filter and gets a field of its own. Given alone,
    // --retry-failed is itself the target option, its path goes into targetArguments and
    // retryJournal is not set here.
    if (inventory && parser.isSet(QStringLiteral("retry-failed"))) {
        retryJournal = parser.value(QStringLiteral("retry-failed"));
    }
    const QList<QPair<QString, Targets>> targetOptions {
        {QStringLiteral("ip"), Targets::Single},
        {QStringLiteral("range"), Targets::Range},
        {QStringLiteral("import"), Targets::Import},
        {QStringLiteral("retry-failed"), Targets::RetryFailed},
        {QStringLiteral("inventory"), Targets::Inventory}};
    // Finds the one target option. targets doubles as the marker: the first option found sets it,
    // and a second one meets a value other than None and is refused.
    for (const auto &option : targetOptions) {
        // The journal is passed over beside an inventory, as it is not a second source of targets.
        // "--inventory racks.csv --retry-failed run.csv" ends with targets as Inventory, racks.csv
        // as the first target argument and run.csv in retryJournal.
        if (!parser.isSet(option.first) || (inventory && option.second == Targets::RetryFailed))
            continue;
        if (targets != Targets::None) {
            *error = QStringLiteral(
                "give the targets once: --ip, --range, --import, --retry-failed or --inventory");
            return false;
        }
        targets = option.second;
        targetArguments = QStringList {parser.value(option.first)};
    }
    if (targets == Targets::None) {
        *error = QStringLiteral("no targets: give --ip, --range, --import, --retry-failed or --inventory");
        return false;
    }
    // --range A B: the end stands alone after the start.
    QStringList extra = parser.positionalArguments();
    if (targets == Targets::Range) {
        if (extra.isEmpty()) {
            *error = QStringLiteral("--range takes two addresses: --range A B");
            return false;
        }
        targetArguments.append(extra.takeFirst());
    }
    // The end of a range has been taken out of the list by now, so what remains belongs to no
    // option: a third address after --range, or a word after --ip, for example. Refusing it keeps
    // a mistyped command from running on fewer targets than the user meant.
    if (!extra.isEmpty()) {
        *error = QStringLiteral("unexpected argument \"%1\"").arg(extra.first().left(80));
        return false;
    }

    const QString type = parser.value(QStringLiteral("type"));
    // A negative result stands for a text that names no type. It is accepted only when --type was
    // left out and an inventory is given, since the rows can name their types. A mistyped --type
    // is refused even with an inventory.
    devType = RunTarget::typeOf(type);
    if (devType < 0 && !(type.isEmpty() && inventory)) {
        *error = type.isEmpty()
                     ? QStringLiteral("no device type: give --type upgrade-safely or --type ip-pdu")
                     : QStringLiteral("unknown device type \"%1\": give upgrade-safely or ip-pdu")
                           .arg(type.left(40));
        return false;
    }
    // Only the name and the paths are stored; neither file is opened in parse(). An empty field
    // means that the option was not given.
    userName = parser.value(QStringLiteral("user"));
    passwordFile = parser.value(QStringLiteral("password-file"));
    credentialsFile = parser.value(QStringLiteral("credentials"));
    // With --snmp, the credentials file may be there for its SNMP profile alone.
    if (!passwordFile.isEmpty() && !credentialsFile.isEmpty()
        && parser.value(QStringLiteral("snmp")).isEmpty()) {
        *error = QStringLiteral("give the password once: --password-file or --credentials");
        return false;
    }
    // A list run has one login for all its devices, so it must be known here. With an inventory
    // the rows can carry their own user, so a missing --user is no error yet.
    if (devType == RunTarget::UpgradeSafely && userName.isEmpty() && !inventory) {
        *error = QStringLiteral("an \"UPGRADE SAFELY\" run needs --user NAME");
        return false;
    }
    if (devType == RunTarget::IpPdu && !inventory
        && (!userName.isEmpty() || !passwordFile.isEmpty() || !credentialsFile.isEmpty())) {
        *error
            = QStringLiteral("\"IP-PDU/MPDU\" devices take no login: leave out --user and --password-file");
        return false;
    }
    if (check && !run.ping && devType == RunTarget::IpPdu) {
        *error = noPingCheckRefusal();
        return false;
    }
    // With an inventory the package may be missing here, because the rows can name theirs.
    packagePath = parser.value(QStringLiteral("package"));
    if (packagePath.isEmpty() && !inventory) {
        *error = QStringLiteral("no package: give --package FILE");
        return false;
    }
    const QString digest = parser.value(QStringLiteral("sha256"));
    // An empty result for a text that was not empty is the sign that it was no SHA-256. Without
    // --sha256 the digest is empty and the test passes.
    sha256 = PackageCheck::sha256Text(digest);
    if (!digest.isEmpty() && sha256.isEmpty()) {
        *error = QStringLiteral("--sha256 takes the 64 hexadecimal digits of a SHA-256");
        return false;
    }
    journalPath = parser.value(QStringLiteral("journal"));
    exportPath = parser.value(QStringLiteral("export"));
    // The ending is compared with its case, so "run.XLSX" is refused like any other ending.
    if (!exportPath.isEmpty() && !exportPath.endsWith(QLatin1String(".xlsx"))) {
        *error = QStringLiteral("the export file must end in .xlsx");
        return false;
    }
    // The helper has already written the full message to *error, so nothing is added here.
    if (!exportPath.isEmpty() && !isPortableExportName(exportPath, error))
        return false;

    // The chain stops at the first option that fails, which leaves that option's message in *error
    // and the later ones unread. The options not given keep their defaults in run. The canary
    // count may be 0 and may go up to the largest address list; the longest pause is a day,
    // 86,400,000 ms, which fits an int.
    if (!readCount(parser, QStringLiteral("at-once"), 1, RunOptions::MaxAtOnce, &run.atOnce, error)
        || !readCount(parser, QStringLiteral("pause-ms"), 0, 24 * 3600 * 1000, &run.pauseMs, error)
        || !readCount(parser, QStringLiteral("send-interval-ms"), 0, 60000, &run.sendIntervalMs, error)
        || !readCount(parser, QStringLiteral("canary"), 0, int(AddressList::MaxSize), &run.canary, error)
        || !readCount(parser, QStringLiteral("group-at-once"), 1, RunOptions::MaxAtOnce, &run.groupAtOnce,
                      error))
        return false;
    // A value given here is at least 1, so the check below can take anything above 0 as a sign
    // that the user asked for that TFTP option.
    if (!readCount(parser, QStringLiteral("tftp-blksize"), TftpOptions::MinBlockSize,
                   TftpOptions::MaxBlockSize, &run.tftpBlockSize, error)
        || !readCount(parser, QStringLiteral("tftp-windowsize"), 1, TftpOptions::MaxWindowSize,
                      &run.tftpWindowSize, error))
        return false;
    // An inventory is let through even with --type upgrade-safely, because that type is just the
    // default for rows that name none, and other rows may be devices that take TFTP.
    if (devType == RunTarget::UpgradeSafely && !inventory
        && (run.tftpBlockSize > 0 || run.tftpWindowSize > 0)) {
        *error = QStringLiteral(
            "--tftp-blksize and --tftp-windowsize are for \"IP-PDU/MPDU\" devices, which take TFTP");
        return false;
    }
    // Only "continue" changes the setting; "hold" and a missing option leave it as it was. The
    // words are compared exactly, so "Continue" is refused.
    const QString groupFailure = parser.value(QStringLiteral("group-failure"));
    if (groupFailure == QLatin1String("continue")) {
        run.groupFailureHolds = false;
    } else if (!groupFailure.isEmpty() && groupFailure != QLatin1String("hold")) {
        *error
            = QStringLiteral("--group-failure takes hold or continue, not \"%1\"").arg(groupFailure.left(40));
        return false;
    }
    // The test for the option matters: without it setFailureLimit() would be handed an empty text
    // whenever no limit was asked for. A text it does not accept has its message in *error
    // already.
    if (parser.isSet(QStringLiteral("max-failures"))
        && !run.setFailureLimit(parser.value(QStringLiteral("max-failures")), error))
        return false;
    return parseProof(parser, inventory, error);
}

// The second half of parse(): proof of the upgrade, retries and SNMP. It must run after the
// targets and the login files have been stored, as its last step looks at them. Several rules
// apply to list runs only, since inventory rows can bring their own version OID and expected
// version.
bool BatchOptions::parseProof(const QCommandLineParser &parser, bool inventory, QString *error)
{
    run.verify = parser.isSet(QStringLiteral("verify"));
    run.force = parser.isSet(QStringLiteral("force"));
    // The helpers check each value against its own limits; how the grace and the wait fit together
    // is checked afterwards. The grace may be 0 seconds, but the wait for a device must be at
    // least 1.
    if (!readDuration(parser, QStringLiteral("reboot-grace"), 0, MaxBackWithinSeconds, &run.rebootGraceMs,
                      error)
        || !readDuration(parser, QStringLiteral("back-within"), 1, MaxBackWithinSeconds, &run.backWithinMs,
                         error)
        || !readCount(parser, QStringLiteral("retries"), 0, RunOptions::MaxRetries, &run.retries, error)
        || !readDuration(parser, QStringLiteral("retry-delay"), 0, MaxRetryDelaySeconds, &run.retryDelayMs,
                         error))
        return false;
    // A device that never seems to go away would fail before its grace is out.
    if (run.rebootGraceMs > run.backWithinMs) {
        *error
            = QStringLiteral("--reboot-grace (%1 s%2) is longer than --back-within (%3 s%4): a device that "
                             "never seems to go away could never count as back")
                  .arg(run.rebootGraceMs / 1000)
                  .arg(parser.isSet(QStringLiteral("reboot-grace")) ? QString()
                                                                    : QStringLiteral(", the default"))
                  .arg(run.backWithinMs / 1000)
                  .arg(parser.isSet(QStringLiteral("back-within")) ? QString()
                                                                   : QStringLiteral(", the default"));
        // Giving just one of the two options can lead here, because the defaults are compared as
        // well. With a default grace of 30 seconds, "--back-within 20s" alone is refused, and the
        // message marks the 30 s with "the default" so that the user sees where the number comes
        // from.
        return false;
    }
    // Kept as text. An empty OID skips the check below, as it means that no version is to be read.
    versionOid = parser.value(QStringLiteral("version-oid"));
    QString why;
    if (!versionOid.isEmpty() && !SnmpReader::isNumericOid(versionOid, &why)) {
        *error = QStringLiteral("--version-oid: %1").arg(why);
        return false;
    }
    expectVersion = parser.value(QStringLiteral("expect-version"));
    snmpProfile = parser.value(QStringLiteral("snmp"));
    snmpCommunityFile = parser.value(QStringLiteral("snmp-community-file"));
    // A version to compare with is of no use unless something is read from the device. An
    // inventory may hold the OID in its own column, so it is let through here.
    if (!inventory && !expectVersion.isEmpty() && versionOid.isEmpty()) {
        *error = QStringLiteral("--expect-version needs --version-oid, the OID the version is read from");
        return false;
    }
    if (!snmpProfile.isEmpty() && !snmpCommunityFile.isEmpty()) {
        *error = QStringLiteral("give SNMP once: --snmp PROFILE or --snmp-community-file FILE");
        return false;
    }
    // Without ping a device never seems to go away, and only its version can
    // show it came back (an inventory's rows are checked by their own columns).
    if (run.verify && !run.ping && !inventory && versionOid.isEmpty()) {
        *error = noPingVerifyRefusal();
        return false;
    }
    // Both uses of --force depend on a version that was read. Without an OID in a list run, no
    // device could be found current and none could come back on its old version, so the option
    // would have nothing to act on.
    if (run.force && !inventory && versionOid.isEmpty()) {
        *error
            = QStringLiteral("--force flashes devices already on the expected version, or accepts one back "
                             "on the version it had: it needs --version-oid");
        return false;
    }
    // Has to come last: it compares the paths of the target, password, credentials and community
    // files, and the community file is stored only a few lines above.
    return checkStandardInputReaders(error);
}

// Standard input is read once: a second option reading "-" would find it
// spent, and a password after the addresses would be read as one of them.
bool BatchOptions::checkStandardInputReaders(QString *error) const
{
    // value(0) gives an empty text when there is no argument, so the lookup is fine for every kind
    // of target. A "-" counts only for the two kinds tested here; after --ip or --range it is just
    // a text that goes to the address reader.
    const bool listOnStdin = (targets == Targets::Import || targets == Targets::Inventory)
                             && targetArguments.value(0) == QLatin1String("-");
    // Collects the options that read "-" in the words the user would type, so that the message can
    // quote them. "--import - --password-file -" gives two entries and is refused; one of them
    // alone passes.
    QStringList readers;
    if (listOnStdin)
        readers << (targets == Targets::Import ? QStringLiteral("--import -")
                                               : QStringLiteral("--inventory -"));
    const QList<QPair<QString, QString>> files {{QStringLiteral("--password-file"), passwordFile},
                                                {QStringLiteral("--credentials"), credentialsFile},
                                                {QStringLiteral("--snmp-community-file"), snmpCommunityFile}};
    for (const auto &file : files) {
        if (file.second == QLatin1String("-"))
            readers << file.first + QStringLiteral(" -");
    }
    // One reader or none is fine. With three or more, the message names the first two, in the
    // order list, password, credentials, community.
    if (readers.size() < 2)
        return true;
    *error = QStringLiteral("%1 and %2 both read standard input, which can be read once: give one of them "
                            "a file")
                 .arg(readers.at(0), readers.at(1));
    return false;
}

// Makes the address list of a run without an inventory. It relies on targets and targetArguments
// as parse() left them, and changes neither. *warnings is passed on only for a retry journal. On
// false, *error says why.
bool BatchOptions::readTargets(QStringList *addresses, QString *error, QStringList *warnings) const
{
    switch (targets) {
    case Targets::Single:
        return AddressList::fromSingle(targetArguments.value(0), addresses, error);
    case Targets::Range:
        // Entry 1 is the address that parse() took from the positional arguments, so both ends are
        // present after a successful parse().
        return AddressList::fromRange(targetArguments.value(0), targetArguments.value(1), addresses, error);
    case Targets::Import: {
        // "-", a pipe or a file, read whole but bounded: every address at its longest line.
        QByteArray bytes;
        // The input is read to its end before a line is looked at, which lets a pipe and a file
        // take the same path. The limit keeps an endless pipe from filling the memory.
        if (!InputFile::read(targetArguments.value(0), MaxImportBytes, &bytes, error))
            return false;
        // The buffer works on bytes itself and makes no copy, so bytes has to live as long as the
        // buffer does, and must not change while the list is read.
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        // The name for messages, as "-" would tell the user little. It is put before the reader's
        // message only if that message does not hold it already, so a file is not named twice.
        const QString name = targetArguments.value(0) == QLatin1String("-") ? QStringLiteral("standard input")
                                                                            : targetArguments.value(0);
        if (AddressList::fromDevice(buffer, name, addresses, error))
            return true;
        // The list's own message counts the line; the file is named before it.
        if (!error->contains(name))
            *error = QStringLiteral("%1: %2").arg(name, *error);
        return false;
    }
    case Targets::RetryFailed: {
        RunJournal::Contents journal;
        // The journal is checked against the options of this run before an address is taken from
        // it. A journal that does not fit is refused as a whole, even if the devices still to be
        // retried would have fitted.
        if (!RunJournal::readForRetry(targetArguments.value(0), &journal, error, warnings)
            || !checkRetryJournalFitsTheList(journal, error))
            return false;
        const QStringList failed = RunJournal::notSuccessful(journal);
        // The journal is outside input like any list: every address is read by
        // the same rules before it becomes a target.
        QStringList checked;
        // The first address that is not accepted ends the retry, and *addresses is left untouched,
        // so a damaged journal cannot lead to a run on part of its devices.
        for (const QString &address : qAsConst(failed)) {
            QStringList one;
            if (!AddressList::fromSingle(address, &one, error))
                return false;
            checked += one;
        }
        *addresses = checked;
        // Also reached with an empty list, when the journal shows nothing left to retry. This is a
        // success, so the caller has to expect no addresses at all.
        return true;
    }
    // An inventory is more than a list of addresses and is not read here. It shares the error
    // below with a missing target, so a caller has to handle Inventory before it calls this
    // method.
    case Targets::Inventory:
    case Targets::None:
        break;
    }
    *error = QStringLiteral("no targets");
    return false;
}

// A fleet's journal names each device's type, group and package. Retried as a
// plain list, every device would get --type, --package and --user, and the
// groups that keep A and B feeds apart would be gone. A list run's journal
// (one type, one package, no group) may be retried with a new package.
bool BatchOptions::checkRetryJournalFitsTheList(const RunJournal::Contents &contents, QString *error) const
{
    const QString path = targetArguments.value(0);
    // A journal without these columns says nothing of type, group or package, so there is nothing
    // to compare and it is accepted.
    if (!contents.targetColumns)
        return true;
    // The name of this run's type, in the form used to compare it with the text in the journal. A
    // journal of another type is refused through the same message as a fleet's.
    const QString typeName = RunTarget::typeName(devType);
    // Grows as the devices are walked, and so tells at each device whether a second package has
    // turned up. If the first device has a.bin and the second b.bin, the set holds 1 and then 2
    // names, and the second device is the one named in the message.
    QSet<QString> packages;
    for (const RunJournal::Contents::Device &device : qAsConst(contents.devices)) {
        if (!device.package.isEmpty())
            packages.insert(device.package);
        // Empty cells do not count against a device: a missing type fits any run, and a missing
        // package is not added to the set. A group is enough to refuse, whatever the rest says.
        // The packages are compared with one another and not with --package, which is what allows
        // a retry with a new package.
        const bool fits = device.group.isEmpty() && (device.type.isEmpty() || device.type == typeName)
                          && packages.size() <= 1;
        if (!fits) {
            *error = QStringLiteral("%1 is the journal of a fleet (%2 has type %3, group %4, package %5): "
                                    "retry it with --inventory FILE --retry-failed %1")
                         .arg(path, device.address, device.type.isEmpty() ? QStringLiteral("-") : device.type,
                              device.group.isEmpty() ? QStringLiteral("-") : device.group,
                              device.package.isEmpty() ? QStringLiteral("-") : device.package);
            return false;
        }
    }
    return true;
}

// For "IP-PDU/MPDU" devices ping is the one thing a check can try, so switching it off leaves the
// check empty. An "UPGRADE SAFELY" device still has the connection to its port, which is why
// parse() refuses the pair for one type only.
QString BatchOptions::noPingCheckRefusal()
{
    return QStringLiteral("--check --no-ping has nothing to try on \"IP-PDU/MPDU\" devices: their "
                          "transfer opens no connection before it sends");
}

// A device that came back can show it in two ways: by vanishing from ping and answering again, or
// by the version it reports. --no-ping takes the first away, so the second has to be there.
QString BatchOptions::noPingVerifyRefusal()
{
    return QStringLiteral("--verify --no-ping needs --version-oid: without ping and a version read, nothing "
                          "shows that a device came back");
}

// The text carries one place marker, %1, which is filled with the default journal folder. A
// percent sign elsewhere, as in "K%" or "10%", is harmless so long as no digit follows it
// directly; "%2" in new text would be read as another marker.
QString BatchOptions::helpText()
{
    // The limits and defaults are written out by hand here, such as 1 to 64 for --at-once or 0 to
    // 10 for --retries, while parse() takes many of them from constants. A change to such a
    // constant shows up in the error messages by itself, but not in this text, so both have to be
    // changed together.
    return QStringLiteral(
               "Usage: pellmore-batch TARGETS --type TYPE [LOGIN] --package FILE [OPTIONS]\n"
               "\n"
               "Upgrades the firmware of many PDUs in one run, as the Pellmore window does,\n"
               "without a display.\n"
               "\n"
               "Targets (one of):\n"
               "  --ip A                 one address\n"
               "  --range A B            every address from A to B (A not after B)\n"
               "  --import FILE          the addresses of a text file, one per line (- for\n"
               "                         standard input; a pipe is read as well)\n"
               "  --retry-failed JOURNAL the addresses whose last record in a run journal\n"
               "                         is not \"Successful\" or \"Current\" (\"Planned\" ones\n"
               "                         included); none left: nothing runs, exit status 0\n"
               "  --inventory FILE       a fleet: a CSV file with the columns address and, each\n"
               "                         optional, type, user, package (inside the file's\n"
               "                         folder), group, verify (yes/no), version_oid,\n"
               "                         expect_version, snmp and sha256; an empty cell takes the\n"
               "                         option's value. With --retry-failed JOURNAL: only the\n"
               "                         rows the journal does not show \"Successful\" or\n"
               "                         \"Current\"\n"
               "Device:\n"
               "  --type upgrade-safely|ip-pdu\n"
               "  --user NAME            login of \"UPGRADE SAFELY\" devices; the password comes\n"
               "  --password-file FILE   from this file's first line (- reads standard input,\n"
               "                         never a terminal), else from PELLMORE_PASSWORD, else\n"
               "                         from a prompt on the terminal (never an argument).\n"
               "                         Files are UTF-8, or UTF-16 or UTF-8 after a byte order\n"
               "                         mark; a password ending in white space is refused,\n"
               "                         never sent (cmd: echo secret> FILE, no space before >)\n"
               "  --package FILE         the upgrade package, checked before any device is touched\n"
               "  --sha256 HEX           the SHA-256 the package must have (sha256sum FILE),\n"
               "                         checked on the copy that is sent; for \"IP-PDU/MPDU\"\n"
               "                         packages, which are judged by their name alone\n"
               "  --credentials FILE     the passwords of several users, one \"user:password\" a\n"
               "                         line (mode 0600), for an inventory with many logins;\n"
               "                         - reads standard input. One option at most reads it.\n"
               "                         Encodings and white space as for --password-file\n"
               "Run:\n"
               "  --at-once N            devices upgraded side by side, 1 to 64 (default 1)\n"
               "  --pause-ms MS          pause of a slot between two devices (default 4000)\n"
               "  --send-interval-ms MS  least time between two messages to a device (default 10)\n"
               "  --canary K             the first K devices flashed go one at a time; stop unless\n"
               "                         all succeed. A device found \"Current\", or one that failed\n"
               "                         before it was sent a byte, passes the role to the next\n"
               "  --max-failures K|K%    at most K devices unavailable: failed, or flashed and\n"
               "                         not yet back, or in flight; no further device starts\n"
               "                         while K are, and none at all once K failed. K%: of the\n"
               "                         devices flashed, never those \"Current\" (judged from the\n"
               "                         fifth on). The addresses not tried are \"Held\"\n"
               "  --group-at-once N      devices of one inventory group in flight at once (default\n"
               "                         1): the feeds of a rack are never upgraded together. Each\n"
               "                         other device of its group must answer (ping; upgrade-\n"
               "                         safely also port 30966) before a device is flashed: one\n"
               "                         that is down is waited for within --back-within, then\n"
               "                         the group is \"Held\"\n"
               "  --group-failure hold|continue\n"
               "                         a device that fails holds the rest of its group as\n"
               "                         \"Held\" (hold, the default) or not (continue)\n"
               "  --tftp-blksize N       ask \"IP-PDU/MPDU\" devices for TFTP blocks of N bytes\n"
               "                         (8 to 65464; 1428 fits an Ethernet frame), with tsize\n"
               "  --tftp-windowsize N    ask for N TFTP blocks in flight (1 to 64), with tsize;\n"
               "                         without either, the plain request every device knows\n"
               "  --journal FILE         the run journal (CSV, must not exist yet); by default a\n"
               "                         new file in %1\n"
               "  --export FILE.xlsx     the outcome as a workbook, its columns named in a first\n"
               "                         row (must not exist yet; its folder must be writable).\n"
               "                         A name Windows refuses (< > : \" \\ | ? *, CON.xlsx,\n"
               "                         NUL.xlsx, COM1.xlsx) is refused on every system\n"
               "Proof (TIME: seconds, or 90s, 10m):\n"
               "  --verify               after its transfer, watch each device until it is back:\n"
               "                         gone from ping and answering again (upgrade-safely: port\n"
               "                         30966 accepts too); a canary and the next device of a\n"
               "                         group wait for it. Not back: \"Failure\", \"not back\".\n"
               "                         A device of a group must be seen back: gone and back, or\n"
               "                         read on its new version (else \"not back: no reboot\n"
               "                         seen\"). With --no-ping it needs --version-oid\n"
               "  --reboot-grace TIME    a device in no group that never seems to go away counts\n"
               "                         as back this long after its transfer (default 30); at\n"
               "                         most --back-within\n"
               "  --back-within TIME     the longest wait for a device to come back on the\n"
               "                         expected version (default 10m)\n"
               "  --version-oid OID      read each device's firmware version over SNMP, before\n"
               "                         the transfer and once it is back: a numeric OID of a\n"
               "                         text, such as sysDescr.0 1.3.6.1.2.1.1.1.0 or ENTITY-MIB\n"
               "                         entPhysicalSoftwareRev.1 1.3.6.1.2.1.47.1.1.1.1.10.1.\n"
               "                         Once a device is back, a failed read (no reply,\n"
               "                         noSuchObject, a busy v3 user) is tried again until\n"
               "                         --back-within; without --expect-version a device back on\n"
               "                         the version it had is a \"Failure\", \"wrong version:\n"
               "                         unchanged\"\n"
               "  --expect-version TEXT  the version must name TEXT as a whole version: no digit\n"
               "                         or dot right before it; right after it the end, a space\n"
               "                         or one of , ; ( ) [ ] \" '. 2.4.1 matches \"PDU fw 2.4.1\",\n"
               "                         \"v2.4.1 (build 7)\" and \"2.4.1, 2026-10-01\", not\n"
               "                         \"12.4.1\", \"2.4.10\", \"2.4.1a\" or \"2.4.1-rc1\". A device\n"
               "                         that already does is not flashed (\"Current\"); one back\n"
               "                         on another version is a \"Failure\", \"wrong version\".\n"
               "                         A device whose version cannot be read before its\n"
               "                         transfer is not flashed: \"Failure\", \"version unread\"\n"
               "  --force                flash the devices already current, and those whose\n"
               "                         version cannot be read, all the same; without\n"
               "                         --expect-version, accept one back on the version it had\n"
               "  --snmp PROFILE         the SNMP settings of a [snmp PROFILE] section of the\n"
               "                         --credentials file (v2c community, or v3 user with\n"
               "                         SHA or SHA-256 and AES keys)\n"
               "  --snmp-community-file FILE\n"
               "                         a v2c community on the file's first line; else\n"
               "                         PELLMORE_SNMP_COMMUNITY (never an argument); one\n"
               "                         ending in white space is refused\n"
               "  --retries N            try a device up to N times more (0 to 10, default 0)\n"
               "                         when it failed before its first package byte: no\n"
               "                         answer to ping, a refused or failed connection, silent\n"
               "                         before the session began; never a refused login, a\n"
               "                         chip mismatch or a device's error. It goes behind the\n"
               "                         devices not yet tried; each attempt is a journal line\n"
               "                         and a device line (\"attempt 1 of 3, tried again\"); a\n"
               "                         failure never tried again says why instead\n"
               "  --retry-delay TIME     the first pause before a retry, 0 to 10 minutes\n"
               "                         (default 30), doubling each time up to 10 minutes\n"
               "  --no-ping              try each device without pinging it first (for networks\n"
               "                         that filter ICMP); its transfer's own limits decide;\n"
               "                         with --verify it needs --version-oid\n"
               "  --check                check everything and ask every target whether it can be\n"
               "                         reached (ping; for upgrade-safely also a connection to\n"
               "                         port 30966, closed without sending), then print the plan\n"
               "                         and an estimate of the run's time: its waits counted\n"
               "                         (groups, the canary; with --verify each reboot,\n"
               "                         assumed 2 minutes, at most --back-within), the devices\n"
               "                         already current left out. No journal, nothing sent.\n"
               "                         Exit 0 when every target is reachable and every\n"
               "                         version asked for was read, else 1\n"
               "  --json                 standard output carries JSON lines only: a \"start\" event,\n"
               "                         one \"device\" event per device as it ends (\"check\" with\n"
               "                         --check) and a \"summary\" (\"plan\") event last; the\n"
               "                         human lines go to standard error\n"
               "  --stop-with-parent     once the program that started this one has gone away\n"
               "                         (its parent process ended, or the reader of standard\n"
               "                         output or error closed: an ssh session or an Ansible\n"
               "                         task ended), act as on a SIGHUP: no further device\n"
               "                         starts, those in flight finish (exit 129, unless a\n"
               "                         signal came first)\n"
               "  -q, --quiet            on standard error only what stops or breaks the run: no\n"
               "                         live line, warnings or device failure messages\n"
               "  -v, --verbose          the info lines of every subsystem on standard error\n"
               "  -h, --help, --version\n"
               "\n"
               "Exit status: 0 every device \"Successful\" or \"Current\"; 1 some device failed,\n"
               "did not answer or was not proven back (--check: some target unreachable or\n"
               "some reachable device's version unread); 2 bad input or an empty target list\n"
               "(nothing sent), such as --verify --no-ping without --version-oid, a\n"
               "--reboot-grace longer than --back-within, a password or community ending in\n"
               "white space, or an export name Windows refuses; 3 the run was held by the\n"
               "canary or the failure limit (the held devices are in the journal); 4 the\n"
               "journal or the export could not be written; 128 + the first signal: SIGINT\n"
               "(130), SIGTERM (143) or SIGHUP (129). The first signal starts no further device\n"
               "and lets those in flight finish and come back (--verify); the second SIGINT or\n"
               "SIGTERM breaks them off (a device sent its package whose wait is broken off is\n"
               "\"not verified: interrupted\"); the third ends at once. A hangup (SIGHUP, the\n"
               "caller gone) never breaks a device off and is never counted as a second or\n"
               "third signal: when a Ctrl-C ends the caller too and its terminal hangs up, the\n"
               "devices in flight still finish.\n"
               "PELLMORE_PASSWORD and PELLMORE_SNMP_COMMUNITY are removed from the environment\n"
               "as the program starts: no program it runs (ping) inherits them.\n"
               "\n"
               "Examples:\n"
               "  PELLMORE_PASSWORD=secret pellmore-batch --range 10.0.1.1 10.0.1.200 \\\n"
               "      --type upgrade-safely --user admin --package pdu-2.4.bin \\\n"
               "      --at-once 8 --canary 2 --max-failures 10% --export run.xlsx\n"
               "  pellmore-batch --retry-failed ~/runs/20261216-101500.csv --type ip-pdu \\\n"
               "      --package mpdu-2.4.bin\n"
               "  PELLMORE_SNMP_COMMUNITY=... pellmore-batch --inventory racks.csv --canary 1 \\\n"
               "      --credentials logins --verify --version-oid 1.3.6.1.2.1.1.1.0 \\\n"
               "      --expect-version 2.4.1 --retries 2 --at-once 16\n")
        .arg(RunJournal::defaultFolder());
}
