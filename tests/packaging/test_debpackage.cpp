/*
 * Runs CPack once at the start, then inspects the two resulting archives and starts programs from
 * an unpacked copy of one of them. initTestCase() fills the member fields and the other test
 * functions only read them, so they need it to have succeeded; Qt Test runs none of them when it
 * fails. Every external program goes through run(), whose merged output doubles as the failure
 * message of many checks. Some tests read the archives through dpkg-deb, others use the files
 * below root, and those that need a clean place to work make a temporary folder of their own.
 */
#include "testdirs.h"
#include "trustedkey.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// QStringLiteral accepts only a string literal, so the build has to define PELLMORE_VERSION with
// its quotes; the same holds for CPACK_COMMAND and PELLMORE_DRIVER_PLUGIN_DIR below.
const QString Version = QStringLiteral(PELLMORE_VERSION);
// Also used as a regular expression in controlFields_data(), unescaped, which works as long as it
// holds nothing but letters and spaces.
const QString DevelopmentNote = QStringLiteral("This is a development build");

struct Ran
{
    // Stays -1 when the program could not be started, ran past the timeout or crashed, so a test
    // for 0 covers all of these, while a test for "not 0" cannot tell them from an ordinary
    // refusal.
    int exitCode = -1;
    QString output; // standard output and error together
};

// Runs a program to its end and blocks meanwhile, for five minutes at most by default. An empty
// workingDir leaves the child in the test's own current directory.
Ran run(const QString &program, const QStringList &arguments, const QString &workingDir = QString(),
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(), int timeoutMs = 300000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(workingDir);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Ran ran;
    // waitForFinished() is also false if the program never started. The exit code means something
    // only after a normal exit, hence the second condition.
    if (process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit)
        ran.exitCode = process.exitCode();
    // Read in every case, so that a run that timed out still reports what it had printed until
    // then. A child still running is killed when process goes out of scope.
    ran.output = QString::fromUtf8(process.readAll());
    return ran;
}

// The paths of `dpkg-deb -c`, without the leading ".".
QStringList contentsOf(const QString &deb)
{
    QStringList paths;
    const QStringList lines = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb})
                                  .output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The path is the last space-separated field of a line: from "-rwxr-xr-x root/root 5120
    // 2024-01-01 00:00 ./usr/bin/pellmore", section() takes "./usr/bin/pellmore" and mid(1) drops
    // the dot. This relies on paths without spaces. Directories are listed too and keep their
    // trailing slash, as in "/usr/".
    for (const QString &line : lines)
        paths << line.section(QLatin1Char(' '), -1).mid(1);
    return paths;
}

} // namespace

// Builds both Debian packages as `make package` does, into a folder of the
// test's own, and checks what they hold, what the Debian tools say of them and
// that the programs taken out of them run.
class TestDebPackage final : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    bool development = false; // the build trusts the development key
    // As in the archive names and the Version field: "1.2" would become "1.2~devkey" in a
    // development build. Set in initTestCase(), like the fields around it.
    QString packageVersion;
    QString pellmoreDeb;
    QString toolsDeb;
    QString root; // the pellmore package taken apart

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        development = TrustedKey::isDevelopmentKey();
        // Debian sorts a tilde before the end of a version, so "1.2~devkey" is older than "1.2"
        // and a regular package of the same version counts as an upgrade over it.
        packageVersion = development ? Version + QStringLiteral("~devkey") : Version;
        // Asked for: a build that trusts the development key is packaged only so.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Set whichever key the build trusts; developmentKeyRefused() covers the run without it.
        environment.insert(QStringLiteral("PELLMORE_DEV_KEY"), QStringLiteral("1"));
        // -B sends the packages to the temporary folder instead of the build tree, so archives
        // left from an earlier `make package` cannot satisfy the checks below.
        const Ran cpack = run(QStringLiteral(CPACK_COMMAND),
                              {QStringLiteral("--config"), TestDirs::binaryDir() + QStringLiteral("/CPackConfig.cmake"),
                               QStringLiteral("-B"), work.path()},
                              TestDirs::binaryDir(), environment);
        QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.output));
        pellmoreDeb = work.filePath(QStringLiteral("pellmore_%1_amd64.deb").arg(packageVersion));
        toolsDeb = work.filePath(QStringLiteral("pellmore-tools_%1_amd64.deb").arg(packageVersion));
        // CPack can end with 0 and yet have named its files differently. These checks pin down
        // version and architecture in the names, which the later tests rely on.
        QVERIFY2(QFile::exists(pellmoreDeb), qPrintable(cpack.output));
        QVERIFY2(QFile::exists(toolsDeb), qPrintable(cpack.output));
        root = work.filePath(QStringLiteral("root"));
        // -x only unpacks the files: nothing is installed, no maintainer script runs and no root
        // rights are needed. Only the pellmore package is unpacked; the tools package is examined
        // through its listing and control fields.
        const Ran extract = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), pellmoreDeb, root});
        QVERIFY2(extract.exitCode == 0, qPrintable(extract.output));
    }

    // Without PELLMORE_DEV_KEY=1, CPack refuses before it installs anything.
    void developmentKeyRefused()
    {
        if (!development)
            QSKIP("the build trusts another key than the development one");
        // A folder of its own, since work already holds the packages of initTestCase() and could
        // not show that this run made none.
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The variable may be set in the environment the tests were started from, so leaving it
        // unset here takes an explicit removal.
        environment.remove(QStringLiteral("PELLMORE_DEV_KEY"));
        const QString config = TestDirs::binaryDir() + QStringLiteral("/CPackConfig.cmake");
        const Ran cpack = run(QStringLiteral(CPACK_COMMAND),
                              {QStringLiteral("--config"), config, QStringLiteral("-B"), elsewhere.path()},
                              TestDirs::binaryDir(), environment);
        // A CPack that could not be started gives -1 and passes this line too; the message check
        // that follows tells a real refusal from such a failure.
        QVERIFY(cpack.exitCode != 0);
        QVERIFY2(cpack.output.contains(QLatin1String("trusts the development key"))
                     && cpack.output.contains(QLatin1String("PELLMORE_DEV_KEY=1")),
                 qPrintable(cpack.output));
        QVERIFY(QDir(elsewhere.path()).entryList({QStringLiteral("*.deb")}, QDir::Files).isEmpty());
        // _CPack_Packages is the staging tree into which CPack installs before it packs. Its
        // absence shows that the refusal came before that step, not merely before the archive was
        // written.
        QVERIFY(!QDir(elsewhere.path()).exists(QStringLiteral("_CPack_Packages")));
    }

    void contents_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("path");
        const QString pellmore = QStringLiteral("pellmore");
        const QString tools = QStringLiteral("pellmore-tools");
        QTest::newRow("window") << pellmore << "/usr/bin/pellmore";
        QTest::newRow("terminal") << pellmore << "/usr/bin/pellmore-batch";
        QTest::newRow("desktop entry") << pellmore << "/usr/share/applications/org.pellmore.Pellmore.desktop";
        QTest::newRow("metainfo") << pellmore << "/usr/share/metainfo/org.pellmore.Pellmore.metainfo.xml";
        // One arg() call fills both places of %1, so 16 gives
        // ".../hicolor/16x16/apps/pellmore.png". The row name is formatted as well, which takes
        // addRow() rather than newRow().
        for (int size : {16, 22, 24, 32, 48, 64, 128})
            QTest::addRow("icon %d", size)
                << pellmore << QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/pellmore.png").arg(size);
        QTest::newRow("pellmore(1)") << pellmore << "/usr/share/man/man1/pellmore.1.gz";
        QTest::newRow("pellmore-batch(1)") << pellmore << "/usr/share/man/man1/pellmore-batch.1.gz";
        QTest::newRow("completion") << pellmore << "/usr/share/bash-completion/completions/pellmore-batch";
        QTest::newRow("copyright") << pellmore << "/usr/share/doc/pellmore/copyright";
        QTest::newRow("changelog") << pellmore << "/usr/share/doc/pellmore/changelog.gz";
        for (const char *file : {"rollout.yml", "inventory.example.yml", "README.md", "tasks/site.yml",
                                 "filter_plugins/pellmore.py", "action_plugins/pellmore_batch.py"})
            QTest::addRow("playbook's %s", file)
                << pellmore << QStringLiteral("/usr/share/pellmore/ansible/%1").arg(QLatin1String(file));
        QTest::newRow("signing tool") << tools << "/usr/bin/pellmore-sign";
        QTest::newRow("simulator") << tools << "/usr/bin/pellmore-devsim";
        QTest::newRow("pellmore-sign(1)") << tools << "/usr/share/man/man1/pellmore-sign.1.gz";
        QTest::newRow("pellmore-devsim(1)") << tools << "/usr/share/man/man1/pellmore-devsim.1.gz";
        QTest::newRow("tools copyright") << tools << "/usr/share/doc/pellmore-tools/copyright";
    }
    void contents()
    {
        QFETCH(QString, package);
        QFETCH(QString, path);
        // Whole list entries are compared, not parts of them: "/usr/bin/pellmore" is not satisfied
        // by "/usr/bin/pellmore-batch". On failure the full listing is printed.
        const QStringList listed = contentsOf(package == QLatin1String("pellmore") ? pellmoreDeb : toolsDeb);
        QVERIFY2(listed.contains(path), qPrintable(listed.join(QLatin1Char('\n'))));
        // Each file in one package only.
        const QStringList other = contentsOf(package == QLatin1String("pellmore") ? toolsDeb : pellmoreDeb);
        QVERIFY(!other.contains(path));
    }

    // Everything lies below /usr, nothing of the tests, benchmarks or keys.
    void nothingElse()
    {
        for (const QString &deb : {pellmoreDeb, toolsDeb}) {
            for (const QString &path : contentsOf(deb)) {
                QVERIFY2(path.startsWith(QLatin1String("/usr/")), qPrintable(path));
                // These are case-sensitive substring tests over the whole path, so a harmless name
                // fails too if it contains one of the words: "latest" contains "test", "keyboard"
                // contains "key".
                QVERIFY2(!path.contains(QLatin1String("test")) && !path.contains(QLatin1String("bench"))
                             && !path.contains(QLatin1String("key")),
                         qPrintable(path));
            }
        }
    }

    void controlFields_data()
    {
        QTest::addColumn<bool>("tools");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected"); // a regular expression over the field's value
        QTest::newRow("name") << false << "Package" << "^pellmore$";
        // Qt Test calls the data functions after initTestCase(), so packageVersion is already set
        // here. escape() makes the dots literal: "1.2" becomes "^1\.2$", which does not match
        // "1x2".
        const QString version = QStringLiteral("^%1$").arg(QRegularExpression::escape(packageVersion));
        QTest::newRow("version") << false << "Version" << version;
        QTest::newRow("tools version") << true << "Version" << version;
        // The description of a development build says what it trusts; another's does not.
        const QString note
            = development ? DevelopmentNote : QStringLiteral("^(?![\\s\\S]*%1)").arg(DevelopmentNote);
        QTest::newRow("development note") << false << "Description" << note;
        QTest::newRow("tools development note") << true << "Description" << note;
        QTest::newRow("architecture") << false << "Architecture" << "^amd64$";
        // Found from the binaries, plus what the program runs.
        QTest::newRow("runs ping") << false << "Depends" << "(^|, )iputils-ping(,|$)";
        QTest::newRow("Qt widgets") << false << "Depends" << "(^|, )libqt5widgets5 \\(";
        QTest::newRow("Crypto++") << false << "Depends" << "(^|, )libcrypto\\+\\+";
        QTest::newRow("libxlsxwriter") << false << "Depends" << "(^|, )libxlsxwriter";
        QTest::newRow("the playbook's Ansible") << false << "Suggests" << "(^|, )ansible-core(,|$)";
        QTest::newRow("tools name") << true << "Package" << "^pellmore-tools$";
        QTest::newRow("tools Qt core") << true << "Depends" << "(^|, )libqt5core5a \\(";
    }
    void controlFields()
    {
        QFETCH(bool, tools);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        // Asked for a single field, dpkg-deb prints its value without the field's name, so the
        // patterns can be anchored with ^ and $.
        const Ran ran = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), tools ? toolsDeb : pellmoreDeb, field});
        QCOMPARE(ran.exitCode, 0);
        const QString value = ran.output.trimmed();
        QVERIFY2(QRegularExpression(expected).match(value).hasMatch(), qPrintable(value));
    }

    // desktop-file-validate and appstreamcli are silent about a clean file;
    // lintian fails on any error (warnings are listed in the output).
    void debianToolsAccept_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments"); // ROOT and DEBS are replaced
        QTest::newRow("desktop-file-validate")
            << "desktop-file-validate" << QStringList {QStringLiteral("ROOT/usr/share/applications/org.pellmore.Pellmore.desktop")};
        QTest::newRow("appstreamcli") << "appstreamcli"
                                      << QStringList {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                                      QStringLiteral("ROOT/usr/share/metainfo/org.pellmore.Pellmore.metainfo.xml")};
        QTest::newRow("lintian") << "lintian"
                                 << QStringList {QStringLiteral("--fail-on"), QStringLiteral("error"),
                                                 QStringLiteral("DEBS")};
    }
    void debianToolsAccept()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QStringList expanded;
        for (const QString &argument : arguments) {
            // DEBS must be the whole argument, because it becomes two arguments, one for each
            // package. ROOT is replaced inside an argument, on a copy, since replace() changes the
            // string it is called on.
            if (argument == QLatin1String("DEBS"))
                expanded << pellmoreDeb << toolsDeb;
            else
                expanded << QString(argument).replace(QLatin1String("ROOT"), root);
        }
        const Ran ran = run(program, expanded);
        // A tool that is not installed fails here as well, with exit code -1 and an empty message.
        QVERIFY2(ran.exitCode == 0, qPrintable(ran.output));
        // Exit status 0 is not enough for this tool, which can print warnings or hints about a
        // file it accepts; any output fails the row.
        if (program == QLatin1String("desktop-file-validate"))
            QVERIFY2(ran.output.isEmpty(), qPrintable(ran.output));
        if (program == QLatin1String("lintian"))
            QVERIFY2(!ran.output.contains(QLatin1String("E: ")), qPrintable(ran.output));
        // Reached only when the row has passed. It keeps remarks that do not fail the test, such
        // as lintian's warnings, visible in the test log.
        if (!ran.output.trimmed().isEmpty())
            qInfo().noquote() << program << "says:" << ran.output.trimmed();
    }

    void extractedBatchRuns()
    {
        const Ran ran = run(root + QStringLiteral("/usr/bin/pellmore-batch"), {QStringLiteral("--version")});
        QCOMPARE(ran.exitCode, 0);
        // The output is compared whole and includes standard error, so a single warning from the
        // loader or from Qt fails the test. The expected text comes from the test's own
        // TrustedKey.
        QCOMPARE(ran.output, TrustedKey::versionText(QStringLiteral("pellmore-batch")));
    }

    // The rollout playbook where the package puts it, with the package's
    // pellmore-batch, as "Several sites" of the README runs it: a check of a
    // site of two "IP-PDU/MPDU" targets on this machine (pinged, nothing
    // sent), its report in the current folder's pellmore-results/.
    void extractedPlaybookChecksASite()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString package = folder.filePath(QStringLiteral("mpdu-2.4.bin"));
        QFile firmware(package);
        QVERIFY(firmware.open(QIODevice::WriteOnly));
        QVERIFY(firmware.write(QByteArray(2048, 'x')) == 2048);
        firmware.close();
        // One host stands for one site, and its two loopback addresses are the targets. These
        // numbers return in the report checked at the end: 1 of 1 sites, 2 of 2 targets.
        const QJsonObject site {{QStringLiteral("pellmore_range"),
                                 QJsonArray {QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.6")}}};
        // Variables for all hosts. The local connection makes Ansible work on this machine without
        // SSH, and pellmore_batch points to the unpacked program, so an installed one is not
        // picked up instead.
        const QJsonObject variables {
            {QStringLiteral("ansible_connection"), QStringLiteral("local")},
            {QStringLiteral("ansible_python_interpreter"), QStringLiteral("/usr/bin/python3")},
            {QStringLiteral("pellmore_batch"), QString(root + QStringLiteral("/usr/bin/pellmore-batch"))},
            {QStringLiteral("pellmore_type"), QStringLiteral("ip-pdu")},
            {QStringLiteral("pellmore_package"), package}};
        QJsonObject hosts;
        hosts.insert(QStringLiteral("north"), site);
        QJsonObject group;
        group.insert(QStringLiteral("hosts"), hosts);
        QJsonObject children;
        children.insert(QStringLiteral("pellmore_sites"), group);
        QJsonObject all;
        all.insert(QStringLiteral("vars"), variables);
        all.insert(QStringLiteral("children"), children);
        QJsonObject inventory;
        inventory.insert(QStringLiteral("all"), all);
        // Written as JSON under a .yml name, which works because Ansible's YAML parser reads JSON
        // as well. The nesting is all, children, pellmore_sites, hosts, north. Closing the file
        // flushes it before Ansible starts.
        QFile sites(folder.filePath(QStringLiteral("sites.yml")));
        QVERIFY(sites.open(QIODevice::WriteOnly));
        sites.write(QJsonDocument(inventory).toJson());
        sites.close();
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("home")));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Home, Ansible's temporary folders and the data folder all lie inside the test's folder,
        // so the run neither reads the user's own Ansible settings from the home folder nor leaves
        // anything there.
        env.insert(QStringLiteral("HOME"), folder.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("ANSIBLE_LOCAL_TEMP"), folder.filePath(QStringLiteral("home/local-tmp")));
        env.insert(QStringLiteral("ANSIBLE_REMOTE_TEMP"), folder.filePath(QStringLiteral("home/remote-tmp")));
        env.insert(QStringLiteral("ANSIBLE_NOCOLOR"), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("home/data")));
        // Variables given with -e outrank those of the inventory and the playbook. The working
        // directory matters: the report is looked for below folder. The limit is four minutes
        // rather than run()'s usual five.
        const Ran ran = run(QStringLiteral("ansible-playbook"),
                            {QStringLiteral("-i"), sites.fileName(),
                             root + QStringLiteral("/usr/share/pellmore/ansible/rollout.yml"), QStringLiteral("-e"),
                             QStringLiteral("pellmore_check=true")},
                            folder.path(), env, 240000);
        QVERIFY2(ran.exitCode == 0, qPrintable(ran.output));
        QFile report(folder.filePath(QStringLiteral("pellmore-results/check.txt")));
        QVERIFY2(report.open(QIODevice::ReadOnly), qPrintable(ran.output));
        const QString text = QString::fromUtf8(report.readAll());
        // Only the beginning is fixed; what follows the exit status of north may vary.
        QVERIFY2(text.startsWith(QLatin1String("Check complete: 1 of 1 sites fully reachable, 2 of 2 targets "
                                               "reachable\nnorth: reachable, exit status 0")),
                 qPrintable(text));
    }

    // The window from the package, started in a folder without images/, is
    // shown with its built-in icon, then closed.
    void extractedWindowShowsAndCloses()
    {
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString log = elsewhere.filePath(QStringLiteral("driver.log"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform needs no display. Qt loads the generic plugin named below into
        // the packaged program as it starts, finding it through QT_PLUGIN_PATH, so the window is
        // driven from inside its own process.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(PELLMORE_DRIVER_PLUGIN_DIR));
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("pellmorewindowdriver"));
        env.insert(QStringLiteral("PELLMORE_DRIVER_LOG"), log);
        env.insert(QStringLiteral("PELLMORE_DRIVER_MODE"), QStringLiteral("close"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), elsewhere.filePath(QStringLiteral("data")));
        // A window that does not close runs into the one-minute limit and gives -1, which fails
        // the next check.
        const Ran ran = run(root + QStringLiteral("/usr/bin/pellmore"), {}, elsewhere.path(), env, 60000);
        QVERIFY2(ran.exitCode == 0, qPrintable(ran.output));

        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject shown;
        // The log is read as one JSON object per line. A line that does not parse, such as the
        // empty piece after the last line break, gives an empty object and is passed over. If
        // several "shown" events occur, the last one counts.
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("shown"))
                shown = event;
        }
        QVERIFY2(!shown.isEmpty(), qPrintable(ran.output));
        QVERIFY(shown.value(QStringLiteral("visible")).toBool());
        const QString title = shown.value(QStringLiteral("title")).toString();
        QVERIFY2(title.startsWith(QLatin1String("PDU Pellmore")), qPrintable(title));
        // Compares two truth values, so it checks both directions: a development build must carry
        // the suffix, and any other build must not.
        QCOMPARE(title.endsWith(QLatin1String(" (development key)")), development);
        // The array must be equal as a whole, so a further icon size fails as much as a missing
        // one.
        QCOMPARE(shown.value(QStringLiteral("iconSizes")).toArray(), QJsonArray {QStringLiteral("128x128")});
    }
};

// The test itself needs only a QCoreApplication: the one window it deals with belongs to a child
// process, so no display is required here.
QTEST_GUILESS_MAIN(TestDebPackage)
#include "test_debpackage.moc"
