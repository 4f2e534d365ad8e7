#include "gui/runinputs.h"
#include "testdirs.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Every option a help text names: "-q", "--at-once", ..., never the hyphen of
// a word such as "upgrade-safely".
QSet<QString> optionsIn(const QString &text)
{
    static const QRegularExpression option(QStringLiteral("(?:^|[\\s,(\\[|])(--?[A-Za-z][A-Za-z0-9-]*)"));
    QSet<QString> options;
    QRegularExpressionMatchIterator it = option.globalMatch(text);
    while (it.hasNext())
        options.insert(it.next().captured(1));
    return options;
}

QString helpOf(const QString &program, const QStringList &arguments = {QStringLiteral("--help")})
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The text of a manual page as a reader sees it: "\-" is "-", fonts are no text.
QString manualText(const QString &page)
{
    QFile file(TestDirs::sourceDir() + QStringLiteral("/packaging/man/") + page);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QString text = QString::fromUtf8(file.readAll());
    text.replace(QLatin1String("\\-"), QLatin1String("-"));
    text.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
    return text;
}

// The words a font-alternating macro line (.BR, .IR, ...) sets without a
// space between them: groff joins such a macro's arguments, so that
// ".BR \-\-x ): when the" reads "--x):whenthe" on the page, without a warning.
QStringList joinedWords(const QString &page)
{
    static const QRegularExpression macro(QStringLiteral("^\\.(?:BR|RB|IR|RI|BI|IB)[ \\t]+(.*)$"),
                                          QRegularExpression::MultilineOption);
    static const QRegularExpression argument(QStringLiteral("\"((?:[^\"]|\"\")*)\"|(\\S+)"));
    // Zero-width escapes and font changes are no text; any other escape is
    // one character that is no letter.
    static const QRegularExpression invisible(QStringLiteral("\\\\[&c]|\\\\f(?:\\[[^]]*\\]|\\(..|.)"));
    static const QRegularExpression escape(QStringLiteral("\\\\(?:\\(..|\\[[^]]*\\]|\\*(?:\\(..|.)|.)"));
    static const QRegularExpression wordEnd(QStringLiteral("\\w$"));
    static const QRegularExpression wordStart(QStringLiteral("^\\w"));
    QStringList joined;
    QRegularExpressionMatchIterator lines = macro.globalMatch(page);
    while (lines.hasNext()) {
        const QRegularExpressionMatch line = lines.next();
        QStringList shown;
        QRegularExpressionMatchIterator it = argument.globalMatch(line.captured(1));
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            QString text = match.captured(1).isNull() ? match.captured(2) : match.captured(1);
            shown << text.remove(invisible).replace(escape, QStringLiteral("#"));
        }
        for (int i = 1; i < shown.size(); ++i) {
            if (wordEnd.match(shown.at(i - 1)).hasMatch() && wordStart.match(shown.at(i)).hasMatch()) {
                joined << line.captured(0);
                break;
            }
        }
    }
    return joined;
}

// What is wrong with a manual page as man renders it, 80 columns wide: every
// warning of groff's, and words run together.
QStringList pageFaults(const QString &path)
{
    QProcess man;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    man.setProcessEnvironment(environment);
    man.start(QStringLiteral("man"), {QStringLiteral("--warnings=w"), QStringLiteral("-l"), path});
    if (!man.waitForFinished(30000))
        return {QStringLiteral("man did not end: ") + man.errorString()};
    QStringList faults = QString::fromUtf8(man.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (man.exitStatus() != QProcess::NormalExit || man.exitCode() != 0)
        faults << QStringLiteral("man ended with status %1").arg(man.exitCode());
    if (man.readAllStandardOutput().isEmpty())
        faults << QStringLiteral("man rendered nothing");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return faults << file.errorString();
    for (const QString &line : joinedWords(QString::fromUtf8(file.readAll())))
        faults << QStringLiteral("words run together: ") + line;
    return faults;
}

QString programPath(const QString &name)
{
    // The two front ends are built at the top of the build tree, the tools below it.
    if (name == QLatin1String("pellmore-batch") || name == QLatin1String("pellmore"))
        return TestDirs::binaryDir() + QLatin1Char('/') + name;
    return TestDirs::tool(name);
}

} // namespace

// An option added to a program without its manual page, or that the
// completion does not offer, fails here.
class TestHelpCoverage final : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch; // the credentials file the completion reads, made-up pages

private slots:
    void manualPageHasEveryOption_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("page");
        QTest::addColumn<int>("least"); // options the help names at the least
        QTest::newRow("pellmore") << "pellmore"
                                  << "pellmore.1" << 5;
        QTest::newRow("pellmore-batch") << "pellmore-batch"
                                        << "pellmore-batch.1" << 20;
        QTest::newRow("pellmore-sign") << "pellmore-sign"
                                       << "pellmore-sign.1" << 6;
        QTest::newRow("pellmore-devsim") << "pellmore-devsim"
                                         << "pellmore-devsim.1" << 10;
    }
    void manualPageHasEveryOption()
    {
        QFETCH(QString, program);
        QFETCH(QString, page);
        QFETCH(int, least);
        const QSet<QString> options = optionsIn(helpOf(programPath(program)));
        QVERIFY2(options.size() >= least, qPrintable(QStringList(options.values()).join(QLatin1Char(' '))));
        const QString manual = manualText(page);
        QVERIFY(!manual.isEmpty());
        const QSet<QString> documented = optionsIn(manual);
        for (const QString &option : options)
            QVERIFY2(documented.contains(option), qPrintable(option + QStringLiteral(" is not in ") + page));
    }

    // The window's own option, which a restart gives it.
    void windowPageHasItsOption()
    {
        QVERIFY(
            optionsIn(manualText(QStringLiteral("pellmore.1"))).contains(QLatin1String(RunInputs::Option)));
    }

    void manualPagesHaveTheirSections_data()
    {
        QTest::addColumn<QString>("page");
        for (const char *page : {"pellmore.1", "pellmore-batch.1"})
            QTest::newRow(page) << page;
    }
    void manualPagesHaveTheirSections()
    {
        QFETCH(QString, page);
        const QString manual = manualText(page);
        for (const char *section : {".SH OPTIONS", ".SH EXIT STATUS", ".SH THE JOURNAL", ".SH EXAMPLES"})
            QVERIFY2(manual.contains(QLatin1String(section)), section);
    }

    // A page that groff warns about, or whose words run together, fails;
    // the two made-up pages show that the check sees either fault.
    void manualPagesRenderCleanly_data()
    {
        QVERIFY(scratch.isValid());
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("faults"); // a part of each fault found, in order
        for (const char *page : {"pellmore.1", "pellmore-batch.1", "pellmore-sign.1", "pellmore-devsim.1"})
            QTest::newRow(page) << TestDirs::sourceDir() + QStringLiteral("/packaging/man/") + page
                                << QStringList();
        const QByteArray head = ".TH SAMPLE 1\n.SH NAME\nsample \\- a page with a fault\n.SH DESCRIPTION\n";
        const QString unknownMacro = scratch.filePath(QStringLiteral("unknown-macro.1"));
        QFile macroPage(unknownMacro);
        QVERIFY(macroPage.open(QIODevice::WriteOnly));
        macroPage.write(head + ".XY no such macro\n");
        macroPage.close();
        QTest::newRow("a made-up page with an unknown macro")
            << unknownMacro << QStringList {QStringLiteral("macro 'XY' not defined")};
        const QString runTogether = scratch.filePath(QStringLiteral("run-together.1"));
        QFile joinedPage(runTogether);
        QVERIFY(joinedPage.open(QIODevice::WriteOnly));
        joinedPage.write(head
                         + "With\n.BR \\-\\-a , \\-\\-b \\(dq and \\(dq.\n"
                           "Output (but with\n.BR \\-\\-x ): when the reader goes\n");
        joinedPage.close();
        QTest::newRow("a made-up page whose words run together")
            << runTogether << QStringList {QStringLiteral("words run together: .BR \\-\\-x ): when the")};
    }
    void manualPagesRenderCleanly()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, faults);
        const QStringList found = pageFaults(path);
        QVERIFY2(found.size() == faults.size(), qPrintable(found.join(QLatin1Char('\n'))));
        for (int i = 0; i < faults.size(); ++i)
            QVERIFY2(found.at(i).contains(faults.at(i)), qPrintable(found.join(QLatin1Char('\n'))));
    }

    // What bash offers after "pellmore-batch --": every option of --help; after
    // "--type": the two device types; after "--version-oid": the two common
    // OIDs; after "--snmp": the profiles of the --credentials file, if any.
    void completionOffersEveryOption_data()
    {
        QVERIFY(scratch.isValid());
        const QString credentials = scratch.filePath(QStringLiteral("logins"));
        QFile file(credentials);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("admin:s3cret\n[snmp racks]\nversion = 3\n[snmp legacy]\nversion = 2c\ncommunity = c\n");
        file.close();

        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QStringList>("offered"); // empty: every option of --help
        QTest::newRow("options") << QStringList {QStringLiteral("--")} << QStringList();
        QTest::newRow("options after others")
            << QStringList {QStringLiteral("--ip"), QStringLiteral("10.0.0.1"), QStringLiteral("--")}
            << QStringList();
        QTest::newRow("device types")
            << QStringList {QStringLiteral("--type"), QString()}
            << QStringList {QStringLiteral("ip-pdu"), QStringLiteral("upgrade-safely")};
        QTest::newRow("a number") << QStringList {QStringLiteral("--at-once"), QString()} << QStringList {};
        QTest::newRow("a time") << QStringList {QStringLiteral("--retry-delay"), QString()} << QStringList {};
        QTest::newRow("version OIDs") << QStringList {QStringLiteral("--version-oid"), QString()}
                                      << QStringList {QStringLiteral("1.3.6.1.2.1.1.1.0"),
                                                      QStringLiteral("1.3.6.1.2.1.47.1.1.1.1.10.1")};
        QTest::newRow("SNMP profiles")
            << QStringList {QStringLiteral("--credentials"), credentials, QStringLiteral("--snmp"), QString()}
            << QStringList {QStringLiteral("legacy"), QStringLiteral("racks")};
        QTest::newRow("no SNMP profiles without credentials")
            << QStringList {QStringLiteral("--snmp"), QString()} << QStringList {};
    }
    void completionOffersEveryOption()
    {
        QFETCH(QStringList, words);
        QFETCH(QStringList, offered);
        const QString program = programPath(QStringLiteral("pellmore-batch"));
        if (offered.isEmpty() && words.last() == QLatin1String("--")) {
            for (const QString &option : optionsIn(helpOf(program)))
                if (option.startsWith(QLatin1String("--")))
                    offered << option;
        }
        offered.sort();
        QStringList quoted;
        for (const QString &word : QStringList {program} + words)
            quoted << QLatin1Char('\'') + word + QLatin1Char('\'');
        const QString script
            = QStringLiteral("source \"$1\"; COMP_WORDS=(%1); COMP_CWORD=%2; _pellmore_batch; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort")
                  .arg(quoted.join(QLatin1Char(' ')))
                  .arg(words.size());
        QProcess bash;
        bash.start(QStringLiteral("bash"),
                   {QStringLiteral("-c"), script, QStringLiteral("bash"),
                    TestDirs::sourceDir() + QStringLiteral("/packaging/pellmore-batch.bash")});
        QVERIFY(bash.waitForFinished(30000));
        QCOMPARE(bash.exitCode(), 0);
        const QStringList got
            = QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(got, offered);
    }
};

QTEST_MAIN(TestHelpCoverage)
#include "test_helpcoverage.moc"
