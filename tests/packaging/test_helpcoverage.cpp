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

QString programPath(const QString &name)
{
    return name == QLatin1String("pellmore-batch") ? TestDirs::binaryDir() + QStringLiteral("/pellmore-batch")
                                                   : TestDirs::tool(name);
}

} // namespace

// An option added to a program without its manual page, or that the
// completion does not offer, fails here.
class TestHelpCoverage final : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch; // the credentials file the completion reads

private slots:
    void manualPageHasEveryOption_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("page");
        QTest::addColumn<int>("least"); // options the help names at the least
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
