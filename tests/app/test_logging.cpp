/*
 * Checks which logging categories have debug and info enabled, by default and under rules from the
 * environment. The program plays two parts: started normally it runs the tests, and each test row
 * starts the same program again with ReportMode set, so that it only prints its category states.
 * The parent compares that output with the expected text.
 */
#include "core/logging/logging.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

namespace {

// Run as a child: prints, for every category, whether debug and info are on.
constexpr char ReportMode[] = "PELLMORE_TEST_REPORT_CATEGORIES";

// Gives one line per category, such as "pellmore.tcp debug info", with a dash in place of a level
// that is off.
QByteArray categoryStates()
{
    QByteArray states;
    for (const QLoggingCategory *category :
         {&lcApp(), &lcTargets(), &lcWorker(), &lcPackage(), &lcTcp(), &lcTftp(), &lcSnmp(), &lcExport()}) {
        states += QByteArray(category->categoryName()) + ' ' + (category->isDebugEnabled() ? "debug" : "-")
                  + ' ' + (category->isInfoEnabled() ? "info" : "-") + '\n';
    }
    return states;
}

} // namespace

class TestLogging final : public QObject
{
    Q_OBJECT

private slots:
    void defaultsAndRules_data()
    {
        QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES; null: unset
        QTest::addColumn<QByteArray>("expected");

        // The order must match the list in categoryStates(), because the outputs are compared as a
        // whole.
        const QByteArray names[] = {"app", "targets", "worker", "package", "tcp", "tftp", "snmp", "export"};
        QByteArray off;
        QByteArray on;
        QByteArray tcpOnly;
        for (const QByteArray &name : names) {
            off += "pellmore." + name + " - info\n";
            on += "pellmore." + name + " debug info\n";
            tcpOnly += "pellmore." + name + (name == "tcp" ? " debug info\n" : " - info\n");
        }
        QTest::newRow("shipped: info, no debug") << QString() << off;
        QTest::newRow("all debug by rule") << QStringLiteral("pellmore.*.debug=true") << on;
        QTest::newRow("one category by rule") << QStringLiteral("pellmore.tcp.debug=true") << tcpOnly;
    }

    // In a child process of its own, so that the rules are read at start-up
    // as in the shipped program, and no configuration of this machine counts.
    void defaultsAndRules()
    {
        QFETCH(QString, rules);
        QFETCH(QByteArray, expected);
        // An empty folder stands in for the user's configuration folder, so no logging rules file
        // is found there.
        QTemporaryDir config;
        QVERIFY(config.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removed first, because the child would otherwise inherit the rules of the shell that
        // runs the tests; a null rules column leaves the variable unset.
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        environment.remove(QStringLiteral("QT_LOGGING_CONF"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        environment.insert(QString::fromLatin1(ReportMode), QStringLiteral("1"));
        if (!rules.isNull())
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);

        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        // An exact match, so the child must write nothing else to standard output.
        QCOMPARE(child.readAllStandardOutput(), expected);
    }
};

int main(int argc, char *argv[])
{
    // Needed by both parts: the parent asks it for the program's path, and Qt sets up the logging
    // rules as it is created.
    QCoreApplication app(argc, argv);
    // Checked before any test runs; otherwise each child would run the tests itself and start
    // further children.
    if (qEnvironmentVariableIsSet(ReportMode)) {
        const QByteArray states = categoryStates();
        std::fwrite(states.constData(), 1, size_t(states.size()), stdout);
        return 0;
    }
    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_logging.moc"
