/*
 * Starts the pellmore program as a child process and checks its exit code, standard output and
 * standard error. Each start takes its environment from quietEnvironment(), in some tests with
 * further variables, and goes through runProgram(), which waits for the end and returns an Ended.
 * The log test has Qt load a driver plugin on the offscreen platform, so it needs no display.
 * initTestCase() runs first, and if the program is not executable QtTest skips the other tests.
 */
#include "testdirs.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Milliseconds. runProgram() can apply it twice, to the normal end and to the end after a kill, so
// a stuck program can hold one start for up to 120 s.
constexpr int ProgramEndMs = 60000;

QString program()
{
    return TestDirs::binaryDir() + QStringLiteral("/pellmore");
}

// The environment of an operator's start, without anything that asks for log lines.
QProcessEnvironment quietEnvironment()
{
    // A copy of this process's environment: settings such as the library path still reach the
    // child, and the changes below do not touch the test itself.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A value inherited from the shell could bring out log lines or load a plugin that the case
    // did not ask for, and the "default" row below expects neither.
    for (const char *name : {"PELLMORE_LOG", "QT_LOGGING_RULES", "QT_LOGGING_CONF", "QT_QPA_GENERIC_PLUGINS"})
        environment.remove(QLatin1String(name));
    return environment;
}

struct Ended
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks until the program has ended. waitForFinished() collects both output channels meanwhile,
// so a full pipe cannot block the program and the whole text can be read afterwards.
Ended runProgram(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program(), arguments);
    Ended ended;
    ended.finished = process.waitForFinished(ProgramEndMs);
    if (!ended.finished) {
        // kill() does not wait, so the second wait lets the process end before its exit status is
        // read.
        process.kill();
        process.waitForFinished(ProgramEndMs);
    }
    // exitCode() has no meaning after a crash or a kill; -1 keeps such an end from passing as 0.
    ended.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ended.out = process.readAllStandardOutput();
    ended.err = process.readAllStandardError();
    return ended;
}

} // namespace

// The window program as started from a prompt: what it prints and whether it
// writes into the console that started it.
class TestWindowStart final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFileInfo(program()).isExecutable(), qPrintable(program())); }

    // Answered without a window: a platform that cannot exist would end a
    // program that tried to open one.
    void answersWithoutAWindow_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("firstLine");
        QTest::newRow("help") << "--help"
                              << "Usage: pellmore [QT-OPTIONS]";
        // PELLMORE_VERSION must be a string literal, because it is joined to the text before it at
        // compile time.
        QTest::newRow("version") << "--version"
                                 << "pellmore " PELLMORE_VERSION;
    }
    void answersWithoutAWindow()
    {
        QFETCH(QString, option);
        QFETCH(QString, firstLine);
        QProcessEnvironment environment = quietEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        // With no display named either, neither X11 nor Wayland could serve a window if the
        // platform name were ignored.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        const Ended ended = runProgram({option}, environment);
        QVERIFY(ended.finished);
        QCOMPARE(ended.exitCode, 0);
        QVERIFY2(ended.err.isEmpty(), ended.err.constData());
        const QString out = QString::fromUtf8(ended.out);
        QVERIFY2(out.startsWith(firstLine), qPrintable(out));
        // The last line must be complete, so that the prompt starts on a line of its own.
        QVERIFY(out.endsWith(QLatin1Char('\n')));
    }

    void helpNamesTheOptionsAndTheLogSwitch()
    {
        const Ended ended = runProgram({QStringLiteral("--help")}, quietEnvironment());
        QCOMPARE(ended.exitCode, 0);
        for (const char *word : {"--help", "--version", "PELLMORE_LOG=1", "QT_LOGGING_RULES"})
            QVERIFY2(ended.out.contains(word), word);
    }

    // The start below logs a warning (the inputs to restore cannot be read);
    // it reaches standard error only when asked for.
    void logLinesOnlyWhenAsked_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("logged");
        // An empty variable name adds nothing to the quiet environment.
        QTest::newRow("default") << QString() << QString() << false;
        // The variable is set here, so its value decides and not its presence.
        QTest::newRow("PELLMORE_LOG=0") << "PELLMORE_LOG"
                                        << "0" << false;
        QTest::newRow("PELLMORE_LOG=1") << "PELLMORE_LOG"
                                        << "1" << true;
        // The rule names debug lines only, yet the warning is expected: Qt's own variable counts
        // as asking, without PELLMORE_LOG.
        QTest::newRow("QT_LOGGING_RULES") << "QT_LOGGING_RULES"
                                          << "pellmore.*.debug=true" << true;
    }
    void logLinesOnlyWhenAsked()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(bool, logged);
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QProcessEnvironment environment = quietEnvironment();
        // The driver closes the window as soon as it is shown.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // This path lets Qt find the driver; the generic plugins variable has it loaded at the
        // start.
        environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(PELLMORE_DRIVER_PLUGIN_DIR));
        environment.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("pellmorewindowdriver"));
        environment.insert(QStringLiteral("PELLMORE_DRIVER_LOG"),
                           work.filePath(QStringLiteral("driver.log")));
        environment.insert(QStringLiteral("PELLMORE_DRIVER_MODE"), QStringLiteral("close"));
        if (!variable.isEmpty())
            environment.insert(variable, value);
        const QString missing = work.filePath(QStringLiteral("no-such-inputs.json"));

        const Ended ended = runProgram({QStringLiteral("--restore-inputs"), missing}, environment);
        QVERIFY(ended.finished);
        QCOMPARE(ended.exitCode, 0);
        // The path is new and is passed on only in PELLMORE_DRIVER_LOG, so the file is the sign
        // that the driver ran and the start got as far as a window.
        QVERIFY(QFileInfo::exists(work.filePath(QStringLiteral("driver.log"))));
        QVERIFY(ended.out.isEmpty());
        if (logged)
            QVERIFY2(ended.err.contains("inputs were not read"), ended.err.constData());
        else
            QVERIFY2(ended.err.isEmpty(), ended.err.constData());
    }
};

// The test itself shows no window, so QCoreApplication is enough. The moc file is included because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestWindowStart)
#include "test_windowstart.moc"
