#include "packagefixture.h"
#include "testdirs.h"
#include "upgrade/packagecheck.h"

#include <QTemporaryDir>
#include <QtTest>

class TestPellmoreSign final : public QObject {
    Q_OBJECT

    QTemporaryDir keys;
    QString firmware;

    QString keyPath(const QString &name) const { return keys.filePath(name); }

    int sign(const QStringList &arguments, QByteArray *out = nullptr, QByteArray *err = nullptr)
    {
        return PackageFixture::run(TestDirs::tool(QStringLiteral("pellmore-sign")), arguments, out, err);
    }

    int openssl(const QStringList &arguments, QByteArray *out = nullptr)
    {
        return PackageFixture::run(QStringLiteral("openssl"), arguments, out);
    }

private slots:
    void initTestCase()
    {
        if (!PackageFixture::buildTrustsDevKey())
            QSKIP("the build trusts another key than keys/dev-signing-key.pub.pem");
        QVERIFY(keys.isValid());
        const QString dev = PackageFixture::devPrivateKey();
        QCOMPARE(openssl({ QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                     QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:1024"),
                     QStringLiteral("-out"), keyPath(QStringLiteral("rsa1024.pem")) }),
            0);
        QCOMPARE(openssl({ QStringLiteral("pkey"), QStringLiteral("-in"), dev, QStringLiteral("-aes256"),
                     QStringLiteral("-passout"), QStringLiteral("pass:secret"), QStringLiteral("-out"),
                     keyPath(QStringLiteral("encrypted.pem")) }),
            0);
        QCOMPARE(openssl({ QStringLiteral("rsa"), QStringLiteral("-in"), dev, QStringLiteral("-traditional"),
                     QStringLiteral("-out"), keyPath(QStringLiteral("pkcs1.pem")) }),
            0);
        firmware = keyPath(QStringLiteral("fw.img"));
        QVERIFY(PackageFixture::write(firmware, PackageFixture::payload(5000)));
        QVERIFY(PackageFixture::write(keyPath(QStringLiteral("empty.img")), QByteArray()));
    }

    void refuses_data()
    {
        QTest::addColumn<QStringList>("arguments"); // KEY, DIR: substituted
        QTest::addColumn<QString>("reason");
        const QString dev = QStringLiteral("KEY/") + QFileInfo(PackageFixture::devPrivateKey()).fileName();
        const auto withTrailer = [&](const QString &trailer) {
            return QStringList { QStringLiteral("--key"), dev, QStringLiteral("--trailer"), trailer };
        };
        const QStringList good = withTrailer(QStringLiteral("&A1&B2&"));
        const QString out = QStringLiteral("--output");
        const QString pkg = QStringLiteral("DIR/out.bin");
        const QString fw = QStringLiteral("KEYS/fw.img");

        QTest::newRow("no leading &")
            << withTrailer(QStringLiteral("A1&B2&&")) + QStringList { out, pkg, fw } << "begin with";
        QTest::newRow("four &") << withTrailer(QStringLiteral("&A&B&C&")) + QStringList { out, pkg, fw }
                                << "exactly three";
        QTest::newRow("two &") << withTrailer(QStringLiteral("&AB&")) + QStringList { out, pkg, fw }
                               << "exactly three";
        QTest::newRow("empty first field")
            << withTrailer(QStringLiteral("&&B&")) + QStringList { out, pkg, fw } << "first field";
        QTest::newRow("50 bytes") << withTrailer(QStringLiteral("&") + QString(47, QLatin1Char('x'))
                                         + QStringLiteral("&&"))
                + QStringList { out, pkg, fw }
                                  << "at most 49";
        QTest::newRow("last byte read as chip")
            << withTrailer(QStringLiteral("&A&B&x")) + QStringList { out, pkg, fw } << "needs --chip";
        QTest::newRow("chip g") << good
                + QStringList { QStringLiteral("--chip"), QStringLiteral("g"), out, pkg, fw }
                                << "one hexadecimal digit";
        QTest::newRow("chip 12") << good
                + QStringList { QStringLiteral("--chip"), QStringLiteral("12"), out, pkg, fw }
                                 << "one hexadecimal digit";
        QTest::newRow("empty firmware")
            << good + QStringList { out, pkg, QStringLiteral("KEYS/empty.img") } << "is empty";
        QTest::newRow("missing firmware")
            << good + QStringList { out, pkg, QStringLiteral("KEYS/none.img") } << "is empty";
        QTest::newRow("missing key") << QStringList { QStringLiteral("--key"),
            QStringLiteral("KEYS/none.pem"), QStringLiteral("--trailer"), QStringLiteral("&A&B&"), out, pkg,
            fw } << "cannot read the key";
        QTest::newRow("public key") << QStringList { QStringLiteral("--key"),
            QStringLiteral("KEY/dev-signing-key.pub.pem"), QStringLiteral("--trailer"),
            QStringLiteral("&A&B&"), out, pkg, fw }
                                    << "not a PEM RSA private key";
        QTest::newRow("1024-bit key") << QStringList { QStringLiteral("--key"),
            QStringLiteral("KEYS/rsa1024.pem"), QStringLiteral("--trailer"), QStringLiteral("&A&B&"), out,
            pkg, fw } << "has 1024 bits";
        QTest::newRow("encrypted key") << QStringList { QStringLiteral("--key"),
            QStringLiteral("KEYS/encrypted.pem"), QStringLiteral("--trailer"), QStringLiteral("&A&B&"), out,
            pkg, fw } << "encrypted";
        QTest::newRow("no key") << QStringList { QStringLiteral("--trailer"), QStringLiteral("&A&B&"), out,
            pkg, fw } << "--key is missing";
        QTest::newRow("two firmware files")
            << good + QStringList { out, pkg, fw, fw } << "exactly one FIRMWARE";
        QTest::newRow("verify with signing options")
            << good + QStringList { QStringLiteral("--verify"), pkg } << "--verify takes only";
    }
    void refuses()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        arguments.replaceInStrings(QStringLiteral("KEYS/"), keys.path() + QLatin1Char('/'));
        arguments.replaceInStrings(QStringLiteral("KEY/"), TestDirs::sourceDir() + QStringLiteral("/keys/"));
        arguments.replaceInStrings(QStringLiteral("DIR/"), dir.path() + QLatin1Char('/'));

        QByteArray out;
        QByteArray err;
        QCOMPARE(sign(arguments, &out, &err), 1);
        QVERIFY2(out.isEmpty(), out.constData());
        QVERIFY2(err.startsWith("pellmore-sign: ") && err.count('\n') == 1, err.constData());
        QVERIFY2(err.contains(reason.toUtf8()), err.constData());
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("out.bin"))));
    }

    void neverOverwrites()
    {
        QTemporaryDir dir;
        const QString package = dir.filePath(QStringLiteral("fw.bin"));
        QVERIFY(PackageFixture::write(package, "keep me"));
        QByteArray err;
        QCOMPARE(sign({ QStringLiteral("--key"), PackageFixture::devPrivateKey(), QStringLiteral("--trailer"),
                          QStringLiteral("&A&B&"), QStringLiteral("--output"), package, firmware },
                     nullptr, &err),
            1);
        QVERIFY2(err.contains("already exists"), err.constData());
        QCOMPARE(PackageCheck::readFile(package), QByteArray("keep me"));
    }

    // Layout of what the tool writes, the tool's own verdict on it, and openssl
    // verifying its signature over the independently computed digest text.
    void signsWhatTheCheckAndOpensslAccept_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("trailer");
        QTest::addColumn<QString>("chip");
        QTest::newRow("pkcs8, chip 1") << "dev"
                                       << "&PDU&v1.8&"
                                       << "1";
        QTest::newRow("pkcs8, no chip") << "dev"
                                        << "&PDU&&"
                                        << "";
        QTest::newRow("pkcs1, chip B, open end") << "pkcs1.pem"
                                                 << "&PDU&v1.8&rc"
                                                 << "B";
    }
    void signsWhatTheCheckAndOpensslAccept()
    {
        QFETCH(QString, key);
        QFETCH(QString, trailer);
        QFETCH(QString, chip);
        QTemporaryDir dir;
        const QString package = dir.filePath(QStringLiteral("fw.bin"));
        QStringList arguments { QStringLiteral("--key"),
            key == QLatin1String("dev") ? PackageFixture::devPrivateKey() : keyPath(key),
            QStringLiteral("--trailer"), trailer, QStringLiteral("--output"), package, firmware };
        if (!chip.isEmpty())
            arguments << QStringLiteral("--chip") << chip;
        QByteArray out;
        QByteArray err;
        QCOMPARE(sign(arguments, &out, &err), 0);
        QVERIFY2(out.isEmpty() && err.isEmpty(), err.constData());

        const QByteArray payload = PackageCheck::readFile(firmware);
        const QByteArray bytes = PackageCheck::readFile(package);
        const QByteArray ending = trailer.toLatin1() + chip.toLatin1();
        QCOMPARE(bytes.size(), payload.size() + 512 + ending.size());
        QVERIFY(bytes.startsWith(payload));
        QVERIFY(bytes.endsWith(ending));
        const QByteArray signatureText = bytes.mid(payload.size(), 512);
        QVERIFY(PackageCheck::isLowercaseHex(signatureText));

        QCOMPARE(sign({ QStringLiteral("--verify"), package }, &out), 0);
        QCOMPARE(out, QByteArray("accepted\n"));

        const QString digestFile = dir.filePath(QStringLiteral("digest.txt"));
        const QString signatureFile = dir.filePath(QStringLiteral("signature.bin"));
        QVERIFY(PackageFixture::write(digestFile, PackageFixture::referenceDigest(payload)));
        QVERIFY(PackageFixture::write(signatureFile, QByteArray::fromHex(signatureText)));
        QCOMPARE(openssl({ QStringLiteral("dgst"), QStringLiteral("-md5"), QStringLiteral("-verify"),
                             PackageFixture::devPublicKey(), QStringLiteral("-signature"), signatureFile,
                             digestFile },
                     &out),
            0);
        QCOMPARE(out.trimmed(), QByteArray("Verified OK"));
    }

    void verifyNamesTheFailedStep()
    {
        QTemporaryDir dir;
        const QString package = dir.filePath(QStringLiteral("fw.bin"));
        QByteArray bytes = PackageFixture::package(PackageFixture::payload(2000));
        bytes[10] = char(bytes.at(10) ^ 0x40);
        QVERIFY(PackageFixture::write(package, bytes));
        QByteArray out;
        QCOMPARE(sign({ QStringLiteral("--verify"), package }, &out), 1);
        QVERIFY2(out.startsWith("rejected: verifySignature") && out.count('\n') == 1, out.constData());

        QCOMPARE(sign({ QStringLiteral("--verify"), dir.filePath(QStringLiteral("none.bin")) }, &out), 1);
        QVERIFY2(out.startsWith("rejected: readFile"), out.constData());
    }

    void helpShowsAnExample()
    {
        QByteArray out;
        QCOMPARE(sign({ QStringLiteral("--help") }, &out), 0);
        QVERIFY(out.contains("Example:"));
        QVERIFY(out.contains("--verify"));
    }
};

QTEST_GUILESS_MAIN(TestPellmoreSign)
#include "test_pellmoresign.moc"
