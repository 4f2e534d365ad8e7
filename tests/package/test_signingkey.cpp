#include "core/package/packagecheck.h"
#include "core/package/signingkey.h"
#include "packagefixture.h"
#include "testdirs.h"
#include "trustedkey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The key a build trusts, as an operator compares it (--version of every
// program against openssl), and the key pairs pellmore-sign makes for a
// build of one's own.
class TestSigningKey final : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString firmware;

    QString path(const QString &name) const { return dir.filePath(name); }

    int sign(const QStringList &arguments, QByteArray *out = nullptr, QByteArray *err = nullptr)
    {
        return PackageFixture::run(TestDirs::tool(QStringLiteral("pellmore-sign")), arguments, out, err);
    }

    // The DER of a PEM public key, as openssl reads it.
    QByteArray derOf(const QString &pem)
    {
        QByteArray der;
        if (PackageFixture::run(QStringLiteral("openssl"),
                                {QStringLiteral("pkey"), QStringLiteral("-pubin"), QStringLiteral("-in"), pem,
                                 QStringLiteral("-outform"), QStringLiteral("DER")},
                                &der)
            != 0)
            return QByteArray();
        return der;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        firmware = path(QStringLiteral("fw.img"));
        QVERIFY(PackageFixture::write(firmware, PackageFixture::payload(3000)));
    }

    // Each program names the key it trusts by the fingerprint openssl gives
    // the configured PEM file, and marks the development key; the window
    // answers without a display.
    void versionNamesTheTrustedKey_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("executable");
        QTest::newRow("pellmore-batch")
            << "pellmore-batch" << TestDirs::binaryDir() + QStringLiteral("/pellmore-batch");
        QTest::newRow("pellmore") << "pellmore" << TestDirs::binaryDir() + QStringLiteral("/pellmore");
        QTest::newRow("pellmore-sign") << "pellmore-sign" << TestDirs::tool(QStringLiteral("pellmore-sign"));
    }
    void versionNamesTheTrustedKey()
    {
        QFETCH(QString, program);
        QFETCH(QString, executable);
        QVERIFY(!TrustedKey::opensslFingerprint(TrustedKey::pemPath()).isEmpty());
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        process.setProcessEnvironment(environment);
        process.start(executable, {QStringLiteral("--version")});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), TrustedKey::versionText(program));
        QCOMPARE(process.readAllStandardError(), QByteArray());
    }

    void fingerprintIsOpensslsForAnyKey()
    {
        const QString key = path(QStringLiteral("any.pem"));
        const QString pub = path(QStringLiteral("any.pub.pem"));
        QCOMPARE(PackageFixture::run(QStringLiteral("openssl"),
                                     {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                      QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                                      QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"), key}),
                 0);
        QCOMPARE(PackageFixture::run(QStringLiteral("openssl"),
                                     {QStringLiteral("pkey"), QStringLiteral("-in"), key,
                                      QStringLiteral("-pubout"), QStringLiteral("-out"), pub}),
                 0);
        const QString expected = TrustedKey::opensslFingerprint(pub);
        QCOMPARE(expected.size(), 64);
        QCOMPARE(SigningKey::fingerprint(derOf(pub)), expected);
        QCOMPARE(SigningKey::trustedFingerprint(), TrustedKey::opensslFingerprint(TrustedKey::pemPath()));
        QCOMPARE(SigningKey::isDevelopmentKey(), TrustedKey::isDevelopmentKey());
    }

    // A new pair: openssl reads it, the configure check takes its public half,
    // and a package signed with it verifies under that key only, not under the
    // key this build trusts.
    void newKeySignsForTheBuildThatTrustsIt()
    {
        const QString key = path(QStringLiteral("new.pem"));
        const QString pub = path(QStringLiteral("new.pub.pem"));
        QByteArray out;
        QByteArray err;
        QCOMPARE(sign({QStringLiteral("--new-key"), key, QStringLiteral("--public"), pub}, &out, &err), 0);
        QVERIFY2(err.isEmpty(), err.constData());
        const QString fingerprint = TrustedKey::opensslFingerprint(pub);
        QCOMPARE(QString::fromUtf8(out), QStringLiteral("%1: SHA-256 %2\n").arg(pub, fingerprint));
        QCOMPARE(QFileInfo(key).permissions()
                     & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                        | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        QVERIFY(PackageCheck::readFile(key).startsWith("-----BEGIN PRIVATE KEY-----\n"));

        // openssl derives the same public key from the private one, byte for byte.
        QCOMPARE(PackageFixture::run(
                     QStringLiteral("openssl"),
                     {QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout")}, &out),
                 0);
        QCOMPARE(out, PackageCheck::readFile(pub));
        QCOMPARE(PackageFixture::run(QStringLiteral(CMAKE_COMMAND),
                                     {QStringLiteral("-DKEY=") + pub,
                                      QStringLiteral("-DSALT=") + QStringLiteral(PELLMORE_DIGEST_SALT_FILE),
                                      QStringLiteral("-P"),
                                      TestDirs::sourceDir() + QStringLiteral("/keys/signing.cmake")},
                                     nullptr, &err),
                 0);

        const QString package = path(QStringLiteral("new.bin"));
        QCOMPARE(sign({QStringLiteral("--key"), key, QStringLiteral("--trailer"), QStringLiteral("&PDU&v2&"),
                       QStringLiteral("--output"), package, firmware}),
                 0);
        const QByteArray payload = PackageCheck::readFile(firmware);
        const QByteArray signature = PackageCheck::readFile(package).mid(payload.size(), 512);
        const QByteArray digest = PackageCheck::packageDigest(payload);
        QVERIFY(PackageCheck::verifySignature(digest, signature, derOf(pub)));
        QVERIFY(!PackageCheck::verifySignature(digest, signature));
        QCOMPARE(sign({QStringLiteral("--verify"), package}, &out), 1);
        QVERIFY2(out.startsWith("rejected: verifySignature"), out.constData());
        // And the other way round: a development package does not verify under the new key.
        const QByteArray devSignature = PackageFixture::package(payload).mid(payload.size(), 512);
        QVERIFY(!devSignature.isEmpty());
        QVERIFY(!PackageCheck::verifySignature(digest, devSignature, derOf(pub)));
    }

    void newKeyRefuses_data()
    {
        // KEY and PUB are new paths; OLD is a file that exists.
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QString>("reason");
        QTest::newRow("private file exists") << "--new-key OLD --public PUB"
                                             << "already exists";
        QTest::newRow("public file exists") << "--new-key KEY --public OLD"
                                            << "already exists";
        QTest::newRow("one file for both") << "--new-key KEY --public KEY"
                                           << "two files";
        QTest::newRow("no public file") << "--new-key KEY"
                                        << "go together";
        QTest::newRow("public file alone") << "--public PUB"
                                           << "go together";
        QTest::newRow("with signing options") << "--new-key KEY --public PUB --key KEY"
                                              << "takes only --public";
        QTest::newRow("with a firmware") << "--new-key KEY --public PUB FW"
                                         << "takes only --public";
    }
    void newKeyRefuses()
    {
        QFETCH(QString, commandLine);
        QFETCH(QString, reason);
        QTemporaryDir scratch;
        const QString old = scratch.filePath(QStringLiteral("old.pem"));
        QVERIFY(PackageFixture::write(old, "keep me"));
        QStringList arguments = QProcess::splitCommand(commandLine);
        for (QString &argument : arguments) {
            if (argument == QLatin1String("KEY"))
                argument = scratch.filePath(QStringLiteral("key.pem"));
            else if (argument == QLatin1String("PUB"))
                argument = scratch.filePath(QStringLiteral("key.pub.pem"));
            else if (argument == QLatin1String("OLD"))
                argument = old;
            else if (argument == QLatin1String("FW"))
                argument = firmware;
        }
        QByteArray out;
        QByteArray err;
        QCOMPARE(sign(arguments, &out, &err), 1);
        QVERIFY2(out.isEmpty(), out.constData());
        QVERIFY2(err.startsWith("pellmore-sign: ") && err.contains(reason.toUtf8()), err.constData());
        QCOMPARE(QDir(scratch.path()).entryList(QDir::Files), QStringList {QStringLiteral("old.pem")});
        QCOMPARE(PackageCheck::readFile(old), QByteArray("keep me"));
    }
};

QTEST_GUILESS_MAIN(TestSigningKey)
#include "test_signingkey.moc"
