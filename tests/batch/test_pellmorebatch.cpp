/*
 * Runs the built pellmore-batch as a child process against simulated devices and judges it from
 * outside: by its exit status, its two output streams, the journal, workbook and packages left on
 * disk, and the sessions the simulators print. initTestCase() makes a sample package and the
 * shared input files in a temporary folder, which startBatch() makes the working directory. A test
 * typically sets which addresses answer the fake ping, starts its simulators and launches the
 * program through startBatch(), or through runBatch(), which also waits and collects the result.
 * To judge what a device saw, a test first closes the simulator's input and waits for its exit, so
 * that the output is complete.
 */
#include "core/run/runjournal.h"
#include "devsimprocess.h"
#include "fakeping.h"
#include "samplepackage.h"
#include "testdirs.h"
#include "trustedkey.h"
#include "workbookreader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

// The limit for one run of the program. When it passes, runBatch() returns a status of -1 and
// waitForEnd() returns false, so a run that hangs fails its own test and the others still get
// their turn.
constexpr int RunTimeoutMs = 120000;
const QString User = QStringLiteral("admin");
const QString Password = QStringLiteral("tamsk");

// What runBatch() brings back. The status stays -1 when the process ran out of time or did not
// exit normally; an exit code lies between 0 and 255, so -1 cannot be mistaken for one. After a
// timeout both texts are empty as well.
struct Finished
{
    int status = -1;
    QString out;
    QString err;
};

} // namespace

// pellmore-batch as a child process, against simulated devices on 127.0.7.x.
class TestPellmoreBatch : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots. A failure or a skip in here keeps them from
    // running, which is right because they rely on the package and the files made below.
    void initTestCase()
    {
        // The signal spy in waitForEnd() stores the arguments of QProcess::finished as variants,
        // and for that this type has to be registered.
        qRegisterMetaType<QProcess::ExitStatus>();
        QVERIFY(dir.isValid());
        QVERIFY(ping.isReady());
        package = SamplePackage::make(dir.path(), QStringLiteral("pdu-fw"), SamplePackage::firmware(40000));
        QVERIFY2(package.error.isEmpty(), qPrintable(package.error));
        // The program refuses a package signed for another key before it touches a device, so no
        // run below could succeed. Such a build is skipped rather than reported as broken.
        if (!package.trusted)
            QSKIP("the build trusts another key than the development one");
        // The name holds "bin" and so passes the test on the name; the 3000 equal bytes are what
        // the content check then turns down.
        unsigned_ = dir.filePath(QStringLiteral("unsigned.bin"));
        writeFile(unsigned_, QByteArray(3000, 'x'));
        // Stands for a file of the user's that an export or a journal must not replace. badInput()
        // compares its content after each row, whichever option named it.
        existing = dir.filePath(QStringLiteral("existing.xlsx"));
        writeFile(existing, "theirs");
        writeFile(dir.filePath(QStringLiteral("notes.txt")), "not firmware");
        // The first line is a good address and the second is not, so the message has to name entry
        // 2 and the whole list has to be refused for it.
        badList = dir.filePath(QStringLiteral("list.txt"));
        writeFile(badList, "127.0.7.1\n127.0.7.999\n");
        emptyList = dir.filePath(QStringLiteral("empty.txt"));
        writeFile(emptyList, "");
        // The link lies in the inventory's folder while its target does not, and both it and the
        // folder below carry "bin" in their names. The name test therefore passes them, and
        // badInventory_data() can check the rules on where a package lies and what kind of file it
        // is.
        QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), dir.filePath(QStringLiteral("passwd-link.bin"))));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.bin")));
    }

    // The rows put one mistake each into a command line otherwise made of the two fragments below.
    // The message is a part of standard error, not all of it, so a line may begin with the
    // program's name or carry more detail.
    void badInput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");

        // Complete but for the targets: the password comes from the environment that runBatch()
        // sets. A row that is about the type, the user or the package writes these options out
        // itself.
        const QStringList login {"--type", "upgrade-safely", "--user", User, "--package", package.path};
        const QStringList device {"--ip", "127.0.7.1"};
        QTest::newRow("no targets") << login << "no targets";
        QTest::newRow("two kinds of targets")
            << QStringList {"--ip", "127.0.7.1", "--import", badList} + login << "give the targets once";
        QTest::newRow("not an address")
            << QStringList {"--ip", "127.0.7"} + login << "127.0.7 isn't IP address!!";
        QTest::newRow("range backwards") << QStringList {"--range", "127.0.7.9", "127.0.7.1"} + login
                                         << "--range 127.0.7.9 127.0.7.1: the start is after the end";
        QTest::newRow("range of more than 65536")
            << QStringList {"--range", "10.0.0.0", "10.1.0.0"} + login
            << "The IP list is too large: 65537 addresses, at most 65536!!";
        // Entries are counted from 1, and the mark after "2th" is the full-width comma U+FF0C. An
        // ASCII comma in its place would not match.
        QTest::newRow("bad import line") << QStringList {"--import", badList} + login
                                         << badList + ": 2th\uFF0C127.0.7.999 isn't IP address!!";
        // For this device type a check relies on ping alone, as preflightCheck_data() shows, so
        // --no-ping leaves it without any question to ask.
        QTest::newRow("check without ping on IP-PDU")
            << device + QStringList {"--type", "ip-pdu", "--package", package.path, "--check", "--no-ping"}
            << "has nothing to try";
        QTest::newRow("empty import file")
            << QStringList {"--import", emptyList} + login << "no targets: the list is empty";
        QTest::newRow("password as argument")
            << device + login + QStringList {"--password", "tamsk"} << "--password is not accepted";
        QTest::newRow("no type") << device + QStringList {"--package", package.path} << "no device type";
        QTest::newRow("unknown type")
            << device + QStringList {"--type", "pdu", "--package", package.path} << "unknown device type";
        QTest::newRow("no user") << device
                                        + QStringList {"--type", "upgrade-safely", "--package", package.path}
                                 << "needs --user";
        // The name test looks at the whole path, and a temporary folder may hold
        // "bin": the file is named from the test's folder, the working directory.
        QTest::newRow("package name")
            << device + QStringList {"--type", "ip-pdu", "--package", "notes.txt"}
            << "notes.txt: Upgrade file format error!, please re-select (the path must hold one of the words "
               "bin, tar, qv, leg; only the name is judged)";
        // Has the right form, 64 hexadecimal digits, but is not the package's digest. It passes
        // the test on the form that "abc" fails and gets as far as the comparison, whose message
        // then shows the digest found.
        const QString zeros(64, QLatin1Char('0'));
        QTest::newRow("no SHA-256") << device + login + QStringList {"--sha256", "abc"}
                                    << "--sha256 takes the 64 hexadecimal digits";
        QTest::newRow("another SHA-256")
            << device + login + QStringList {"--sha256", zeros} << "'s SHA-256 is " + package.sha256();
        QTest::newRow("package content")
            << device + QStringList {"--type", "upgrade-safely", "--user", User, "--package", unsigned_}
            << "Upgrade file content error!, please re-select";
        QTest::newRow("package missing")
            << device + QStringList {"--type", "ip-pdu", "--package", dir.filePath("missing.bin")}
            << "missing.bin: no such package file";
        QTest::newRow("at once 0") << device + login + QStringList {"--at-once", "0"}
                                   << "--at-once takes a whole number from 1 to 64";
        QTest::newRow("at once 65") << device + login + QStringList {"--at-once", "65"}
                                    << "--at-once takes a whole number from 1 to 64";
        // The whole value is judged: "5x" is refused instead of being read as 5.
        QTest::newRow("failure limit")
            << device + login + QStringList {"--max-failures", "5x"} << "the failure limit \"5x\"";
        QTest::newRow("export exists")
            << device + login + QStringList {"--export", existing} << "exists already";
        QTest::newRow("export name") << device + login + QStringList {"--export", dir.filePath("out.csv")}
                                     << "must end in .xlsx";
        // Names Windows refuses fail on every system, before any device and in a check.
        const QString portable = QStringLiteral("(a name Windows refuses is refused on every system)");
        QTest::newRow("export name with a colon and a question mark")
            << device + login + QStringList {"--export", dir.filePath("run:2?.xlsx")}
            << "the export file name is refused: a Windows file name can't contain < > : \" / \\ | ? * or a "
               "control character "
                   + portable;
        QTest::newRow("export name of a Windows device")
            << device + login + QStringList {"--export", "CON.xlsx"}
            << "the export file name is refused: \"CON.xlsx\" is the name of a Windows device, not of a "
               "file "
                   + portable;
        // The reserved name is recognised in small letters and with a space before the extension,
        // not only as the plain "CON.xlsx" above. The --check in this row shows that the name is
        // judged without a run, too.
        QTest::newRow("export name of a Windows device, checked")
            << device + login + QStringList {"--check", "--export", "com1 .xlsx"}
            << "\"com1 .xlsx\" is the name of a Windows device";
        QTest::newRow("export name with a colon, checked")
            << device + login + QStringList {"--check", "--export", "run:2.xlsx"}
            << "the export file name is refused: a Windows file name can't contain";
        // Even root may not write /proc/self.
        QTest::newRow("export folder not writable")
            << device + login + QStringList {"--export", "/proc/self/run.xlsx"}
            << "the folder of the export file /proc/self/run.xlsx cannot be written";
        QTest::newRow("export folder not writable, checked")
            << device + login + QStringList {"--check", "--export", "/proc/self/run.xlsx"}
            << "the folder of the export file /proc/self/run.xlsx cannot be written";
        // The file is there but has no journal in it. The message is about its content, where an
        // export to the same path is refused because the file exists.
        QTest::newRow("journal exists")
            << device + login + QStringList {"--journal", existing} << "no run journal";
        QTest::newRow("retry without journal")
            << QStringList {"--retry-failed", dir.filePath("none.csv")} + login << "cannot read the journal";
        QTest::newRow("unknown option") << device + login + QStringList {"--fast"} << "Unknown option 'fast'";
        QTest::newRow("quiet and verbose")
            << device + login + QStringList {"-q", "-v"} << "give -q or -v, not both";
        QTest::newRow("an option twice") << device + login + QStringList {"--at-once", "2", "--at-once", "3"}
                                         << "--at-once is given more than once";
        // An option given with an empty value is an error, not the same as leaving it out. A
        // script whose variable was empty gets told.
        QTest::newRow("an empty value")
            << device + login + QStringList {"--export", ""} << "--export needs a value";
        QTest::newRow("TFTP options for UPGRADE SAFELY")
            << device + login + QStringList {"--tftp-blksize", "1428"} << "are for \"IP-PDU/MPDU\" devices";
        QTest::newRow("a block size out of range")
            << device + QStringList {"--type", "ip-pdu", "--package", package.path, "--tftp-blksize", "7"}
            << "--tftp-blksize takes a whole number from 8 to 65464";
        QTest::newRow("a login for IP-PDU")
            << device + QStringList {"--type", "ip-pdu", "--user", User, "--package", package.path}
            << "take no login";
        // A well-formed numeric OID, for the rows whose mistake lies elsewhere. The row after this
        // line gives a name in its place, which is not looked up but refused.
        const QString oid = QStringLiteral("1.3.6.1.2.1.1.1.0");
        QTest::newRow("an OID by name")
            << device + login + QStringList {"--version-oid", "sysDescr.0"} << "--version-oid:";
        QTest::newRow("an expected version without its OID")
            << device + login + QStringList {"--expect-version", "2.4"}
            << "--expect-version needs --version-oid";
        // --force only has a meaning where an expected version could make the run pass over a
        // device; here no version is given.
        QTest::newRow("force with nothing expected")
            << device + login + QStringList {"--force"} << "--force flashes devices already on the expected";
        QTest::newRow("a version read without SNMP credentials")
            << device + login + QStringList {"--version-oid", oid} << "reading the versions needs SNMP";
        QTest::newRow("a profile without its file")
            << device + login + QStringList {"--version-oid", oid, "--snmp", "lab"}
            << "needs --credentials FILE";
        // A profile and a community file are two sources for the same credentials. Neither takes
        // precedence over the other; the pair is refused.
        QTest::newRow("SNMP twice") << device + login
                                           + QStringList {"--snmp", "lab", "--snmp-community-file", badList}
                                    << "give SNMP once";
        QTest::newRow("back within nothing")
            << device + login + QStringList {"--verify", "--back-within", "0"}
            << "--back-within takes a time";
        // Without ping a device never seems to go away: only its version
        // could show that it came back.
        QTest::newRow("verify without ping or version")
            << device + login + QStringList {"--verify", "--no-ping"}
            << "--verify --no-ping needs --version-oid: without ping and a version read, nothing shows that "
               "a device came back";
        // The units differ on purpose: 2m is 120 s and a bare 90 counts as seconds. The comparison
        // is made after both are converted, and the message gives both in seconds.
        QTest::newRow("a grace longer than the wait")
            << device + login + QStringList {"--verify", "--reboot-grace", "2m", "--back-within", "90"}
            << "--reboot-grace (120 s) is longer than --back-within (90 s): a device that never seems to go "
               "away could never count as back";
        // Only --back-within is given, yet the pair is still compared: the default grace of 30 s
        // is longer than 20 s. The message marks the value as the default, since the user never
        // typed it.
        QTest::newRow("the default grace longer than the wait")
            << device + login + QStringList {"--verify", "--back-within", "20s"}
            << "--reboot-grace (30 s, the default) is longer than --back-within (20 s)";
        QTest::newRow("a retry delay in hours")
            << device + login + QStringList {"--retry-delay", "2h"} << "--retry-delay takes a time";
        // Longer than the run honours: refused, never cut to 10 minutes unseen.
        QTest::newRow("a retry delay above ten minutes")
            << device + login + QStringList {"--retry-delay", "11m"}
            << "--retry-delay takes a time from 0 to 600 seconds";
        // One above the limit of 10. Values out of range are refused, not cut to the nearest one
        // allowed, as with --at-once 0 and 65.
        QTest::newRow("too many retries") << device + login + QStringList {"--retries", "11"}
                                          << "--retries takes a whole number from 0 to 10";
    }

    // Refused before any device is touched: exit status 2, one clear line.
    void badInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        // A device is listening on the address most rows name, so a connection made before the
        // refusal would leave a trace in its output.
        DevSimProcess devices;
        QVERIFY(devices.start({"--tcp", "127.0.7.1"}));
        const Finished run = runBatch(arguments);
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        // Errors belong on standard error alone. A script that reads standard output gets nothing
        // from a refused call.
        QVERIFY(run.out.isEmpty());
        // The simulator ends when its input closes. Only after its exit has all its output
        // arrived, and only then does an empty list of sessions prove that nothing connected.
        devices.closeInput();
        QVERIFY(devices.waitForExit(10000));
        QVERIFY2(devices.sessionLines(QStringLiteral("127.0.7.1")).isEmpty(), qPrintable(devices.output()));
        QCOMPARE(readFile(existing), QByteArray("theirs"));
    }

    // The password comes from a file or the environment; with neither and no
    // terminal to ask on, nothing starts.
    void passwordSources()
    {
        // Three runs follow against one simulator: without any password, with a file others can
        // read, and with the same file once it is private.
        const QString device = QStringLiteral("127.0.7.60");
        ping.answerAll({device});
        DevSimProcess simulator;
        QVERIFY(simulator.start({"--tcp", device, "--user", User, "--password", Password}));
        const QStringList arguments {"--ip",   device, "--type",    "upgrade-safely",
                                     "--user", User,   "--package", package.path};

        // The false leaves the password out of the environment, and startBatch() closes standard
        // input, so there is no terminal to ask on either.
        const Finished none = runBatch(arguments, false);
        QCOMPARE(none.status, 2);
        QVERIFY2(none.err.contains(QStringLiteral("no password")), qPrintable(none.err));

        const QString file = dir.filePath(QStringLiteral("password.txt"));
        // The line end is not part of the password: the logins below would fail if it were sent
        // along.
        writeFile(file, Password.toUtf8() + "\n");
        // Readable by others: used, with a warning.
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        const Finished shared = runBatch(arguments + QStringList {"--password-file", file}, false);
        QCOMPARE(shared.status, 0);
        QVERIFY2(shared.err.contains(QStringLiteral("can be read by other users")), qPrintable(shared.err));
        // The same file and content as before, now for its owner only. The warning must go away,
        // which shows that it depends on the permissions.
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const Finished fromFile = runBatch(arguments + QStringList {"--password-file", file}, false);
        QCOMPARE(fromFile.status, 0);
        QVERIFY2(!fromFile.err.contains(QStringLiteral("password file")), qPrintable(fromFile.err));
        simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));
        // Two sessions for three runs: the first one was refused before it connected.
        QCOMPARE(simulator.sessionLines(device).size(), 2);
    }

    // The rows differ in how a secret is stored. Those with a byte order mark or a Windows line
    // end must log in with status 0; those where white space follows the secret must be refused
    // with status 2.
    void secretsAsWindowsWritesThem_data()
    {
        QTest::addColumn<QString>("option"); // the file's option, or "env" for the launcher alone
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("extra"); // further options
        QTest::addColumn<QStringList>("launcher");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("errHas");

        // Writes the byte order mark and then each 16-bit unit in the order asked for. The letter
        // "a", U+0061, becomes 61 00 in little-endian and 00 61 in big-endian order.
        const auto utf16 = [](const QString &text, bool bigEndian) {
            QByteArray bytes = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
            for (const QChar c : text) {
                const char high = char(c.unicode() >> 8), low = char(c.unicode() & 0xFF);
                bytes.append(bigEndian ? high : low).append(bigEndian ? low : high);
            }
            return bytes;
        };
        const QString file = QStringLiteral("--password-file");
        const QString credentials = QStringLiteral("--credentials");
        const QString community = QStringLiteral("--snmp-community-file");
        const QStringList none;
        // A community is only needed where a version is read over SNMP, so the rows about
        // communities ask for one.
        const QStringList versions {"--version-oid", "1.3.6.1.2.1.1.1.0"};
        QTest::newRow("UTF-16LE with its mark (PowerShell's >)")
            << file << utf16(QStringLiteral("tamsk\r\n"), false) << none << none << 0 << "1 successful";
        QTest::newRow("UTF-16BE with its mark")
            << file << utf16(QStringLiteral("tamsk\n"), true) << none << none << 0 << "1 successful";
        QTest::newRow("UTF-8 with its mark")
            << file << QByteArray("\xEF\xBB\xBFtamsk\r\n") << none << none << 0 << "1 successful";
        QTest::newRow("credentials in UTF-16LE with its mark")
            << credentials << utf16(QStringLiteral("admin:tamsk\r\n"), false) << none << none << 0
            << "1 successful";

        // Shared by the messages for a password and for a community; the rows add the source
        // before it and the kind of secret after it.
        const QString refused = QStringLiteral("ends with white space, which would be sent as part of the");
        QTest::newRow("a trailing space (cmd's echo tamsk > file)")
            << file << QByteArray("tamsk \r\n") << none << none << 2
            << "the password line of " + dir.filePath(QStringLiteral("secret-file")) + " " + refused
                   + " password; nothing was sent: write the file without it";
        QTest::newRow("a trailing tab")
            << file << QByteArray("tamsk\t\n") << none << none << 2 << "the password line of";
        QTest::newRow("UTF-16 with a trailing space")
            << file << utf16(QStringLiteral("tamsk \r\n"), false) << none << none << 2 << refused;
        // In a credentials file the message gives the line and the user instead of the whole file,
        // as such a file can hold many logins.
        QTest::newRow("a credentials password with a trailing space")
            << credentials << QByteArray("admin:tamsk \n") << none << none << 2
            << ":1: the password of admin ends with white space";
        QTest::newRow("a community with a trailing space")
            << community << QByteArray("c0mm \n") << versions << none << 2
            << "the community line of " + dir.filePath(QStringLiteral("secret-file")) + " " + refused
                   + " community";
        // startBatch() takes both variables out of the environment or sets its own password there,
        // so the value with the space is put in by the env command, which runs between the test
        // and the program.
        QTest::newRow("PELLMORE_PASSWORD with a trailing space")
            << "env" << QByteArray() << none << QStringList {"env", "PELLMORE_PASSWORD=tamsk "} << 2
            << "PELLMORE_PASSWORD " + refused + " password; nothing was sent: set it without";
        QTest::newRow("PELLMORE_SNMP_COMMUNITY with a trailing tab")
            << "env" << QByteArray() << versions << QStringList {"env", "PELLMORE_SNMP_COMMUNITY=c0mm\t"} << 2
            << "PELLMORE_SNMP_COMMUNITY " + refused + " community";
    }

    // A password file as Windows writes it logs in; a secret that ends in
    // white space is refused before any device is touched, never sent.
    void secretsAsWindowsWritesThem()
    {
        QFETCH(QString, option);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, launcher);
        QFETCH(int, status);
        QFETCH(QString, errHas);
        const QString device = QStringLiteral("127.0.7.63");
        ping.answerAll({device});
        DevSimProcess simulator;
        QVERIFY(simulator.start({"--tcp", device, "--user", User, "--password", Password}));
        QStringList arguments {"--ip", device,      "--type",     "upgrade-safely", "--user",
                               User,   "--package", package.path, "--pause-ms",     "0"};
        const QString file = dir.filePath(QStringLiteral("secret-file"));
        if (option != QLatin1String("env")) {
            // Every row uses the same path. Removing the file first gives each row a new one, with
            // none of the previous row's content or permissions.
            QFile::remove(file);
            writeFile(file, bytes);
            // Private to its owner, so that the warning about readable files stays out of these
            // rows.
            QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            arguments << option << file;
        }
        // A login read from a file must not succeed through the environment.
        const bool passwordFromFile
            = option == QLatin1String("--password-file") || option == QLatin1String("--credentials");
        QProcess batch;
        // The community rows keep a good password in the environment. What they are refused for is
        // then the community and not a password that was never given.
        startBatch(batch, arguments + extra, !passwordFromFile, launcher);
        QVERIFY(waitForEnd(batch, RunTimeoutMs));
        const QString output = QString::fromUtf8(batch.readAllStandardError())
                               + QString::fromUtf8(batch.readAllStandardOutput());
        QVERIFY2(output.contains(errHas), qPrintable(output));
        QCOMPARE(batch.exitCode(), status);
        // A message may name the file, the line and the user, but the secret itself must not
        // appear on either stream, whether the run succeeded or was refused.
        for (const char *secret : {"tamsk", "c0mm"})
            QVERIFY2(!output.contains(QLatin1String(secret)), qPrintable(output));
        simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));
        // Holds in both directions: a refused row reached no device, and an accepted one did open
        // a session.
        QCOMPARE(simulator.sessionLines(device).isEmpty(), status == 2);
    }

    void pipesAsInput_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("shell"); // runs pellmore-batch as "$0" "$@"
        QTest::newRow("targets on standard input")
            << QStringList {"--import", "-"} << "printf '127.0.7.95\\n' | exec \"$0\" \"$@\"";
        // Bash passes each substitution as a path that leads to a pipe. Such a file has no size to
        // ask for and cannot be read twice, so the program has to read it through to its end in
        // one go.
        QTest::newRow("targets and password by process substitution")
            << QStringList()
            << "exec \"$0\" \"$@\" --import <(printf '127.0.7.95\\n') --password-file <(printf 'x')";
    }

    // Addresses and the password also come through pipes, read to their end
    // (the second row has no password but the one in its pipe).
    void pipesAsInput()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, shell);
        QProcess batch;
        // Only the row with options gets a password from the environment. In the other row the
        // options are empty and the password has to come out of its pipe, or the run would stop
        // for want of one.
        startBatch(batch,
                   QStringList {"--type", "upgrade-safely", "--user", User, "--package", package.path}
                       + options,
                   !options.isEmpty(), {"bash", "-c", shell});
        QVERIFY(waitForEnd(batch, RunTimeoutMs));
        const QString out = QString::fromUtf8(batch.readAllStandardOutput());
        // No simulator is started here. The line proves that the address came through the pipe in
        // one piece, and exit status 1 is that of a run whose one device did not answer.
        QVERIFY2(out.contains(QStringLiteral("[1/1] 127.0.7.95 IP isn't existence")),
                 qPrintable(out + QString::fromUtf8(batch.readAllStandardError())));
        QCOMPARE(batch.exitCode(), 1);
    }

    // Rows with status 0 or 1 got as far as trying a device or checking one. Rows with status 2
    // were stopped by the input itself, before any connection.
    void secretsOnStandardInput_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("shell"); // runs pellmore-batch as "$0" "$@"
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("errHas"); // of standard error, or the terminal's output

        const QString device = QStringLiteral("127.0.7.61");
        const QStringList one {"--ip", device, "--type", "upgrade-safely", "--user", User};
        const QStringList password {"--password-file", "-"};
        // Only the first line counts as the password; what follows it in the pipe is not sent.
        QTest::newRow("the password piped in")
            << one + password << "printf 'tamsk\\nignored\\n' | exec \"$0\" \"$@\"" << 0 << "1 successful";
        QTest::newRow("the password without a line end")
            << one + password << "printf 'tamsk' | exec \"$0\" \"$@\"" << 0 << "1 successful";
        // One character more than the right password. The device refuses the login, so this is a
        // failed device with status 1 and not a bad command line with status 2.
        QTest::newRow("a wrong password piped in")
            << one + password << "printf 'tamsk2\\n' | exec \"$0\" \"$@\"" << 1 << "1 failed (login refused)";
        QTest::newRow("nothing on standard input")
            << one + password << "exec \"$0\" \"$@\" </dev/null" << 2 << "no password on standard input";
        // 5000 bytes without a line end, against a limit of 4096. The excess is an error; the
        // first 4096 bytes are not taken for a password.
        QTest::newRow("more than a password")
            << one + password << "head -c 5000 /dev/zero | tr '\\0' x | exec \"$0\" \"$@\"" << 2
            << "cannot read the password: standard input holds more than 4096 bytes";
        // What is typed on a terminal would show: refused before it is read.
        QTest::newRow("a terminal")
            << one + password << "exec script -qec \"$(printf '%q ' \"$0\" \"$@\")\" /dev/null </dev/null"
            << 2 << "--password-file - reads the password from standard input, which is a terminal here";
        // One stream cannot serve two readers: whichever read first would take the other's lines.
        // The pair is refused even though the piped data has the right order for it.
        QTest::newRow("addresses and password both on standard input")
            << QStringList {"--import", "-", "--type", "upgrade-safely", "--user", User} + password
            << "printf '127.0.7.61\\ntamsk\\n' | exec \"$0\" \"$@\"" << 2
            << "--import - and --password-file - both read standard input";
        QTest::newRow("an inventory and credentials both on standard input")
            << QStringList {"--inventory", "-", "--credentials", "-"} << "exec \"$0\" \"$@\" </dev/null" << 2
            << "--inventory - and --credentials - both read standard input";
        // A note and another user's login stand before the one needed, so success shows that the
        // entry is found by its user and not taken from the top.
        QTest::newRow("the logins piped in")
            << QStringList {"--ip", device, "--type", "upgrade-safely", "--user", User, "--credentials", "-"}
            << "printf '# logins\\nops:0ther-pw\\nadmin:tamsk\\n' | exec \"$0\" \"$@\"" << 0
            << "1 successful";
        // The logins, then the SNMP profile: standard input is read once for both.
        QTest::newRow("logins and an SNMP profile piped in")
            << QStringList {"--ip", "127.0.7.62", "--type", "upgrade-safely", "--user", User, "--check"}
                   + QStringList {"--credentials", "-", "--snmp", "lab", "--version-oid", "1.3.6.1.2.1.1.1.0"}
            << "printf 'admin:tamsk\\n[snmp lab]\\nversion = 2c\\ncommunity = c0mm\\n' | exec \"$0\" \"$@\""
            << 1 << "127.0.7.62 unreachable";
    }

    // --password-file - and --credentials - read the secret from a pipe (as
    // Ansible's stdin gives it), never from a terminal, and only one option
    // may read standard input.
    void secretsOnStandardInput()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, shell);
        QFETCH(int, status);
        QFETCH(QString, errHas);
        const QString device = QStringLiteral("127.0.7.61");
        ping.answerAll({device});
        DevSimProcess simulator;
        QVERIFY(simulator.start({"--tcp", device, "--user", User, "--password", Password}));
        QProcess batch;
        // Without a password in the environment a login can only succeed with what the shell
        // command pipes in.
        startBatch(batch, options + QStringList {"--package", package.path, "--pause-ms", "0"}, false,
                   {"bash", "-c", shell});
        QVERIFY(waitForEnd(batch, RunTimeoutMs));
        const QString output = QString::fromUtf8(batch.readAllStandardError())
                               + QString::fromUtf8(batch.readAllStandardOutput());
        QVERIFY2(output.contains(errHas), qPrintable(output));
        QCOMPARE(batch.exitCode(), status);
        // No secret is ever repeated.
        for (const char *secret : {"tamsk", "c0mm", "0ther-pw"})
            QVERIFY2(!output.contains(QLatin1String(secret)), qPrintable(output));
        simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));
        // Sessions are only judged for refused rows. The rows with status 1 differ among
        // themselves: a wrong password does open a session on this simulator, while the row with
        // --check is about another address.
        if (status == 2)
            QVERIFY(simulator.sessionLines(device).isEmpty());
    }

    // Three levels for the same failing run. Each looks at one sign of its level; the lines on
    // standard output must be the same in all of them.
    void quietAndVerbose_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("errHas"); // empty: stderr stays empty
        QTest::newRow("default: the warning") << QStringList() << "warning: the password file";
        QTest::newRow("quiet: nothing") << QStringList {"--quiet"} << QString();
        QTest::newRow("verbose: the info lines") << QStringList {"-v"} << "pellmore.worker: Device 1";
    }

    // Standard output keeps its lines, the failure's reason said once there;
    // standard error says as much as asked, and never the window's box text.
    void quietAndVerbose()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, errHas);
        const QString refusing = QStringLiteral("127.0.7.90");
        ping.answerAll({refusing});
        DevSimProcess device;
        // The simulator refuses every login, so the correct password in the file makes no
        // difference and the run always has a failure to report.
        QVERIFY(device.start({"--tcp", refusing, "--fault", "login-refused"}));
        // Readable by others: a warning, which -q leaves out.
        const QString passwordFile = dir.filePath(QStringLiteral("shared-password.txt"));
        writeFile(passwordFile, Password.toUtf8() + "\n");
        QVERIFY(QFile::setPermissions(passwordFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        const Finished run
            = runBatch(QStringList {"--ip", refusing, "--type", "upgrade-safely", "--user", User, "--package",
                                    package.path, "--pause-ms", "0", "--password-file", passwordFile}
                           + options,
                       false);
        QCOMPARE(run.status, 1);
        // Counts every mention of the device, so a second line about the same failure, for
        // instance one written while it was in progress, would be caught.
        QCOMPARE(run.out.count(QStringLiteral("127.0.7.90")), 1);
        QVERIFY2(run.out.contains(QStringLiteral("[1/1] 127.0.7.90 Failure (login refused")),
                 qPrintable(run.out));
        // The wording a desktop window shows for this failure must not turn up here in addition to
        // the reason on standard output.
        QVERIFY2(!run.err.contains(QStringLiteral("Username error")), qPrintable(run.err));
        // The development key's warning comes first, once, -q or not: it is
        // about the program, not about the run's inputs.
        const QString devWarning
            = QStringLiteral("pellmore-batch: warning: this build trusts the development key, whose private "
                             "half is public: anyone can sign packages that it accepts\n");
        // A copy to cut the program's own warning from. The checks below can then ask for an empty
        // text, while their failure messages still show all of what was printed.
        QString err = run.err;
        if (TrustedKey::isDevelopmentKey()) {
            QVERIFY2(err.startsWith(devWarning), qPrintable(err));
            err.remove(0, devWarning.size());
        }
        // The first mention was cut off above where the build prints it, so one found here is a
        // repetition, or a warning in a build that has no cause for it.
        QVERIFY2(!err.contains(QStringLiteral("development key")), qPrintable(run.err));
        if (errHas.isEmpty())
            QVERIFY2(err.isEmpty(), qPrintable(run.err));
        else
            QVERIFY2(err.contains(errHas), qPrintable(run.err));
    }

    void helpAndVersion()
    {
        const Finished help = runBatch({"--help"});
        QCOMPARE(help.status, 0);
        QVERIFY(help.out.contains(QStringLiteral("--retry-failed JOURNAL")));
        QVERIFY(help.out.contains(QStringLiteral("Examples:")));
        // Both spellings must print the very same text, so the short form cannot drift away from
        // the long one.
        QCOMPARE(runBatch({"-h"}).out, help.out);
        const Finished version = runBatch({"--version"});
        QCOMPARE(version.status, 0);
        // The expected text comes from the function that describes the build, so the test holds
        // for builds with different keys.
        QCOMPARE(version.out, TrustedKey::versionText(QStringLiteral("pellmore-batch")));
        // The warning that a run prints about the development key must not show here, where
        // scripts may take everything printed as the version.
        QCOMPARE(version.err, QString());
    }

    // A fleet with a device that refuses the login and one that is gone; then
    // the failed ones again from the journal, once the login is right.
    void runThenRetryTheFailed()
    {
        // Three neighbouring addresses, so that the --range from the first to the last covers
        // exactly these devices, in this order.
        const QString good = QStringLiteral("127.0.7.10"), refusing = QStringLiteral("127.0.7.11"),
                      absent = QStringLiteral("127.0.7.12");
        ping.answerAll({good, refusing});
        const QString received = dir.filePath(QStringLiteral("received"));
        QVERIFY(QDir().mkpath(received));
        const QString journal = dir.filePath(QStringLiteral("fleet.csv"));
        const QString workbook = dir.filePath(QStringLiteral("fleet.xlsx"));
        {
            // The two simulators exist only inside this block. They are destroyed at its end,
            // before the retry starts another one on the address of the device that refused.
            DevSimProcess devices;
            QVERIFY(
                devices.start({"--tcp", good, "--user", User, "--password", Password, "--save", received}));
            DevSimProcess refusingDevice;
            QVERIFY(refusingDevice.start({"--tcp", refusing, "--fault", "login-refused"}));
            const Finished run
                = runBatch({"--range", good, absent, "--type", "upgrade-safely", "--user", User, "--package",
                            package.path, "--pause-ms", "0", "--journal", journal, "--export", workbook});
            // One device out of three succeeded; a single failure is enough for status 1.
            QCOMPARE(run.status, 1);
            QVERIFY2(run.out.contains(QStringLiteral("[1/3] 127.0.7.10 Successful\n")), qPrintable(run.out));
            QVERIFY(run.out.contains(
                QStringLiteral("[2/3] 127.0.7.11 Failure (login refused: the device refused the login)\n")));
            QVERIFY(run.out.contains(
                QStringLiteral("[3/3] 127.0.7.12 IP isn't existence (unreachable: no answer to ping)\n")));
            QVERIFY2(run.out.trimmed().endsWith(
                         QStringLiteral("1 successful, 2 failed (1 login refused, 1 unreachable)")),
                     qPrintable(run.out));
            // One failure, one line: the window's box text stays in the window.
            QCOMPARE(run.out.count(QStringLiteral("127.0.7.11")), 1);
            QVERIFY2(!run.err.contains(QStringLiteral("127.0.7.11")), qPrintable(run.err));
            // The device stores what bodyOf() cuts out of the package, not the file as it lies on
            // disk, so the comparison has to cut it in the same way.
            QCOMPARE(readFile(QDir(received).filePath(good + QStringLiteral(".bin"))),
                     SamplePackage::bodyOf(readFile(package.path)));
            const ReadWorkbook book = WorkbookReader::read(workbook);
            QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
            // A header row that names each column, then one row per device.
            QCOMPARE(book.texts.size(), 4);
            QCOMPARE(book.texts.at(0), (QStringList {"number", "time", "address", "result", "reason"}));
            // Row 0 is the header, so row 2 is the second device. Column 2 holds the address and
            // column 4 the reason, which stays empty for a device that succeeded.
            QCOMPARE(book.texts.at(2).value(2), refusing);
            QCOMPARE(book.texts.at(2).value(4),
                     QStringLiteral("login refused: the device refused the login"));
            QCOMPARE(book.texts.at(1).value(4), QString());
        }
        QStringList failed;
        // The journal is read back with the program's own reader. It must leave out the device
        // that succeeded and keep the order of the run, which the comparison below relies on.
        QVERIFY(RunJournal::failedAddresses(journal, &failed));
        QCOMPARE(failed, (QStringList {refusing, absent}));

        ping.answerAll({good, refusing, absent});
        DevSimProcess fixed;
        // One simulator now takes both addresses and accepts the login, as if the refusing device
        // had been set right and the absent one switched on.
        QVERIFY(fixed.start({"--tcp", refusing + QLatin1Char(',') + absent, "--user", User, "--password",
                             Password, "--save", received}));
        // No --ip or --range is given: the targets come from the journal alone.
        const Finished retry
            = runBatch({"--retry-failed", journal, "--type", "upgrade-safely", "--user", User, "--package",
                        package.path, "--pause-ms", "0", "--at-once", "2"});
        QCOMPARE(retry.status, 0);
        QVERIFY2(retry.out.trimmed().endsWith(QStringLiteral("2 successful")), qPrintable(retry.out));
        // The device that was done must not be named at all; flashing it a second time would be
        // the harm a retry has to avoid.
        QVERIFY(!retry.out.contains(good));
    }

    // Devices side by side: the simulator sees that many sessions at once, never more.
    void devicesSideBySide()
    {
        QStringList devices;
        // Six addresses for three slots, so each slot has to take another device after its first.
        for (int i = 40; i < 46; ++i)
            devices.append(QStringLiteral("127.0.7.%1").arg(i));
        ping.answerAll(devices);
        DevSimProcess simulator;
        // Slow replies keep every session open long enough to overlap.
        QVERIFY(simulator.start({"--tcp", devices.join(QLatin1Char(',')), "--fault", "slow:20"}));
        const Finished run
            = runBatch({"--range", devices.first(), devices.last(), "--type", "upgrade-safely", "--user",
                        User, "--package", package.path, "--pause-ms", "0", "--at-once", "3"});
        QCOMPARE(run.status, 0);
        QVERIFY2(run.out.trimmed().endsWith(QStringLiteral("6 successful")), qPrintable(run.out));
        simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));
        int most = 0;
        // With each connection the simulator prints how many sessions are open at that moment. The
        // largest of these numbers is the most that ever overlapped.
        static const QRegularExpression open(QStringLiteral("connected, (\\d+) sessions open"));
        QRegularExpressionMatchIterator it = open.globalMatch(simulator.output());
        while (it.hasNext())
            most = qMax(most, it.next().captured(1).toInt());
        // Equality checks two things: fewer than 3 would mean that the slots were not used side by
        // side, more than 3 that --at-once was exceeded.
        QCOMPARE(most, 3);
    }

    // Without a send interval each block still waits for the reply to the one before.
    void sendIntervalZeroKeepsOneBlockPerReply()
    {
        const QString device = QStringLiteral("127.0.7.50");
        ping.answerAll({device});
        DevSimProcess simulator;
        // The delayed reply leaves time in which a block sent too early would arrive. With an
        // instant reply the mistake could go unseen.
        QVERIFY(simulator.start({"--tcp", device, "--fault", "slow:15"}));
        const Finished run = runBatch({"--ip", device, "--type", "upgrade-safely", "--user", User,
                                       "--package", package.path, "--send-interval-ms", "0"});
        QCOMPARE(run.status, 0);
        simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));
        const QStringList lines = simulator.sessionLines(device);
        // A single session that ends in an upgrade: the transfer neither broke off nor had to be
        // started again.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("upgraded")), qPrintable(lines.first()));
        // The simulator itself notes a block that came before its reply went out, so the order is
        // judged on the device's side and not by the sender's claims.
        QVERIFY2(!lines.first().contains(QStringLiteral("before the reply")), qPrintable(lines.first()));
    }

    // Slots side by side never stall each other, also on one busy CPU: a slot's
    // stop meant for its last device never reaches its next one.
    void manySlotsOnOneCpu()
    {
        QStringList devices;
        for (int i = 1; i <= 200; ++i)
            devices.append(QStringLiteral("127.0.8.%1").arg(i));
        ping.answerAll(devices);
        DevSimProcess simulator;
        QVERIFY(simulator.start({"--tcp", devices.join(QLatin1Char(','))}));
        // Repeated because the trouble looked for depends on timing: one round that goes well says
        // little about how threads were scheduled.
        for (int round = 1; round <= 3; ++round) {
            QProcess batch;
            // Bound to one processor, 32 slots have to share it, which stretches the moment
            // between the end of one device and the start of the next in the same slot.
            startBatch(batch,
                       {"--range", devices.first(), devices.last(), "--type", "upgrade-safely", "--user",
                        User, "--package", package.path, "--pause-ms", "0", "--at-once", "32"},
                       true, {"taskset", "-c", "0"});
            // About two seconds a round; a session stopped by mistake would
            // hold its device for the outcome limit of ten minutes.
            const bool ended = waitForEnd(batch, 60000);
            // One SIGINT starts no further device and lets the others end, so the program still
            // prints its lines. They go into the failure message, where a kill would have left
            // nothing to read.
            if (!ended) {
                ::kill(pid_t(batch.processId()), SIGINT);
                batch.waitForFinished(RunTimeoutMs);
            }
            // Reading empties the buffer, so the text is kept in a variable for both the failure
            // message and the checks on the summary.
            const QString out = QString::fromUtf8(batch.readAllStandardOutput());
            QVERIFY2(ended,
                     qPrintable(QStringLiteral("round %1 still running:\n").arg(round) + out.right(3000)
                                + QString::fromUtf8(batch.readAllStandardError()).right(3000)));
            QCOMPARE(batch.exitCode(), 0);
            QVERIFY2(out.trimmed().endsWith(QStringLiteral("200 successful")), qPrintable(out.right(2000)));
        }
    }

    // Output nobody reads (a paused pager, a full pipe) holds up no transfer:
    // every device ends while the output waits.
    void unreadOutputHoldsUpNothing()
    {
        QStringList devices;
        for (int i = 1; i <= 200; ++i)
            devices.append(QStringLiteral("127.0.9.%1").arg(i));
        ping.answerAll(devices);
        DevSimProcess simulator;
        QVERIFY(simulator.start({"--tcp", devices.join(QLatin1Char(','))}));
        const QString journal = dir.filePath(QStringLiteral("unread.csv"));
        QProcess batch;
        // The helper script receives the journal's path and the expected 200 as its own arguments.
        // After them startBatch() adds the program and its options, which the helper then runs.
        startBatch(batch,
                   {"--range", devices.first(), devices.last(), "--type", "upgrade-safely", "--user", User,
                    "--package", package.path, "--pause-ms", "0", "--at-once", "32", "--journal", journal},
                   true,
                   {"python3", TestDirs::sourceDir() + QStringLiteral("/tests/batch/unreadpipe.py"), journal,
                    QStringLiteral("200")});
        QVERIFY(waitForEnd(batch, RunTimeoutMs));
        // What arrives on standard output here is the helper's verdict, not the lines of
        // pellmore-batch. The summary of the run is looked for on standard error.
        const QString verdict = QString::fromUtf8(batch.readAllStandardOutput()).trimmed();
        QCOMPARE(verdict, QStringLiteral("complete while unread"));
        QCOMPARE(batch.exitCode(), 0);
        QVERIFY(QString::fromUtf8(batch.readAllStandardError()).contains(QStringLiteral("200 successful")));
    }

    // The statuses follow the shell's custom of 128 plus the signal's number: SIGINT is 2 and
    // gives 130, SIGHUP is 1 and gives 129, SIGTERM is 15 and gives 143.
    void signalsEndTheRun_data()
    {
        QTest::addColumn<QList<int>>("signalNumbers");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("inFlight"); // how the device in flight ends

        const QString finished = QStringLiteral("Successful");
        const QString broken = QStringLiteral("Failure (interrupted: the run was broken off)");
        QTest::newRow("SIGINT: the device in flight finishes") << QList<int> {SIGINT} << 130 << finished;
        QTest::newRow("SIGHUP, as when ssh drops") << QList<int> {SIGHUP} << 129 << finished;
        QTest::newRow("SIGTERM twice: broken off") << QList<int> {SIGTERM, SIGTERM} << 143 << broken;
    }

    // The first signal starts no further device and lets the one in flight
    // end by its own limits; a second breaks it off. Every target is recorded,
    // the summary printed; the status is 128 + the first signal's number.
    void signalsEndTheRun()
    {
        QFETCH(QList<int>, signalNumbers);
        QFETCH(int, status);
        QFETCH(QString, inFlight);
        const QString slow = QStringLiteral("127.0.7.20"), next = QStringLiteral("127.0.7.21");
        ping.answerAll({slow, next});
        DevSimProcess devices;
        // The slow replies keep the first device in flight while the signals are sent and
        // answered. A quick device would end before the second signal could break it off.
        QVERIFY(devices.start({"--tcp", slow + QLatin1Char(',') + next, "--fault", "slow:100"}));
        // The row's name is part of the file name, as a journal left by one row must not be there
        // already when the next row starts.
        const QString journal
            = dir.filePath(QStringLiteral("interrupted-%1.csv").arg(QTest::currentDataTag()));
        QProcess batch;
        // The run takes these devices one after the other, so the second is still waiting when the
        // signal comes and has to end as held.
        startBatch(batch, {"--range", slow, next, "--type", "upgrade-safely", "--user", User, "--package",
                           package.path, "--pause-ms", "0", "--journal", journal});
        // Signalled once the device has its first block.
        QTRY_VERIFY_WITH_TIMEOUT(devices.output().contains(QStringLiteral("block"))
                                     || journalLines(journal) > 0 || batch.state() == QProcess::NotRunning
                                     || sessionOpen(devices, slow),
                                 30000);
        // The wait above also ends when the program has stopped by itself. Without this check the
        // signal would go to a process that is no longer there.
        QVERIFY(batch.state() == QProcess::Running);
        // Each read takes only what has arrived so far. The pieces are joined, since a message may
        // come in two parts and the second signal's message after the first has been read.
        QString err;
        for (int i = 0; i < signalNumbers.size(); ++i) {
            ::kill(pid_t(batch.processId()), signalNumbers.at(i));
            // One at a time: two of the same signal pending at once are one.
            const QString step = i == 0 ? QStringLiteral("no further device starts")
                                        : QStringLiteral("breaking off the devices in flight");
            QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(batch.readAllStandardError())).contains(step),
                                     30000);
        }
        QVERIFY(waitForEnd(batch, RunTimeoutMs));
        const QString out = QString::fromUtf8(batch.readAllStandardOutput());
        QCOMPARE(batch.exitCode(), status);
        QVERIFY2(out.contains(QStringLiteral("[1/2] 127.0.7.20 ") + inFlight + QLatin1Char('\n')),
                 qPrintable(out));
        // The device never started is recorded, and never reached.
        QVERIFY(out.contains(QStringLiteral("[2/2] 127.0.7.21 Held (held: the run was broken off)")));
        QVERIFY2(out.trimmed().endsWith(
                     inFlight == QLatin1String("Successful")
                         ? QStringLiteral("1 successful, 1 held (break)")
                         : QStringLiteral("0 successful, 1 failed (interrupted), 1 held (break)")),
                 qPrintable(out));
        // Both targets have an outcome in the journal, also the one that never started. None is
        // left as merely planned.
        QCOMPARE(journalLines(journal), 2);
        devices.closeInput();
        QVERIFY(devices.waitForExit(10000));
        QVERIFY(devices.sessionLines(next).isEmpty());
    }

    // The caller of pellmore-batch can go away in two ways: its process ends, or the reader of its
    // output does. The last row repeats the first way without the option and expects an ordinary
    // run.
    void stopWithParent_data()
    {
        QTest::addColumn<bool>("option");
        // Runs pellmore-batch as "$0" "$@" with its standard error to "$ERR";
        // the caller goes away once its own standard input, which the test
        // holds, ends.
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QString>("seen"); // how pellmore-batch noticed, empty: not at all
        QTest::addColumn<int>("status");

        // The caller ends and leaves pellmore-batch to the test (a subreaper),
        // after printing its process ID.
        const QString parentEnds
            = QStringLiteral("\"$0\" \"$@\" </dev/null >/dev/null 2>\"$ERR\" & echo \"$!\"; read -r _");
        // The status is the one a hang-up signal gives, 128 + 1, so a caller that went away looks
        // the same to a script as an ssh connection that dropped.
        QTest::newRow("the parent ends") << true << parentEnds << "its parent process ended" << 129;
        // The parent stays; the reader of standard output ends, as an ssh
        // channel closes or an Ansible task is broken off.
        QTest::newRow("the reader of standard output goes away")
            << true
            << "echo 0; exec 3<&0; \"$0\" \"$@\" </dev/null 2>\"$ERR\" | { read -r _ <&3; }; exit "
               "\"${PIPESTATUS[0]}\""
            << "the reader of its standard output went away" << 129;
        QTest::newRow("without the option the run goes on") << false << parentEnds << QString() << 0;
    }

    // --stop-with-parent: once the caller has gone away, no further device
    // starts and the one in flight finishes (a flash is never cut for it);
    // every target has its record. Without the option the run goes on.
    void stopWithParent()
    {
        QFETCH(bool, option);
        QFETCH(QString, shell);
        QFETCH(QString, seen);
        QFETCH(int, status);
        const QString first = QStringLiteral("127.0.7.24"), next = QStringLiteral("127.0.7.25");
        ping.answerAll({first, next});
        DevSimProcess devices;
        QVERIFY(devices.start({"--tcp", first + QLatin1Char(',') + next, "--fault", "slow:100"}));
        // The tag becomes part of two file names, and its spaces are replaced so that they are
        // plain words for the shell as well.
        const QString tag
            = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString journal = dir.filePath(QStringLiteral("caller-%1.csv").arg(tag));
        const QString err = dir.filePath(QStringLiteral("caller-%1.err").arg(tag));
        QStringList arguments {"--range", first,       next,        "--type",     "upgrade-safely",
                               "--user",  User,        "--package", package.path, "--pause-ms",
                               "0",       "--journal", journal};
        if (option)
            arguments << "--stop-with-parent";

        // A pellmore-batch whose caller ended becomes the test's child, so
        // that its status is known and no process outlives the test.
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The mark belongs to the whole test process, so it is taken back however this function
        // ends, including by a failed check.
        auto noSubreaper = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
        QProcess caller;
        // Set on the process before startBatch(), which extends an environment that is already
        // there and would otherwise start from the system's.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ERR"), err);
        caller.setProcessEnvironment(environment);
        // The last argument leaves the caller's standard input open. The shell commands wait on
        // it, so closing it later is how the test chooses the moment at which the caller goes
        // away.
        startBatch(caller, arguments, true, {"bash", "-c", shell}, false);
        QTRY_VERIFY_WITH_TIMEOUT(caller.canReadLine(), 10000);
        // 0: pellmore-batch stays the caller's child.
        const pid_t orphan = pid_t(QString::fromUtf8(caller.readLine()).trimmed().toInt());
        // Asked again and again by QTRY_VERIFY, which also asks once more after a success.
        bool reaped = false;
        int orphanStatus = -1;
        // Asks without blocking. While the program runs, or still belongs to the shell, waitpid()
        // does not return its ID. Once it has, the process is gone and a further call would fail,
        // so the flag keeps the answer true.
        auto reap = [orphan, &reaped, &orphanStatus] {
            int raw = 0;
            if (!reaped && ::waitpid(orphan, &raw, WNOHANG) == orphan) {
                reaped = true;
                // A process ended by a signal has no exit status. The -1 then differs from every
                // status the rows expect.
                orphanStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            return reaped;
        };
        // Should the test fail half-way: once the caller has ended, a
        // pellmore-batch still running is the test's child, and its process ID
        // cannot go to another process before it is reaped.
        auto endOrphan = qScopeGuard([&caller, orphan, &reaped] {
            // Closing the input lets the shell end, which hands the program over to the test. An
            // ID of 0 has to be kept from the calls below, since waitpid() and kill() would take
            // it for the whole process group.
            caller.closeWriteChannel();
            caller.waitForFinished(10000);
            if (orphan > 0 && !reaped && ::waitpid(orphan, nullptr, WNOHANG) == 0) {
                ::kill(orphan, SIGKILL);
                ::waitpid(orphan, nullptr, 0);
            }
        });
        // The caller must not go away before the first device is in flight; otherwise nothing
        // would be flashing whose transfer could be seen to finish.
        QTRY_VERIFY_WITH_TIMEOUT(sessionOpen(devices, first), 30000);
        QVERIFY(caller.state() == QProcess::Running);
        // This is the event under test: the read in the shell command sees the end of its input
        // and returns.
        caller.closeWriteChannel();

        // Where the exit status is found depends on the row. An orphan is the test's to wait for;
        // in the other case the shell stays and passes on the status of the first command in its
        // pipe.
        if (orphan > 0) {
            QTRY_VERIFY_WITH_TIMEOUT(reap(), RunTimeoutMs);
            QCOMPARE(orphanStatus, status);
        } else {
            QVERIFY(waitForEnd(caller, RunTimeoutMs));
            QCOMPARE(caller.exitCode(), status);
        }
        const QString errors = QString::fromUtf8(readFile(err));
        const QByteArray records = readFile(journal);
        QCOMPARE(journalLines(journal), 2);
        QVERIFY2(records.contains("," + first.toLatin1() + ",Successful,"), records.constData());
        // An empty text means that the program did not notice: the second device is then upgraded
        // like the first and no message about the caller may appear.
        if (seen.isEmpty()) {
            QVERIFY2(records.contains("," + next.toLatin1() + ",Successful,"), records.constData());
            QVERIFY2(!errors.contains(QStringLiteral("gone away")), qPrintable(errors));
        } else {
            QVERIFY2(
                errors.contains(QStringLiteral("pellmore-batch: the program that started pellmore-batch has "
                                               "gone away (%1)\npellmore-batch: no further device starts")
                                    .arg(seen)),
                qPrintable(errors));
            QVERIFY2(records.contains("," + next.toLatin1() + ",Held,held: the run was broken off"),
                     records.constData());
        }
        devices.closeInput();
        QVERIFY(devices.waitForExit(10000));
        // The journal's claim is checked against the device: the second one saw a session exactly
        // when the run was to go on.
        QCOMPARE(devices.sessionLines(next).isEmpty(), !seen.isEmpty());
    }

    // --json: standard output is JSON lines only, one start, one per device
    // and a summary whose status is the process's own.
    void jsonLines()
    {
        const QString good = QStringLiteral("127.0.7.100"), refusing = QStringLiteral("127.0.7.101"),
                      held = QStringLiteral("127.0.7.102");
        ping.answerAll({good, refusing, held});
        DevSimProcess goodDevice;
        QVERIFY(goodDevice.start({"--tcp", good, "--user", User, "--password", Password}));
        DevSimProcess refusingDevice;
        QVERIFY(refusingDevice.start({"--tcp", refusing, "--fault", "login-refused"}));
        // A relative name. The program runs in the test's folder, and the start event has to give
        // the full path there, so that a reader elsewhere can find the file.
        const QString journal = QStringLiteral("json-run.csv");
        // With a limit of one failure, the second device's refused login stops the run before the
        // third starts. One run thus gives a success, a failure and a held device.
        const Finished run = runBatch({"--range", good, held, "--type", "upgrade-safely", "--user", User,
                                       "--package", package.path, "--pause-ms", "0", "--max-failures", "1",
                                       "--journal", journal, "--json"});
        // Status 3 is for a run that held devices back; it takes the place of the 1 that the
        // failed login alone would give.
        QCOMPARE(run.status, 3);
        // The lines meant for people move to standard error, which leaves standard output to the
        // JSON alone.
        QVERIFY2(run.err.contains(QStringLiteral("Journal: json-run.csv")), qPrintable(run.err));
        QVERIFY2(run.err.contains(
                     QStringLiteral("1 successful, 1 failed (login refused), 1 held (failure limit)\n")),
                 qPrintable(run.err));

        const QList<QJsonObject> events = jsonEvents(run.out);
        // One start, three devices and one summary.
        QCOMPARE(events.size(), 5);
        const QJsonObject start = events.at(0);
        QCOMPARE(start.value("event").toString(), QStringLiteral("start"));
        const QString runId = start.value("run_id").toString();
        QVERIFY(!QUuid::fromString(runId).isNull());
        QCOMPARE(start.value("journal").toString(), dir.filePath(journal));
        QCOMPARE(start.value("type").toString(), QStringLiteral("upgrade-safely"));
        QCOMPARE(start.value("targets").toInt(), 3);
        const QJsonObject packageEvent = start.value("package").toObject();
        QCOMPARE(packageEvent.value("name").toString(), QFileInfo(package.path).fileName());
        // The digest is taken over the whole package file, while bytes_sent further down counts
        // only the body that goes to the device. The two are not about the same bytes.
        QCOMPARE(packageEvent.value("sha256").toString(),
                 QString::fromLatin1(
                     QCryptographicHash::hash(readFile(package.path), QCryptographicHash::Sha256).toHex()));
        QCOMPARE(start.value("options").toObject().value("max_failures").toInt(), 1);

        const QJsonObject succeeded = events.at(1), failed = events.at(2), heldBack = events.at(3);
        for (const QJsonObject &device : {succeeded, failed, heldBack}) {
            QCOMPARE(device.value("event").toString(), QStringLiteral("device"));
            QCOMPARE(device.value("run_id").toString(), runId);
        }
        QCOMPARE(succeeded.value("address").toString(), good);
        QCOMPARE(succeeded.value("result").toString(), QStringLiteral("Successful"));
        // value() gives "undefined" for a key that is not there, and isNull() is false for it. The
        // key must therefore be present and hold null, here and for the held device below.
        QVERIFY(succeeded.value("reason").isNull());
        QCOMPARE(succeeded.value("bytes_sent").toInt(), SamplePackage::bodyOf(readFile(package.path)).size());
        QCOMPARE(succeeded.value("slot").toInt(), 1);
        const QDateTime began = QDateTime::fromString(succeeded.value("start").toString(), Qt::ISODateWithMs);
        const QDateTime ended = QDateTime::fromString(succeeded.value("end").toString(), Qt::ISODateWithMs);
        // An unreadable time gives an invalid date, so the format is checked along with the order
        // of the two times.
        QVERIFY(began.isValid() && ended.isValid() && began <= ended);

        QCOMPARE(failed.value("address").toString(), refusing);
        QCOMPARE(failed.value("result").toString(), QStringLiteral("Failure"));
        QCOMPARE(failed.value("reason").toObject().value("category").toString(),
                 QStringLiteral("login refused"));
        QCOMPARE(failed.value("reason").toObject().value("detail").toString(),
                 QStringLiteral("the device refused the login"));
        QCOMPARE(heldBack.value("address").toString(), held);
        QCOMPARE(heldBack.value("result").toString(), QStringLiteral("Held"));
        QCOMPARE(heldBack.value("reason").toObject().value("category").toString(), QStringLiteral("held"));
        // The held device never had a slot or a start time. Null says so; a zero or an empty text
        // could be taken for a value.
        QVERIFY(heldBack.value("start").isNull());
        QVERIFY(heldBack.value("slot").isNull());
        QCOMPARE(heldBack.value("bytes_sent").toInt(), 0);

        const QJsonObject summary = events.at(4);
        QCOMPARE(summary.value("event").toString(), QStringLiteral("summary"));
        // Compared with the real exit status, so that a reader of the JSON lines and a script that
        // asks the shell cannot come to different conclusions.
        QCOMPARE(summary.value("exit_status").toInt(), run.status);
        QCOMPARE(summary.value("held_by").toString(), QStringLiteral("failure limit"));
        const QJsonObject counts = summary.value("counts").toObject();
        QCOMPARE(counts.value("Successful").toInt(), 1);
        QCOMPARE(counts.value("Failure").toInt(), 1);
        QCOMPARE(counts.value("Held").toInt(), 1);
        // toInt() also gives 0 for a key that is not there, so the check holds whether the count
        // is printed as zero or left out.
        QCOMPARE(counts.value("IP isn't existence").toInt(), 0);
    }

    void preflightCheck_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("pinged");
        QTest::addColumn<bool>("portTried");

        const QStringList safely {"--type", "upgrade-safely", "--user", User};
        // The three neighbours stand for the three cases: the first answers ping and listens, the
        // second answers ping only, the third does neither. One of three is reachable, so the
        // status is 1.
        QTest::newRow("ping and port")
            << QStringList {"--range", "127.0.7.110", "127.0.7.112"} + safely << 1
            << QStringList {"127.0.7.110 reachable (answers ping, port 30966 open)",
                            "127.0.7.111 unreachable (connection refused: port 30966",
                            "127.0.7.112 unreachable (unreachable: no answer to ping)",
                            "Plan: 1 of 3 reachable; 4 at once with a pause of 0 ms"}
            << true << true;
        QTest::newRow("every target reachable")
            << QStringList {"--ip", "127.0.7.110"} + safely << 0
            << QStringList {"127.0.7.110 reachable", "Plan: 1 of 1 reachable"} << true << true;
        // Without ping the second and third device can only be told by their port. The text
        // expected for the last one stops before the kind of connection error, which is not what
        // this row is about.
        QTest::newRow("no ping: the port alone")
            << QStringList {"--range", "127.0.7.110", "127.0.7.112", "--no-ping"} + safely << 1
            << QStringList {"127.0.7.110 reachable (port 30966 open)", "127.0.7.112 unreachable (connection "}
            << false << true;
        // The second device has no open port and still counts as reachable, as this type is asked
        // by ping only. Both answer, hence status 0.
        QTest::newRow("IP-PDU: ping alone")
            << QStringList {"--range", "127.0.7.110", "127.0.7.111", "--type", "ip-pdu"} << 0
            << QStringList {"127.0.7.110 reachable (answers ping)", "127.0.7.111 reachable (answers ping)"}
            << true << false;
        QTest::newRow("nothing reachable: no estimate")
            << QStringList {"--range", "127.0.7.112", "127.0.7.113", "--type", "ip-pdu"} << 1
            << QStringList {"Plan: 0 of 2 reachable; a run would upgrade nothing\n"} << true << false;
    }

    // --check asks every target and prints the plan; it creates no journal and
    // sends no byte: the device sees one connection that closes at once.
    void preflightCheck()
    {
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QStringList, lines);
        QFETCH(bool, pinged);
        QFETCH(bool, portTried);
        const QString listening = QStringLiteral("127.0.7.110");
        ping.answerAll({listening, QStringLiteral("127.0.7.111")});
        // The log of pings also holds the calls of earlier tests, so only its growth says
        // something about this run.
        const int pingCalls = ping.calls().size();
        DevSimProcess device;
        // The simulator listens in every row, also where the port must not be tried, so that a
        // connection made by mistake would be seen.
        QVERIFY(device.start({"--tcp", listening, "--user", User, "--password", Password}));
        // Runs without --journal keep theirs below this folder, as startBatch() points the data
        // directory there. Equal counts before and after show that the check created none.
        const int journalsBefore = filesUnder(dir.filePath(QStringLiteral("data")));
        const Finished run = runBatch(
            options
            + QStringList {"--package", package.path, "--pause-ms", "0", "--at-once", "4", "--check"});
        QCOMPARE(run.status, status);
        for (const QString &line : qAsConst(lines))
            QVERIFY2(run.out.contains(line),
                     qPrintable(line + QStringLiteral("\n---\n") + run.out + run.err));
        // An estimate only where a run would send something.
        QCOMPARE(run.out.contains(QStringLiteral(": about ")),
                 !run.out.contains(QStringLiteral("Plan: 0 of")));
        // Compared both ways: a row with ping must have started the command, and a row without it
        // must not have.
        QCOMPARE(ping.calls().size() > pingCalls, pinged);
        QCOMPARE(filesUnder(dir.filePath(QStringLiteral("data"))), journalsBefore);
        device.closeInput();
        QVERIFY(device.waitForExit(10000));
        const QStringList sessions = device.sessionLines(listening);
        // Exactly one connection where the port is tried, so the check does not come back to a
        // device it has already asked.
        QCOMPARE(sessions.size(), portTried ? 1 : 0);
        if (portTried)
            QVERIFY2(sessions.first().contains(QStringLiteral("received 0 of ? bytes")),
                     qPrintable(sessions.first()));
    }

    // One package named twice (by --package and by an inventory's cell, and
    // checked for both types) is listed once, with both types.
    void checkListsEachPackageOnce()
    {
        ping.answerAll({"127.0.7.117", "127.0.7.118", "127.0.7.119"});
        const QString inventory = dir.filePath(QStringLiteral("one-package.csv"));
        const QString name = QFileInfo(package.path).fileName();
        // Three ways to name one file: an empty cell that falls back to --package, the bare name,
        // and the name with "./" before it, the last two taken from the inventory's folder.
        writeFile(inventory, "address,type,package\n127.0.7.117,upgrade-safely,\n127.0.7.118,ip-pdu,"
                                 + name.toUtf8() + "\n127.0.7.119,ip-pdu,./" + name.toUtf8() + "\n");
        const Finished run
            = runBatch({"--inventory", inventory, "--user", User, "--package", package.path, "--check"});
        // Nothing listens on the port of the "UPGRADE SAFELY" device.
        QCOMPARE(run.status, 1);
        // Paths that differ as text but lead to the same file must not give an entry each.
        QCOMPARE(run.out.count(QStringLiteral("Package ")), 1);
        QVERIFY2(run.out.contains(QStringLiteral("Package %1 (upgrade-safely, ip-pdu, ").arg(name)),
                 qPrintable(run.out));
    }

    // --check --json: a check event per target in list order, then the plan.
    void preflightCheckAsJson()
    {
        const QString listening = QStringLiteral("127.0.7.115"), silent = QStringLiteral("127.0.7.116");
        ping.answerAll({listening});
        DevSimProcess device;
        // Started without a user or password: a check only opens the port and does not log in.
        QVERIFY(device.start({"--tcp", listening}));
        const Finished run = runBatch({"--range", listening, silent, "--type", "upgrade-safely", "--user",
                                       User, "--package", package.path, "--check", "--json"});
        QCOMPARE(run.status, 1);
        const QList<QJsonObject> events = jsonEvents(run.out);
        // One start, two check events and the plan.
        QCOMPARE(events.size(), 4);
        // The start event says itself that this is a check and has null for the journal, so a
        // reader need not look at the command line to know that nothing is sent.
        QVERIFY(events.at(0).value("check").toBool());
        QVERIFY(events.at(0).value("journal").isNull());
        QCOMPARE(events.at(1).value("address").toString(), listening);
        QVERIFY(events.at(1).value("reachable").toBool());
        QVERIFY(events.at(1).value("port_open").toBool());
        QCOMPARE(events.at(2).value("address").toString(), silent);
        QVERIFY(!events.at(2).value("reachable").toBool());
        QVERIFY(!events.at(2).value("ping").toBool());
        QCOMPARE(events.at(2).value("reason").toObject().value("category").toString(),
                 QStringLiteral("unreachable"));
        QCOMPARE(events.at(3).value("event").toString(), QStringLiteral("plan"));
        QCOMPARE(events.at(3).value("reachable").toInt(), 1);
        QCOMPARE(events.at(3).value("exit_status").toInt(), 1);
        // The plan in words is still printed, on standard error, as the summary of a run with
        // --json is.
        QVERIFY(run.err.contains(QStringLiteral("Plan: 1 of 2 reachable")));
    }

    // --no-ping: a device that filters ICMP is upgraded all the same, and the
    // ping command is never started.
    void runWithoutPing()
    {
        // This address is not given to the fake ping, so a run that asked it would find the device
        // absent and fail.
        const QString device = QStringLiteral("127.0.7.120");
        const int pingCalls = ping.calls().size();
        DevSimProcess simulator;
        QVERIFY(simulator.start({"--tcp", device, "--user", User, "--password", Password}));
        const Finished run = runBatch({"--ip", device, "--type", "upgrade-safely", "--user", User,
                                       "--package", package.path, "--no-ping"});
        QCOMPARE(run.status, 0);
        QVERIFY2(run.out.contains(QStringLiteral("[1/1] 127.0.7.120 Successful")),
                 qPrintable(run.out + run.err));
        QCOMPARE(ping.calls().size(), pingCalls);
    }

    // A pinned digest, in either case, lets the package through.
    void pinnedDigest()
    {
        const QString device = QStringLiteral("127.0.7.121");
        ping.answerAll({device});
        DevSimProcess simulator;
        QVERIFY(simulator.start({"--tcp", device, "--user", User, "--password", Password}));
        // The digest is passed in capitals and must still match. The case of a digest that does
        // not match is a row of badInput_data().
        const Finished run = runBatch({"--ip", device, "--type", "upgrade-safely", "--user", User,
                                       "--package", package.path, "--sha256", package.sha256().toUpper()});
        QCOMPARE(run.status, 0);
        QVERIFY2(run.out.contains(QStringLiteral("[1/1] 127.0.7.121 Successful")),
                 qPrintable(run.out + run.err));
    }

    // A fleet in one run: both types, two packages, two users, racks of two
    // feeds. No two feeds of a rack overlap (by the simulators' own clocks),
    // a refused A feed holds its B feed while the other racks go on, and each
    // device gets its own package byte for byte.
    void inventoryFleet()
    {
        const QString folder = dir.filePath(QStringLiteral("fleet"));
        const QString tcpReceived = dir.filePath(QStringLiteral("fleet-tcp"));
        const QString root142 = dir.filePath(QStringLiteral("fleet-142")),
                      root143 = dir.filePath("fleet-143");
        for (const QString &path : {folder, tcpReceived, root142, root143})
            QVERIFY(QDir().mkpath(path));
        // An inventory may only name packages from its own folder, so the sample package is copied
        // next to it.
        QVERIFY(QFile::copy(package.path, QDir(folder).filePath(QStringLiteral("pdu-fw.bin"))));
        // 5037 bytes, four blocks of 1024 and a last one of 941. The odd size gives the transfer a
        // short final block and makes a file that was cut or padded easy to tell.
        const QByteArray mpdu = QByteArray(5000, 'm') + QByteArray(37, 'e');
        writeFile(QDir(folder).filePath(QStringLiteral("mpdu-fw.bin")), mpdu);
        // The two rows of rack3 leave type, user and package empty. In that rack the device that
        // refuses the login comes first, so its partner is the one to be held.
        const QString inventory = QDir(folder).filePath(QStringLiteral("fleet.csv"));
        // 127.0.7.142 asks for TFTP options of its own.
        writeFile(inventory, "address,type,user,package,group,blksize,windowsize\r\n"
                             "127.0.7.140,upgrade-safely,admin,pdu-fw.bin,rack1,,\r\n"
                             "127.0.7.142,ip-pdu,,mpdu-fw.bin,rack1,1024,4\r\n"
                             "127.0.7.144,,,,rack3,,\r\n"
                             "127.0.7.145,,,,rack3,,\r\n"
                             "127.0.7.141,upgrade-safely,ops,pdu-fw.bin,rack2,,\r\n"
                             "127.0.7.143,ip-pdu,,mpdu-fw.bin,rack2,,\r\n");
        // Two users with a password each, which no single password from the environment could
        // serve; the run below is started without one.
        const QString credentials = dir.filePath(QStringLiteral("fleet-credentials"));
        writeFile(credentials, "# the fleet's logins\nadmin:" + Password.toUtf8() + "\nops:ops-secret\n");
        QVERIFY(QFile::setPermissions(credentials, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        ping.answerAll(
            {"127.0.7.140", "127.0.7.141", "127.0.7.142", "127.0.7.143", "127.0.7.144", "127.0.7.145"});

        // One simulator for each kind of behaviour. The held device shares the first with a good
        // one, so it would accept an upgrade; that it gets none must be the program's doing.
        DevSimProcess admins, ops, refusing, tftp142, tftp143;
        QVERIFY(admins.start({"--tcp", "127.0.7.140,127.0.7.145", "--user", User, "--password", Password,
                              "--save", tcpReceived, "--fault", "slow:5", "--timestamps"}));
        QVERIFY(ops.start({"--tcp", "127.0.7.141", "--user", "ops", "--password", "ops-secret", "--save",
                           tcpReceived, "--fault", "slow:5", "--timestamps"}));
        QVERIFY(refusing.start({"--tcp", "127.0.7.144", "--fault", "login-refused", "--timestamps"}));
        QVERIFY(tftp142.start({"--tftp", "127.0.7.142", "--root", root142, "--timestamps"}));
        QVERIFY(tftp143.start({"--tftp", "127.0.7.143", "--root", root143, "--timestamps"}));
        const QString journal = dir.filePath(QStringLiteral("fleet-journal.csv"));
        // The rows without type, user or package take the command line's.
        const Finished run = runBatch({"--inventory", inventory, "--credentials", credentials, "--type",
                                       "upgrade-safely", "--user", User, "--package", package.path,
                                       "--pause-ms", "0", "--at-once", "6", "--journal", journal, "--json"},
                                      false);
        // A hold inside one group does not stop the run, so the refused login gives status 1. A
        // hold of the whole run gives 3, as in holdsWhateverTheGroups().
        QCOMPARE(run.status, 1);

        // Kept by address, because with six devices at once the order of their events depends on
        // which one ends first.
        QHash<QString, QJsonObject> device;
        for (const QJsonObject &event : jsonEvents(run.out)) {
            if (event.value("event").toString() == QLatin1String("device"))
                device.insert(event.value("address").toString(), event);
        }
        QCOMPARE(device.size(), 6);
        for (const QString address : {"127.0.7.140", "127.0.7.141", "127.0.7.142", "127.0.7.143"})
            QVERIFY2(device.value(address).value("result").toString() == QLatin1String("Successful"),
                     qPrintable(address + QLatin1Char(' ') + run.out + run.err));
        QCOMPARE(device.value("127.0.7.144").value("result").toString(), QStringLiteral("Failure"));
        QCOMPARE(device.value("127.0.7.145").value("result").toString(), QStringLiteral("Held"));
        QCOMPARE(device.value("127.0.7.145").value("reason").toObject().value("detail").toString(),
                 QStringLiteral("group rack3 had a failure"));
        QCOMPARE(device.value("127.0.7.142").value("type").toString(), QStringLiteral("ip-pdu"));
        QCOMPARE(device.value("127.0.7.142").value("package").toString(), QStringLiteral("mpdu-fw.bin"));
        // The options of this row's own cells, together with the size of the file: 5000 + 37
        // bytes. The other device of its type asked for none and must report null.
        QCOMPARE(device.value("127.0.7.142").value("transfer").toString(),
                 QStringLiteral("blksize 1024, windowsize 4, tsize 5037"));
        QVERIFY(device.value("127.0.7.142").value("throughput_bytes_per_s").toDouble() > 0);
        QVERIFY(device.value("127.0.7.143").value("transfer").isNull());
        QCOMPARE(device.value("127.0.7.141").value("group").toString(), QStringLiteral("rack2"));
        // Only the file's name is reported, here for a package that came from the command line and
        // not from a cell.
        QCOMPARE(device.value("127.0.7.144").value("package").toString(), QFileInfo(package.path).fileName());

        const QByteArray body = SamplePackage::bodyOf(readFile(package.path));
        // The devices upgraded over TCP store the body cut from the package; those served by TFTP
        // store the file whole, so they are compared with the raw bytes.
        QCOMPARE(readFile(QDir(tcpReceived).filePath("127.0.7.140.bin")), body);
        QCOMPARE(readFile(QDir(tcpReceived).filePath("127.0.7.141.bin")), body);
        QCOMPARE(readFile(QDir(root142).filePath("mpdu-fw.bin")), mpdu);
        QCOMPARE(readFile(QDir(root143).filePath("mpdu-fw.bin")), mpdu);
        QVERIFY(readFile(journal).startsWith(
            "number,time,address,result,reason,type,group,package,transfer,throughput,attempt,version_before,"
            "version_after,back_after_s\n"));
        // The options contain commas, so the cell has to be quoted for the columns after it to
        // keep their places.
        QVERIFY(readFile(journal).contains(
            ",127.0.7.142,Successful,,ip-pdu,rack1,mpdu-fw.bin,\"blksize 1024, windowsize 4, tsize 5037\","));

        // The times are read from the simulators' output, which is complete only after they have
        // exited.
        for (DevSimProcess *simulator : {&admins, &ops, &refusing, &tftp142, &tftp143}) {
            simulator->closeInput();
            QVERIFY(simulator->waitForExit(10000));
        }
        // The held B feed was never contacted.
        QVERIFY(admins.sessionLines(QStringLiteral("127.0.7.145")).isEmpty());
        // The simulators share the machine's clock and print milliseconds since the epoch, so
        // times from different processes can be compared directly.
        QHash<QString, Interval> sessions = tcpSessions(admins.output());
        sessions.insert(tcpSessions(ops.output()));
        sessions.insert(tcpSessions(refusing.output()));
        sessions.insert(QStringLiteral("127.0.7.142"), tftpSession(tftp142.output()));
        sessions.insert(QStringLiteral("127.0.7.143"), tftpSession(tftp143.output()));
        // The pairs are the two feeds of rack1 and of rack2. The third rack has no second session
        // to compare, as its partner was held.
        for (const auto &pair : {qMakePair(QStringLiteral("127.0.7.140"), QStringLiteral("127.0.7.142")),
                                 qMakePair(QStringLiteral("127.0.7.141"), QStringLiteral("127.0.7.143"))}) {
            const Interval a = sessions.value(pair.first), b = sessions.value(pair.second);
            // Asked before the comparison: an address without a session has -1 for both times, and
            // an end of -1 would count as earlier than any start.
            QVERIFY2(a.isValid() && b.isValid(), qPrintable(pair.first + QLatin1Char(' ') + pair.second));
            // Either feed may go first; what matters is that one had ended when the other began.
            QVERIFY2(a.end <= b.start || b.end <= a.start,
                     qPrintable(QStringLiteral("%1 and %2 overlap").arg(pair.first, pair.second)));
        }

        // A retry takes the rows whose last record is not "Successful".
        const Finished retry
            = runBatch({"--inventory", inventory, "--retry-failed", journal, "--credentials", credentials,
                        "--type", "upgrade-safely", "--user", User, "--package", package.path, "--check"},
                       false);
        QCOMPARE(retry.status, 1); // the refusing device's port is closed by now
        QVERIFY2(retry.out.contains(QStringLiteral("127.0.7.144 "))
                     && retry.out.contains(QStringLiteral("127.0.7.145 ")),
                 qPrintable(retry.out + retry.err));
        // Of the six rows, the failed and the held one remain, although the inventory still lists
        // them all.
        QVERIFY(retry.out.contains(QStringLiteral("Checking 2 targets")));
        QVERIFY(!retry.out.contains(QStringLiteral("127.0.7.140")));
        QVERIFY(retry.out.contains(QStringLiteral("Group rack3: 0 of 2 reachable")));
    }

    void badInventory_data()
    {
        QTest::addColumn<QByteArray>("inventory");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        const QByteArray header = "address,type,user,package,group\n";
        const QString name = QStringLiteral("inventory.csv");
        QTest::newRow("no address column")
            << QByteArray("type,group\nip-pdu,r1\n") << QStringList() << name + ":1: no \"address\" column";
        QTest::newRow("unknown column") << QByteArray("address,rack\n127.0.7.1,r1\n") << QStringList()
                                        << name + ":1: unknown column \"rack\"";
        QTest::newRow("bad address") << header + "127.0.7.1,,,,\n127.0.7.999,,,,\n"
                                     << QStringList() << name + ":3: \"127.0.7.999\" is no IPv4 address";
        // Addresses are compared by value and not as text: a leading zero in the last part still
        // means the same device. Without that, one device could be listed twice and flashed from
        // two rows.
        QTest::newRow("the same device twice")
            << header + "127.0.7.1,,,,r1\n127.0.7.01,ip-pdu,,,r2\n"
            << QStringList() << name + ":3: 127.0.7.01 is listed already on line 2";
        QTest::newRow("unknown type") << header + "127.0.7.1,pdu,,,\n"
                                      << QStringList() << name + ":2: unknown type \"pdu\"";
        // A spreadsheet's export with semicolons, and a note above the header.
        QTest::newRow("unknown type, semicolons")
            << QByteArray("# rack 7\naddress;type;user;package;group\n\n127.0.7.1;pdu;;;\n") << QStringList()
            << name + ":4: unknown type \"pdu\"";
        // A short row is refused and not filled up with empty cells, which would silently take the
        // command line's values.
        QTest::newRow("cells missing") << header + "127.0.7.1,ip-pdu\n"
                                       << QStringList() << name + ":2: 2 cells, the header has 5";
        QTest::newRow("missing package")
            << header + "127.0.7.1,ip-pdu,,gone.bin,\n"
            << QStringList() << name + ":2: " + dir.filePath("gone.bin") + ": no such package file";
        // A package is judged by where it really lies. The rows try a relative way up, absolute
        // paths and a link, and each message repeats the cell as it was written.
        const QString outside = QStringLiteral(": the package is outside the inventory's folder");
        QTest::newRow("a package up and out")
            << header + "127.0.7.1,ip-pdu,,../../../../../../../../etc/passwd,\n"
            << QStringList() << name + ":2: ../../../../../../../../etc/passwd" + outside;
        QTest::newRow("an absolute package")
            << header + "127.0.7.1,ip-pdu,,/usr/sbin/../../etc/passwd,\n"
            << QStringList() << name + ":2: /usr/sbin/../../etc/passwd" + outside;
        QTest::newRow("the process's environment")
            << header + "127.0.7.1,ip-pdu,,/proc/self/environ,\n"
            << QStringList() << name + ":2: /proc/self/environ" + outside;
        // The link's own path is inside the folder; it is refused for the place it leads to.
        QTest::newRow("a link that leads out") << header + "127.0.7.1,ip-pdu,,passwd-link.bin,\n"
                                               << QStringList() << name + ":2: passwd-link.bin" + outside;
        QTest::newRow("a folder for a package")
            << header + "127.0.7.1,ip-pdu,,folder.bin,\n"
            << QStringList() << name + ":2: folder.bin: the package is not a regular file";
        QTest::newRow("a digest that is none")
            << QByteArray("address,sha256\n127.0.7.1,abc\n") << QStringList()
            << name + ":2: sha256 takes the 64 hexadecimal digits";
        // The digest in the row is checked against the package from --package, since the row names
        // none of its own. 64 letters F have the right form and match nothing here.
        QTest::newRow("a package with another digest")
            << "address,sha256\n127.0.7.1," + QByteArray(64, 'F') + "\n"
            << QStringList()
            << name + ":2: " + package.path + ": the package's SHA-256 is " + package.sha256();
        QTest::newRow("an OID by name") << QByteArray("address,version_oid\n127.0.7.1,sysDescr.0\n")
                                        << QStringList() << name + ":2: version_oid:";
        QTest::newRow("verify neither yes nor no") << QByteArray("address,verify\n127.0.7.1,maybe\n")
                                                   << QStringList() << name + ":2: verify takes yes or no";
        QTest::newRow("check without ping of IP-PDU")
            << QByteArray("address,type\n127.0.7.1,upgrade-safely\n127.0.7.2,ip-pdu\n")
            << QStringList {"--check", "--no-ping"} << name + ":3: --check --no-ping has nothing to try";
        // A row can ask for verification by itself, so the rule that holds for --verify on the
        // command line is applied to each row. The first row says no and passes.
        QTest::newRow("verified without ping or version")
            << QByteArray("address,type,verify\n127.0.7.1,upgrade-safely,no\n127.0.7.2,upgrade-safely,yes\n")
            << QStringList {"--no-ping"}
            << name + ":3: a device verified with --no-ping needs a version read";
        QTest::newRow("package that fails its check")
            << header + "127.0.7.1,upgrade-safely,admin,unsigned.bin,\n"
            << QStringList() << name + ":2: " + unsigned_ + ": Upgrade file content error!";
        QTest::newRow("a login on IP-PDU")
            << header + "127.0.7.1,ip-pdu,admin,,\n"
            << QStringList() << name + ":2: \"IP-PDU/MPDU\" devices take no login";
        // Options in this column are switches for badInventory(): "--type" makes it leave out the
        // type and the user, which otherwise fill the empty cells.
        QTest::newRow("no type anywhere")
            << QByteArray("address\n127.0.7.1\n") << QStringList {"--type"} << name + ":2: no device type";
        // The one password from the environment cannot belong to two users. The run is refused
        // rather than trying the same password on both.
        QTest::newRow("two users, one password")
            << header + "127.0.7.1,upgrade-safely,admin,,\n127.0.7.2,upgrade-safely,ops,,\n"
            << QStringList()
            << "the devices log in as 2 users (admin, ops): give their passwords with --credentials FILE";
        // "--credentials" makes badInventory() add its credentials file, which has a login for one
        // user only and not for the one in this row.
        QTest::newRow("a user without password")
            << header + "127.0.7.1,upgrade-safely,ops,,\n"
            << QStringList {"--credentials"} << "has no password for the user ops";
        QTest::newRow("a block size on UPGRADE SAFELY")
            << QByteArray("address,type,blksize\n127.0.7.1,upgrade-safely,1428\n") << QStringList()
            << name + ":2: blksize and windowsize are TFTP options";
        QTest::newRow("a window out of range")
            << QByteArray("address,type,windowsize\n127.0.7.1,ip-pdu,65\n") << QStringList()
            << name + ":2: windowsize takes a whole number";
        QTest::newRow("no device") << header << QStringList()
                                   << "the inventory " + dir.filePath(name) + " lists no device";
    }

    // Refused before anything starts: status 2, the file and line named, no device touched.
    void badInventory()
    {
        QFETCH(QByteArray, inventory);
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        const QString path = dir.filePath(QStringLiteral("inventory.csv"));
        QFile::remove(path);
        writeFile(path, inventory);
        const QString credentials = dir.filePath(QStringLiteral("inventory-credentials"));
        writeFile(credentials, "admin:" + Password.toUtf8() + "\n");
        QVERIFY(QFile::setPermissions(credentials, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QStringList arguments {"--inventory", path, "--package", package.path};
        // The type and the user are given unless the row lists "--type", so that rows about other
        // columns may leave these cells empty.
        if (!options.contains(QStringLiteral("--type")))
            arguments << "--type"
                      << "upgrade-safely"
                      << "--user" << User;
        if (options.contains(QStringLiteral("--credentials")))
            arguments << "--credentials" << credentials;
        // Only these two options are passed on as they stand; the others in the column have been
        // dealt with above.
        for (const QString &option : {QStringLiteral("--check"), QStringLiteral("--no-ping")}) {
            if (options.contains(option))
                arguments << option;
        }
        DevSimProcess devices;
        QVERIFY(devices.start({"--tcp", "127.0.7.1"}));
        const Finished run = runBatch(arguments);
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        devices.closeInput();
        QVERIFY(devices.waitForExit(10000));
        // Several inventories list this address correctly on an earlier line. A run that started
        // with the good rows before it had read them all would show here.
        QVERIFY(devices.sessionLines(QStringLiteral("127.0.7.1")).isEmpty());
    }

    void runStatuses_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("launcher");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message"); // on stdout or stderr

        // A canary refused before a byte was sent proved nothing about the
        // package: the next device takes its role.
        QTest::newRow("canary refused: the role passes on") << QStringList {"--canary", "1"} << QStringList() << 1
                                                           << "1 successful, 1 failed (login refused)\n";
        // The process may write no file past 1,024 bytes: the journal fits, the workbook does not.
        QTest::newRow("export not written")
            << QStringList {"--export", dir.filePath(QStringLiteral("too-big.xlsx"))}
            << QStringList {"sh", "-c", "ulimit -f 2; exec \"$0\" \"$@\""} << 4
            << "failed: Zip generic error ZIP_ERRNO while creating the xlsx file.: File too large\n";
        // The plain case to compare the others with: no option, no launcher, one refused login,
        // status 1.
        QTest::newRow("some device failed")
            << QStringList() << QStringList() << 1 << "1 successful, 1 failed (login refused)\n";
    }

    // A run that went through says how in its status: held back, not written, failed.
    void runStatuses()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, launcher);
        QFETCH(int, status);
        QFETCH(QString, message);
        const QString refusing = QStringLiteral("127.0.7.80"), good = QStringLiteral("127.0.7.81");
        ping.answerAll({refusing, good});
        DevSimProcess devices;
        QVERIFY(devices.start({"--tcp", refusing, "--fault", "login-refused"}));
        DevSimProcess goodDevice;
        QVERIFY(goodDevice.start({"--tcp", good, "--user", User, "--password", Password}));
        // For the export row the range starts and ends at the good device. The workbook is then
        // all that goes wrong, and status 4 cannot be mixed with a device's failure.
        const bool exportOnly = options.contains(QStringLiteral("--export"));
        QProcess batch;
        startBatch(batch,
                   QStringList {"--range", exportOnly ? good : refusing, good, "--type", "upgrade-safely",
                                "--user", User, "--package", package.path, "--pause-ms", "0", "--journal",
                                dir.filePath(QStringLiteral("status-%1.csv").arg(QTest::currentDataTag()))}
                       + options,
                   true, launcher);
        QVERIFY(waitForEnd(batch, RunTimeoutMs));
        const QString output = QString::fromUtf8(batch.readAllStandardOutput())
                               + QString::fromUtf8(batch.readAllStandardError());
        // The two streams are joined, since the message looked for may be on either; the status
        // alone tells which kind of ending it was.
        QCOMPARE(batch.exitCode(), status);
        QVERIFY2(output.contains(message), qPrintable(output));
        // The workbook library's own lines are caught; the reason above says it.
        QVERIFY2(!output.contains(QStringLiteral("[ERROR]")), qPrintable(output));
    }

    // A reader of standard output that goes away (| head -n 1, a pager quit)
    // changes nothing: the run ends every device, writes its journal and
    // exits as it would have.
    void readerThatGoesAway_data()
    {
        QTest::addColumn<bool>("check");
        QTest::addColumn<int>("status");
        QTest::newRow("run") << false << 0;
        QTest::newRow("check") << true << 0;
    }

    void readerThatGoesAway()
    {
        QFETCH(bool, check);
        QFETCH(int, status);
        // TFTP devices: a run that opens no TCP connection, which would have
        // Qt ignore SIGPIPE on its own.
        const QStringList addresses {"127.0.7.46", "127.0.7.47", "127.0.7.48"};
        ping.answerAll(addresses);
        QList<std::shared_ptr<DevSimProcess>> devices;
        for (const QString &address : addresses) {
            const QString root = dir.filePath(QStringLiteral("unread-") + address);
            QVERIFY(QDir().mkpath(root));
            devices.append(std::make_shared<DevSimProcess>());
            QVERIFY(devices.last()->start({"--tftp", address, "--root", root}));
        }
        // Plain bytes will do for this device type; only the name is judged, and it holds "bin".
        const QString firmware = dir.filePath(QStringLiteral("unread-fw.bin"));
        writeFile(firmware, SamplePackage::firmware(3000));
        // The flag is written as 0 or 1, which gives the run and the check a journal name each.
        const QString journal = dir.filePath(QStringLiteral("unread-%1.csv").arg(check));
        // The pause keeps lines coming after head has gone.
        QStringList arguments {"--range", addresses.first(), addresses.last(), "--type",
                               "ip-pdu",  "--package",       firmware,         "--pause-ms",
                               "300",     "--journal",       journal};
        if (check)
            arguments << "--check";
        QProcess batch;
        // head reads the first line and goes: every later write meets a
        // closed pipe. The status is pellmore-batch's (141 had SIGPIPE ended it).
        startBatch(batch, arguments, true,
                   {"bash", "-c", "\"$0\" \"$@\" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}"});
        QVERIFY(waitForEnd(batch, RunTimeoutMs));
        // A normal exit of the shell is not enough by itself: its status is that of
        // pellmore-batch, taken from the first place in the pipe, and is compared next.
        QCOMPARE(batch.exitStatus(), QProcess::NormalExit);
        QCOMPARE(batch.exitCode(), status);
        // A check writes no journal, so there is nothing to read back.
        if (check)
            return;
        QStringList failed;
        QVERIFY(RunJournal::failedAddresses(journal, &failed));
        // The journal could be read and lists no failure, and the count below shows that this is
        // not because records are absent.
        QCOMPARE(failed, QStringList());
        QCOMPARE(journalLines(journal), 3);
    }

    // A journal read back for a retry, as a power cut or a fleet left it. The
    // check shows which devices a retry would take, without sending anything.
    void retryFromAJournal_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<bool>("inventory"); // with the three rows 127.0.7.51-53
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message"); // on stdout or stderr; %1 the journal

        // The header of a list's journal has five columns; that of a fleet has five more. A retry
        // has to read both, and the rows below combine them with and without an inventory.
        const QByteArray plain = "number,time,address,result,reason\n";
        const QByteArray fleet = "number,time,address,result,reason,type,group,package,transfer,throughput\n";
        // A header alone means that no target was ever recorded. This is an error with status 2,
        // unlike a journal whose devices are all done.
        QTest::newRow("header only, a list") << plain << false << 2 << "holds no device record";
        QTest::newRow("header only, an inventory") << fleet << true << 2 << "holds no device record";
        // Only the first of three planned rows reached the disk. The inventory still lists the
        // other two, and as no record says they are done all three are taken.
        QTest::newRow("plan cut after its first row")
            << fleet + "1,2026-12-17T01:00:00+00:00,127.0.7.51,Planned,,ip-pdu,,retry-fw.bin,,\n"
            << true << 0 << "Checking 3 targets";
        // The zeros stand for the end of a file after a power cut. They must be passed over, and
        // the good record before them still counts: one device is done, two remain.
        QTest::newRow("a zero-filled end longer than a line")
            << fleet + "1,2026-12-17T01:00:00+00:00,127.0.7.51,Successful,,ip-pdu,,retry-fw.bin,,\n"
                   + QByteArray(10000, '\0')
            << true << 0 << "Checking 2 targets";
        // A plain list cannot carry a group, so retrying this journal without its inventory would
        // lose the rule that keeps the feeds apart.
        QTest::newRow("a fleet's journal as a list")
            << fleet + "1,2026-12-17T01:00:00+00:00,127.0.7.51,Failure,,ip-pdu,feedA,retry-fw.bin,,\n"
            << false << 2 << "is the journal of a fleet (127.0.7.51 has type ip-pdu, group feedA";
        QTest::newRow("a fleet's journal of another type as a list")
            << fleet + "1,2026-12-17T01:00:00+00:00,127.0.7.51,Failure,,upgrade-safely,,pdu-fw.bin,,\n"
            << false << 2 << "retry it with --inventory FILE --retry-failed";
        // The first row could belong to a list, with one type and no group. The second names
        // another package, and the message gives that device as the one that shows it.
        QTest::newRow("a fleet's journal of two packages as a list")
            << fleet
                   + "1,2026-12-17T01:00:00+00:00,127.0.7.51,Failure,,ip-pdu,,retry-fw.bin,,\n"
                     "2,2026-12-17T01:00:00+00:00,127.0.7.52,Failure,,ip-pdu,,mpdu-fw.bin,,\n"
            << false << 2
            << "is the journal of a fleet (127.0.7.52 has type ip-pdu, group -, package mpdu-fw.bin";
        // One type and one package: a list run with TFTP options, retried with a new package.
        QTest::newRow("a list's journal with the TFTP columns")
            << fleet + "1,2026-12-17T01:00:00+00:00,127.0.7.51,Failure,,ip-pdu,,old-fw.bin,blksize 1428,\n"
            << false << 0 << "Checking 1 target";
        // Every device done already: no run, and no error either.
        const QByteArray done = plain
                                + "1,2026-12-17T01:00:00+00:00,127.0.7.51,Successful,\n"
                                  "2,2026-12-17T01:00:00+00:00,127.0.7.52,Current,\n"
                                  "3,2026-12-17T01:00:00+00:00,127.0.7.53,Current,\n";
        // "Current" counts as done along with "Successful". Finding nothing to do ends with status
        // 0, so a script may repeat the retry until nothing is left.
        QTest::newRow("nothing left, a list")
            << done << false << 0
            << "pellmore-batch: nothing to retry: every device of %1 is \"Successful\" or \"Current\"\n";
        QTest::newRow("nothing left, an inventory")
            << done << true << 0
            << "pellmore-batch: nothing to retry: every device of the inventory is \"Successful\" or "
               "\"Current\" in %1\n";
    }

    void retryFromAJournal()
    {
        QFETCH(QByteArray, journal);
        QFETCH(bool, inventory);
        QFETCH(int, status);
        QFETCH(QString, message);
        ping.answerAll({"127.0.7.51", "127.0.7.52", "127.0.7.53"});
        const QString firmware = dir.filePath(QStringLiteral("retry-fw.bin"));
        writeFile(firmware, SamplePackage::firmware(2000));
        const QString journalPath = dir.filePath(QStringLiteral("retry-journal.csv"));
        QFile::remove(journalPath);
        writeFile(journalPath, journal);
        QStringList arguments {"--retry-failed", journalPath, "--type", "ip-pdu",
                               "--package",      firmware,    "--check"};
        // The inventory has three rows whatever the journal holds, so the number of targets shows
        // which of them the journal ruled out.
        if (inventory) {
            const QString rows = dir.filePath(QStringLiteral("retry-inventory.csv"));
            writeFile(rows, "address,group\n127.0.7.51,feedA\n127.0.7.52,feedB\n127.0.7.53,\n");
            arguments << "--inventory" << rows;
        }
        const Finished run = runBatch(arguments);
        QCOMPARE(run.status, status);
        const QString output = run.out + run.err;
        // replace() leaves a message without the mark as it is, where arg() would print a warning
        // about the absent place.
        QVERIFY2(output.contains(QString(message).replace(QLatin1String("%1"), journalPath)), qPrintable(output));
    }

    // What stops the run decides the status and held_by, whether the devices
    // share one group, sit in several or in none.
    void holdsWhateverTheGroups_data()
    {
        // The same failure in three layouts. The expected status and reason are written once in
        // the test below, so they cannot differ from row to row.
        QTest::addColumn<QStringList>("groups"); // of the refusing device and the two after it
        QTest::newRow("one group") << QStringList {"rackA", "rackA", "rackA"};
        QTest::newRow("several groups") << QStringList {"rackA", "rackB", "rackC"};
        QTest::newRow("no groups") << QStringList {"", "", ""};
    }

    void holdsWhateverTheGroups()
    {
        QFETCH(QStringList, groups);
        const QStringList addresses {"127.0.7.191", "127.0.7.192", "127.0.7.193"};
        ping.answerAll(addresses);
        // The first device fails once it had package bytes; the others are
        // there, as a group's partners must answer before one is flashed.
        DevSimProcess failing;
        QVERIFY(failing.start({"--tcp", addresses.first(), "--fault", "err-after:1"}));
        DevSimProcess others;
        QVERIFY(others.start({"--tcp", addresses.mid(1).join(QLatin1Char(','))}));
        QByteArray rows = "address,group\n";
        for (int i = 0; i < addresses.size(); ++i)
            rows += addresses.at(i).toUtf8() + ',' + groups.at(i).toUtf8() + '\n';
        const QString inventory = dir.filePath(QStringLiteral("holds.csv"));
        QFile::remove(inventory);
        writeFile(inventory, rows);
        // One device goes ahead as the canary. It fails after it was sent package bytes, which
        // counts against the package, unlike the refused login in runStatuses_data().
        const Finished run
            = runBatch({"--inventory", inventory, "--type", "upgrade-safely", "--user", User, "--package",
                        package.path, "--canary", "1", "--pause-ms", "0", "--json"});
        // One failed and two held: the hold decides the status, also where all three share a group
        // that would have been stopped by the failure anyway.
        QCOMPARE(run.status, 3);
        QVERIFY2(
            run.err.contains(QStringLiteral("0 successful, 1 failed (device error), 2 held (canary)\n")),
            qPrintable(run.err));
        const QList<QJsonObject> events = jsonEvents(run.out);
        QVERIFY(!events.isEmpty());
        // The last event is the summary. It must name the canary as the cause and not the group,
        // which also had a failure in the first row.
        QCOMPARE(events.last().value("held_by").toString(), QStringLiteral("canary"));
    }

    // A run killed outright keeps every record it had made, and every target
    // it had not yet ended is still in its journal for a retry.
    void journalSurvivesAKill()
    {
        const QString first = QStringLiteral("127.0.7.30"), second = QStringLiteral("127.0.7.31");
        ping.answerAll({second});
        DevSimProcess devices;
        // This device takes the package but never reports the end, so its session is still open
        // when the program is killed.
        QVERIFY(devices.start({"--tcp", second, "--fault", "no-finish"}));
        const QString journal = dir.filePath(QStringLiteral("killed.csv"));
        QProcess batch;
        startBatch(batch, {"--range", first, second, "--type", "upgrade-safely", "--user", User, "--package",
                           package.path, "--pause-ms", "0", "--journal", journal});
        // The first device does not answer, the second never finishes.
        QTRY_VERIFY_WITH_TIMEOUT(journalLines(journal) == 1, 60000);
        // The journal has its first record by now; the second device must be in flight too, so
        // that the kill meets a target that is planned and not ended.
        QTRY_VERIFY_WITH_TIMEOUT(sessionOpen(devices, second), 30000);
        // On Unix this sends SIGKILL, which a program can neither catch nor delay. What the
        // journal holds afterwards must have been written before.
        batch.kill();
        QVERIFY(batch.waitForFinished(10000));
        QStringList failed;
        QVERIFY(RunJournal::failedAddresses(journal, &failed));
        // The first has a failed outcome, the second only its planned record. A retry must take
        // both.
        QCOMPARE(failed, (QStringList {first, second}));
    }

    // A journal that cannot be written (here: the process may write no file
    // past 512 bytes, a full disk as far as it is concerned) starts no device.
    // The limit's signal is left as the shell gives it: it must not end the run.
    void journalThatCannotBeWrittenStartsNoDevice()
    {
        // A hundred addresses, from 70 to 169. Their planned rows alone are far longer than 512
        // bytes, so the journal fails before the first device could start.
        const QString first = QStringLiteral("127.0.7.70"), last = QStringLiteral("127.0.7.169");
        DevSimProcess devices;
        QVERIFY(devices.start({"--tcp", first}));
        ping.answerAll({first});
        const QString journal = dir.filePath(QStringLiteral("full.csv"));
        QProcess batch;
        startBatch(batch,
                   {"--range", first, last, "--type", "upgrade-safely", "--user", User, "--package",
                    package.path, "--journal", journal},
                   true, {"sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\""});
        QVERIFY(batch.waitForFinished(RunTimeoutMs));
        const QString out = QString::fromUtf8(batch.readAllStandardOutput());
        const QString err = QString::fromUtf8(batch.readAllStandardError());
        // Status 4 is that of a file that could not be written, as for the workbook in
        // runStatuses_data(). It goes before the 3 of a run that held its devices.
        QCOMPARE(batch.exitCode(), 4);
        QVERIFY2(err.contains(QStringLiteral("The run journal cannot be written")), qPrintable(err));
        // Said once for the run, though a hundred devices are held for it.
        QCOMPARE(err.count(QStringLiteral("pellmore-batch: The run journal cannot be written")), 1);
        QVERIFY2(out.contains(
                     QStringLiteral("[1/100] 127.0.7.70 Held (held: the run journal could not be written)")),
                 qPrintable(out));
        // The last target has its line too, so the output accounts for the whole list even though
        // the journal cannot.
        QVERIFY(out.contains(QStringLiteral("[100/100] 127.0.7.169 Held")));
        devices.closeInput();
        QVERIFY(devices.waitForExit(10000));
        QVERIFY(devices.sessionLines(first).isEmpty());
    }

    // Devices side by side with packages of both chips, on one busy CPU: each
    // session judges its device by its own package, so a device of the
    // package's chip is upgraded with that package and any other one fails as
    // a chip mismatch, whatever its neighbours are sent.
    void mixedChipsSideBySide()
    {
        const QString folder = dir.filePath(QStringLiteral("mixed-chips"));
        const QString received = dir.filePath(QStringLiteral("mixed-chips-received"));
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(received));
        // The two packages differ in length as well as in chip, 30000 and 34000 bytes of firmware,
        // so that one saved in place of the other cannot compare equal.
        const SamplePackage chip0
            = SamplePackage::make(folder, QStringLiteral("chip0"), SamplePackage::firmware(30000), "0");
        const SamplePackage chip1
            = SamplePackage::make(folder, QStringLiteral("chip1"), SamplePackage::firmware(34000), "1");
        QVERIFY2(chip0.error.isEmpty() && chip1.error.isEmpty(), qPrintable(chip0.error + chip1.error));
        // Each device's chip and its package's chip: neighbours in the list,
        // which start side by side, differ in both.
        struct Device
        {
            QString address;
            int chip;
            int packageChip;
        };
        QList<Device> devices;
        // The devices' chips go 0, 1, 0, 1 and the packages' 0, 1, 1, 0, repeated every four. The
        // first two of each four match and the next two do not, so of twelve devices six must
        // succeed and six must fail.
        for (int i = 0; i < 12; ++i)
            devices.append({QStringLiteral("127.0.7.%1").arg(180 + i), i % 2, ((i + 1) / 2) % 2});
        QByteArray inventory = "address,package\n";
        QStringList onChip[2];
        QStringList addresses;
        for (const Device &device : qAsConst(devices)) {
            // The rows name their packages relative to the inventory's folder, where both were
            // made. The --package given further down is thus used by no row.
            inventory += device.address.toLatin1() + (device.packageChip ? ",chip1.bin\n" : ",chip0.bin\n");
            onChip[device.chip].append(device.address);
            addresses.append(device.address);
        }
        const QString inventoryPath = QDir(folder).filePath(QStringLiteral("mixed.csv"));
        writeFile(inventoryPath, inventory);
        ping.answerAll(addresses);
        DevSimProcess simulators[2];
        // The chip is the index of its simulator and of its list of addresses, so each process
        // plays the devices of one chip.
        for (int chip : {0, 1}) {
            QVERIFY(simulators[chip].start({"--tcp", onChip[chip].join(QLatin1Char(',')), "--chip",
                                            QString::number(chip), "--save", received}));
        }

        // Two slots keep pairs of neighbours together; eight bring devices with both chips and
        // both packages into the same moment.
        for (const QString &atOnce : {QStringLiteral("2"), QStringLiteral("8")}) {
            for (int round = 1; round <= 3; ++round) {
                // Files from the round before would spoil both checks: an old copy could pass for
                // a new upgrade, and a device that must have saved nothing would seem to have a
                // file.
                QVERIFY(QDir(received).removeRecursively() && QDir().mkpath(received));
                QProcess batch;
                startBatch(batch,
                           {"--inventory", inventoryPath, "--type", "upgrade-safely", "--user", User,
                            "--package", chip0.path, "--pause-ms", "0", "--at-once", atOnce, "--json"},
                           true, {"taskset", "-c", "0"});
                QVERIFY(waitForEnd(batch, RunTimeoutMs));
                const QString out = QString::fromUtf8(batch.readAllStandardOutput());
                const QString context = QStringLiteral("--at-once %1, round %2:\n").arg(atOnce).arg(round)
                                        + out + QString::fromUtf8(batch.readAllStandardError());
                // Half of the devices fail on purpose, so 1 is the status of a round that went as
                // it should.
                QVERIFY2(batch.exitCode() == 1, qPrintable(context));
                QHash<QString, QJsonObject> outcome;
                for (const QJsonObject &event : jsonEvents(out)) {
                    if (event.value("event").toString() == QLatin1String("device"))
                        outcome.insert(event.value("address").toString(), event);
                }
                // Checked before the loop: a device without an event would give an empty object
                // there and fail with a misleading text.
                QVERIFY2(outcome.size() == devices.size(), qPrintable(context));
                for (const Device &device : qAsConst(devices)) {
                    const QJsonObject event = outcome.value(device.address);
                    const QString saved = QDir(received).filePath(device.address + QStringLiteral(".bin"));
                    const QString result = event.value("result").toString();
                    if (device.chip == device.packageChip) {
                        QVERIFY2(result == QLatin1String("Successful"),
                                 qPrintable(device.address + ' ' + context));
                        // In this branch the device's chip and its package's are the same, so
                        // either picks the package that was sent.
                        const SamplePackage &sent = device.chip ? chip1 : chip0;
                        QCOMPARE(readFile(saved), SamplePackage::bodyOf(readFile(sent.path)));
                    } else {
                        // It has to fail for the right reason. A timeout or a refused login would
                        // also read "Failure" but say nothing about the chip.
                        QVERIFY2(result == QLatin1String("Failure")
                                     && event.value("reason").toObject().value("category").toString()
                                            == QLatin1String("chip mismatch"),
                                 qPrintable(device.address + ' ' + context));
                        // The refusal came before the package was stored, so the simulator left no
                        // file for this device.
                        QVERIFY(!QFile::exists(saved));
                    }
                }
            }
        }
        for (DevSimProcess &simulator : simulators) {
            simulator.closeInput();
            QVERIFY(simulator.waitForExit(10000));
        }
    }

private:
    // Replaces the content of a file that exists. A check that fails in here returns from this
    // helper only: the test is marked as failed, but its caller goes on.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    // A file that cannot be opened reads as empty. The polling tests depend on it, as they ask for
    // a journal that may not exist yet.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Waits in the event loop, which also reads the simulators' output: a full
    // pipe would stop their devices.
    static bool waitForEnd(QProcess &batch, int timeoutMs)
    {
        // The state is asked before waiting, because a process that has already ended does not
        // emit the signal again and the wait would run to its limit.
        QSignalSpy finished(&batch, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        return batch.state() == QProcess::NotRunning || finished.wait(timeoutMs);
    }

    // A session's first and last moment, in milliseconds since the epoch.
    struct Interval
    {
        qint64 start = -1;
        qint64 end = -1;
        // An interval with one end not seen is invalid, since both start as -1. An end equal to
        // the start is allowed: a session may be shorter than a millisecond.
        bool isValid() const { return start >= 0 && end >= start; }
    };

    // The sessions a TCP simulator run with --timestamps printed, by address.
    static QHash<QString, Interval> tcpSessions(const QString &output)
    {
        // The two kinds of line differ in form: a connection is announced by the simulator's name
        // and then the address, while the end of a session starts with the address and a colon.
        static const QRegularExpression started(QStringLiteral("^@(\\d+) pellmore-devsim: (\\S+) connected"));
        static const QRegularExpression ended(QStringLiteral("^@(\\d+) (\\d+\\.\\d+\\.\\d+\\.\\d+): "));
        QHash<QString, Interval> sessions;
        for (const QString &line : output.split(QLatin1Char('\n'))) {
            // value() returns a fresh interval for an unknown address without adding it. The first
            // start is kept; an end seen later replaces an earlier one, so the interval covers all
            // sessions of the device.
            QRegularExpressionMatch match = started.match(line);
            if (match.hasMatch() && sessions.value(match.captured(2)).start < 0)
                sessions[match.captured(2)].start = match.captured(1).toLongLong();
            // A partner's look at the port (connected, closed without a byte)
            // is no session of the device's own.
            match = ended.match(line);
            if (match.hasMatch() && !line.contains(QStringLiteral("received 0 of ?")))
                sessions[match.captured(2)].end = match.captured(1).toLongLong();
        }
        return sessions;
    }

    // The one put a TFTP simulator run with --timestamps took.
    static Interval tftpSession(const QString &output)
    {
        // Both lines name the same request. The word after the file name tells them apart:
        // "started" at the beginning, an opening bracket with the result at the end.
        static const QRegularExpression started(QStringLiteral("^@(\\d+) tftp \\S+ WRQ \"[^\"]*\": started"));
        static const QRegularExpression ended(QStringLiteral("^@(\\d+) tftp \\S+ WRQ \"[^\"]*\" \\("));
        Interval session;
        for (const QString &line : output.split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch start = started.match(line);
            // The start is taken once, while each later result moves the end, as for the TCP
            // sessions.
            if (start.hasMatch() && session.start < 0)
                session.start = start.captured(1).toLongLong();
            const QRegularExpressionMatch end = ended.match(line);
            if (end.hasMatch())
                session.end = end.captured(1).toLongLong();
        }
        return session;
    }

    static int filesUnder(const QString &path)
    {
        // A folder that does not exist yet has no files and gives 0, so the first check can be
        // counted before any run has created the data folder.
        int count = 0;
        QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
        for (; it.hasNext(); it.next())
            ++count;
        return count;
    }

    // Each line of standard output as a JSON object; a line that is not one fails the test.
    static QList<QJsonObject> jsonEvents(const QString &out)
    {
        QList<QJsonObject> events;
        const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
            // On a bad line the events read so far are dropped and the list comes back empty. This
            // prints only a warning; the test fails by its own check on the number of events.
            if (error.error != QJsonParseError::NoError || !document.isObject()) {
                qWarning().noquote() << "not a JSON object:" << line;
                return {};
            }
            events.append(document.object());
        }
        return events;
    }

    // Outcome records in a journal: neither the header nor the targets "Planned".
    static int journalLines(const QString &path)
    {
        const QByteArray text = readFile(path);
        // Each record ends with a line end, and the header and the planned rows are taken off. A
        // header, two planned rows and one outcome give 4 - 1 - 2 = 1. A file that is not there
        // gives -1, which becomes 0.
        return qMax(0, text.count('\n') - 1 - text.count(",Planned,"));
    }

    // Whether the simulator has accepted a connection from the address's session.
    static bool sessionOpen(DevSimProcess &devices, const QString &address)
    {
        // The name before the address and the word after it close the match on both sides, so an
        // address ending in .2 is not found in the line of one ending in .20. It tells that the
        // device was connected to, not that the session is still open.
        return devices.output().contains(QStringLiteral("pellmore-devsim: %1 connected").arg(address));
    }

    // With a launcher, that program runs pellmore-batch, named after the launcher's arguments.
    void startBatch(QProcess &batch, const QStringList &arguments, bool passwordInEnvironment = true,
                    const QStringList &launcher = QStringList(), bool closeInput = true)
    {
        // An environment set by the caller is extended and not replaced: stopWithParent() passes a
        // variable of its own to the shell this way.
        QProcessEnvironment environment = batch.processEnvironment().isEmpty()
                                              ? QProcessEnvironment::systemEnvironment()
                                              : batch.processEnvironment();
        // Journals that the program names itself go below the test's folder instead of the data
        // folder of whoever runs the tests, and preflightCheck() can count them there.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        // The tester's own shell may have these set. They are removed before the test's password
        // is put in, so a run that should have no password really has none.
        environment.remove(QStringLiteral("PELLMORE_PASSWORD"));
        environment.remove(QStringLiteral("PELLMORE_SNMP_COMMUNITY"));
        if (passwordInEnvironment)
            environment.insert(QStringLiteral("PELLMORE_PASSWORD"), Password);
        batch.setProcessEnvironment(environment);
        // Relative names in the arguments, such as the journal in jsonLines(), are resolved in the
        // test's folder.
        batch.setWorkingDirectory(dir.path());
        const QString program = TestDirs::binaryDir() + QStringLiteral("/pellmore-batch");
        // The launcher's first entry is started with its other entries, then the program's path
        // and the arguments. For "bash -c script" the path becomes $0 and the arguments $@, which
        // is how the scripts above refer to them.
        if (launcher.isEmpty())
            batch.start(program, arguments);
        else
            batch.start(launcher.first(), launcher.mid(1) + QStringList {program} + arguments);
        QVERIFY(batch.waitForStarted(10000));
        // A closed input reads as ended at once, so a program that asks for something there cannot
        // wait for an answer that never comes.
        if (closeInput)
            batch.closeWriteChannel();
    }

    // For runs that need no signal, launcher or open input. With false as the second argument the
    // run finds no password in its environment.
    Finished runBatch(const QStringList &arguments, bool passwordInEnvironment = true)
    {
        QProcess batch;
        startBatch(batch, arguments, passwordInEnvironment);
        Finished finished;
        // This wait does not run the event loop, so output of the simulators is not read
        // meanwhile; waitForEnd() is for runs where that could fill a pipe. After a timeout the
        // process is killed as the QProcess is destroyed.
        if (!batch.waitForFinished(RunTimeoutMs))
            return finished;
        // A program that crashed has no exit code of its own, so -1 is reported and no expected
        // status can match it.
        finished.status = batch.exitStatus() == QProcess::NormalExit ? batch.exitCode() : -1;
        finished.out = QString::fromUtf8(batch.readAllStandardOutput());
        finished.err = QString::fromUtf8(batch.readAllStandardError());
        return finished;
    }

    // One folder for the whole test object, removed with its content at the end. Files stay from
    // test to test, so a test either uses names of its own or removes the file it is about to
    // write.
    QTemporaryDir dir;
    // Shared by the tests: each sets the addresses that answer, and those that care about the
    // number of calls compare it before and after their run.
    FakePing ping;
    // The signed package most runs send. Tests read its file again to learn what a device should
    // have received, so no test may change it.
    SamplePackage package;
    // The underscore is needed because the bare word is a keyword of the language.
    QString unsigned_;
    QString existing;
    QString badList;
    QString emptyList;
};

QTEST_GUILESS_MAIN(TestPellmoreBatch)
#include "test_pellmorebatch.moc"
