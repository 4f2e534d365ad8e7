#include "testdirs.h"
#include "trustedkey.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString Version = QStringLiteral(PELLMORE_VERSION);

struct Ran
{
    int exitCode = -1;
    QString output; // standard output and error together
};

Ran run(const QString &program, const QStringList &arguments, const QString &devKeySwitch = QString())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Neither the switch nor the make that may run the tests reach in from outside.
    for (const char *name : {"PELLMORE_DEV_KEY", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"})
        environment.remove(QLatin1String(name));
    if (!devKeySwitch.isNull())
        environment.insert(QStringLiteral("PELLMORE_DEV_KEY"), devKeySwitch);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Ran ran;
    if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
        ran.exitCode = process.exitCode();
    ran.output = QString::fromUtf8(process.readAll());
    return ran;
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The value of set(NAME "VALUE") in a CPack configuration.
QString cpackValue(const QString &config, const QString &name)
{
    const QRegularExpression set(QStringLiteral("^set\\(%1 \"([^\"]*)\"\\)$").arg(name),
                                 QRegularExpression::MultilineOption);
    return set.match(readText(config)).captured(1);
}

} // namespace

// What `make package` does with the key a build trusts, from the configure
// on, in build folders of the test's own that are configured but not built:
// the development key, by its content wherever it lies, is refused unless
// PELLMORE_DEV_KEY=1 asks for it, and its packages are then marked; one's own
// key is taken as it is.
class TestPackageKey final : public QObject
{
    Q_OBJECT

    QTemporaryDir work;

    QString path(const QString &name) const { return work.filePath(name); }

    // The development key's Base64 in lines of 76 characters: another file,
    // the same key.
    bool writeRewrappedDevKey(const QString &target)
    {
        QString pem = readText(TestDirs::sourceDir() + QStringLiteral("/keys/dev-signing-key.pub.pem"));
        pem.remove(QStringLiteral("-----BEGIN PUBLIC KEY-----"))
            .remove(QStringLiteral("-----END PUBLIC KEY-----"));
        pem.remove(QRegularExpression(QStringLiteral("\\s")));
        QByteArray text = "-----BEGIN PUBLIC KEY-----\n";
        for (int offset = 0; offset < pem.size(); offset += 76)
            text += pem.mid(offset, 76).toLatin1() + '\n';
        text += "-----END PUBLIC KEY-----\n";
        QFile file(target);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    }

    Ran guard(const QString &build, const QString &devKeySwitch)
    {
        return run(QStringLiteral(CMAKE_COMMAND),
                   {QStringLiteral("-DCPACK_CONFIG=") + build + QStringLiteral("/CPackConfig.cmake"),
                    QStringLiteral("-P"),
                    TestDirs::sourceDir() + QStringLiteral("/packaging/devkeycheck.cmake")},
                   devKeySwitch);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        QVERIFY(writeRewrappedDevKey(path(QStringLiteral("copy.pub.pem"))));
        const Ran made = run(TestDirs::tool(QStringLiteral("pellmore-sign")),
                             {QStringLiteral("--new-key"), path(QStringLiteral("own.pem")),
                              QStringLiteral("--public"), path(QStringLiteral("own.pub.pem"))});
        QVERIFY2(made.exitCode == 0, qPrintable(made.output));
    }

    void keys_data()
    {
        QTest::addColumn<QString>("key"); // empty: the default; else a file in the test's folder
        QTest::addColumn<bool>("development");
        QTest::addColumn<QString>("folder"); // the build folder in the test's folder
        QTest::newRow("default, the development key") << QString() << true << "build-default";
        QTest::newRow("a copy of the development key") << "copy.pub.pem" << true << "build-copy";
        QTest::newRow("own key") << "own.pub.pem" << false << "build-own";
    }
    void keys()
    {
        QFETCH(QString, key);
        QFETCH(bool, development);
        QFETCH(QString, folder);
        const QString build = path(folder);
        QStringList configure {QStringLiteral("-S"), TestDirs::sourceDir(), QStringLiteral("-B"), build};
        if (!key.isEmpty())
            configure << QStringLiteral("-DPELLMORE_SIGNING_PUBKEY=") + path(key);
        // Configuring is never refused: builds for development and tests take the development key.
        const Ran configured = run(QStringLiteral(CMAKE_COMMAND), configure);
        QVERIFY2(configured.exitCode == 0, qPrintable(configured.output));
        const QString pem = key.isEmpty()
                                ? TestDirs::sourceDir() + QStringLiteral("/keys/dev-signing-key.pub.pem")
                                : path(key);
        const QString fingerprint = TrustedKey::opensslFingerprint(pem);
        QCOMPARE(fingerprint.size(), 64);
        QVERIFY2(configured.output.contains(fingerprint), qPrintable(configured.output));

        // What the programs are built with, and what the packages are called.
        const QString header = readText(build + QStringLiteral("/generated/signingconfig.h"));
        QVERIFY2(header.contains(development ? QLatin1String("developmentKey = true;")
                                             : QLatin1String("developmentKey = false;")),
                 qPrintable(header));
        const QString config = build + QStringLiteral("/CPackConfig.cmake");
        QCOMPARE(cpackValue(config, QStringLiteral("CPACK_PELLMORE_KEY_SHA256")), fingerprint);
        QCOMPARE(cpackValue(config, QStringLiteral("CPACK_PACKAGE_VERSION")),
                 development ? Version + QStringLiteral("~devkey") : Version);
        QCOMPARE(cpackValue(config, QStringLiteral("CPACK_DEBIAN_PELLMORE_DESCRIPTION"))
                     .contains(QLatin1String("This is a development build")),
                 development);

        // The check make package and cpack run: only PELLMORE_DEV_KEY=1 opens it.
        for (const QString &devKeySwitch : {QString(), QStringLiteral("0"), QStringLiteral("yes")}) {
            const Ran refused = guard(build, devKeySwitch);
            QCOMPARE(refused.exitCode != 0, development);
            if (development) {
                for (const char *advice :
                     {"PELLMORE_SIGNING_PUBKEY=", "--new-key", "make package PELLMORE_DEV_KEY=1"})
                    QVERIFY2(refused.output.contains(QLatin1String(advice)), qPrintable(refused.output));
            }
        }
        const Ran asked = guard(build, QStringLiteral("1"));
        QVERIFY2(asked.exitCode == 0, qPrintable(asked.output));

        // make package itself stops before it builds anything. (Its setup
        // steps, which install what is missing, are left out.)
        if (development) {
            const Ran made
                = run(QStringLiteral("make"),
                      {QStringLiteral("-C"), TestDirs::sourceDir(), QStringLiteral("-o"),
                       QStringLiteral("setup-package"), QStringLiteral("-o"), QStringLiteral("setup"),
                       QStringLiteral("package"), QStringLiteral("BUILD_DIR=") + build});
            QVERIFY(made.exitCode != 0);
            QVERIFY2(made.output.contains(QLatin1String("trusts the development key")),
                     qPrintable(made.output));
            QVERIFY(!QFile::exists(build + QStringLiteral("/pellmore-batch")));
            QVERIFY(!QFile::exists(build + QStringLiteral("/core/libpellmore_core.a")));
        }
    }
};

QTEST_GUILESS_MAIN(TestPackageKey)
#include "test_packagekey.moc"
