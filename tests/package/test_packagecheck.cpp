/*
 * Compares PackageCheck with expectations reached by another route: digests recomputed by
 * PackageFixture, packages signed with the development key or by openssl, and packages damaged at
 * one known spot. A package splits into body and trailer, and the body into payload and signature
 * text; a refusal must name the stage it came from. Contents go in both from memory and from a
 * file, and the two verdicts must agree.
 */
#include "core/package/packagecheck.h"
#include "core/package/packageimage.h"
#include "packagefixture.h"

#include <QTemporaryDir>
#include <QtTest>

class TestPackageCheck final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // One digest line per KiB would bury the test's own output.
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.package.debug=false"));
        // A skip here skips the whole class. With another trusted key, packages signed by the
        // fixture would be refused and the tests would fail for no fault of the check.
        if (!PackageFixture::buildTrustsDevKey())
            QSKIP("the build trusts another key than keys/dev-signing-key.pub.pem");
        // salt() gives an empty array when its file can't be read, so this stops the run before a
        // digest is compared with a wrong one.
        QCOMPARE(PackageFixture::salt().size(), PackageCheck::SaltLength);
    }

    // The expected values pin a case-sensitive search of the whole path, not of the extension
    // alone: a folder bin is enough, BIN is not, and the tar inside start or the leg inside legacy
    // passes a name that would otherwise fail.
    void nameTest_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("passes");
        QTest::newRow("folder named bin") << "/opt/bin/firmware.img" << true;
        QTest::newRow("upper-case BIN") << "/data/FIRMWARE.BIN" << false;
        QTest::newRow("BIN with a tar elsewhere") << "/data/start/FIRMWARE.BIN" << true;
        QTest::newRow("qv") << "C:/fw/pdu.qv" << true;
        QTest::newRow("leg inside a word") << "/home/legacy/pdu.img" << true;
        QTest::newRow("none") << "/home/pdu/image.img" << false;
    }
    void nameTest()
    {
        QFETCH(QString, path);
        QFETCH(bool, passes);
        QCOMPARE(PackageCheck::passesNameTest(path), passes);
    }

    // Block boundaries, chain order and salt, against Qt's SHA-256.
    void digestMatchesDefinition_data()
    {
        QTest::addColumn<int>("size");
        // The sizes sit around the 1024-byte block: 1023 and 1024 bytes take one block, 1025 and
        // 2048 two, 2049 three, and 5000 five with 904 bytes in the last.
        for (int size : {1, 1023, 1024, 1025, 2048, 2049, 5000})
            QTest::addRow("%d bytes", size) << size;
    }
    void digestMatchesDefinition()
    {
        QFETCH(int, size);
        const QByteArray payload = PackageFixture::payload(size);
        const QByteArray digest = PackageCheck::packageDigest(payload);
        QCOMPARE(digest, PackageFixture::referenceDigest(payload));
        QCOMPARE(digest.size(), PackageCheck::DigestTextLength);
        QVERIFY(PackageCheck::isLowercaseHex(digest));
    }

    void content_data()
    {
        QTest::addColumn<QByteArray>("package");
        QTest::addColumn<int>("bodyLength"); // -1: no trailer found
        QTest::addColumn<QString>("rejection"); // empty: accepted; else the start of the reason

        const QByteArray payload = PackageFixture::payload(3000);
        const QByteArray valid = PackageFixture::package(payload);
        // The body is the payload and the 512 hex digits of a 256-byte signature, so 3512 bytes
        // here.
        const int body = 3000 + 512;
        const auto signedWith = [&](const QByteArray &trailer, const QByteArray &tail = QByteArray()) {
            return PackageFixture::package(payload, trailer, tail);
        };

        QTest::newRow("ends in &") << valid << body << "";
        QTest::newRow("tail digit") << signedWith("&A1&B2&", "1") << body << "";
        QTest::newRow("tail letter") << signedWith("&A1&B2&", "B") << body << "";
        QTest::newRow("empty middle field") << signedWith("&A1&&") << body << "";
        QTest::newRow("shortest trailer") << signedWith("&x&&") << body << "";
        QTest::newRow("bytes after the last &") << signedWith("&A1&B2&tag", "1") << body << "";
        // This is the longest trailer the rows expect to be found, 1 + 46 + 2 bytes; the one of 50
        // bytes below is refused.
        QTest::newRow("trailer of 49 bytes") << signedWith("&" + QByteArray(46, 'x') + "&&") << body << "";
        // The 512 hex digits lie between the payload and the trailer, so none of the payload's 700
        // & may be taken for the start of the trailer.
        QTest::newRow("payload full of &")
            << PackageFixture::package(QByteArray(700, '&')) << 700 + 512 << "";
        QTest::newRow("one-byte payload") << PackageFixture::package("p") << 513 << "";
        QTest::newRow("payload of 1024")
            << PackageFixture::package(PackageFixture::payload(1024)) << 1024 + 512 << "";
        QTest::newRow("payload over several read pieces")
            << PackageFixture::package(PackageFixture::payload(2 * 1024 * 1024 + 1025), "&A&B&", "0")
            << 2 * 1024 * 1024 + 1025 + 512 << "";
        QTest::newRow("payload of 1025")
            << PackageFixture::package(PackageFixture::payload(1025)) << 1025 + 512 << "";

        QTest::newRow("empty file") << QByteArray() << -1 << "readFile";
        QTest::newRow("first field empty") << signedWith("&&B2&") << -1 << "splitTrailer";
        QTest::newRow("trailer of 50 bytes")
            << signedWith("&" + QByteArray(47, 'x') + "&&") << -1 << "splitTrailer";
        QTest::newRow("two &") << signedWith("&A1B2&") << -1 << "splitTrailer";
        // Counted from the end, the third & of &A1&B2&& is the one before B2, at offset 3. The
        // body grows by the three bytes &A1, so its last 512 bytes are no longer pure hex.
        QTest::newRow("& as tail byte shifts the trailer")
            << signedWith("&A1&B2&", "&") << body + 3 << "signature text";
        // The minimum of 51 bytes is counted without the tail byte: 43 + 7 is too short, and
        // adding a tail byte doesn't help.
        QTest::newRow("50 bytes") << QByteArray(43, 'a') + "&A1&B2&" << -1 << "splitTrailer";
        QTest::newRow("50 bytes and a tail byte") << QByteArray(43, 'a') + "&A1&B2&1" << -1 << "splitTrailer";
        // With 51 bytes the split succeeds, but the 44 left can't hold a signature text of 512.
        QTest::newRow("51 bytes") << QByteArray(44, 'a') + "&A1&B2&" << 44 << "body";
        // Cutting off the payload leaves only the signature text, and a body needs at least one
        // payload byte, as the row with 513 shows.
        QTest::newRow("body of 512") << valid.mid(3000) << 512 << "body";

        QByteArray upper = valid;
        upper[body - 7] = 'A';
        QTest::newRow("upper-case hex digit") << upper << body << "signature text";
        QByteArray notHex = valid;
        notHex[body - 1] = 'g';
        QTest::newRow("non-hex character") << notHex << body << "signature text";
        QByteArray flippedPayload = valid;
        // One changed bit in the payload keeps the format intact, so the refusal has to come from
        // the signature check.
        flippedPayload[1500] = char(flippedPayload.at(1500) ^ 0x01);
        QTest::newRow("flipped payload byte") << flippedPayload << body << "verifySignature";
        QByteArray changedSignature = valid;
        // Writing 0, or 1 where a 0 already stood, always changes the digit and keeps it valid
        // lower-case hex, so the hex check can't be what refuses it.
        changedSignature[3000 + 100] = changedSignature.at(3000 + 100) == '0' ? '1' : '0';
        QTest::newRow("changed signature byte") << changedSignature << body << "verifySignature";
    }
    void content()
    {
        QFETCH(QByteArray, package);
        QFETCH(int, bodyLength);
        QFETCH(QString, rejection);

        // splitTrailer cuts its argument down to the body, so it gets a copy and package stays
        // whole for the checks below.
        QByteArray split = package;
        int length = -1;
        QCOMPARE(PackageCheck::splitTrailer(split, length), bodyLength >= 0);
        if (bodyLength >= 0) {
            QCOMPARE(length, bodyLength);
            QCOMPARE(split, package.left(bodyLength));
        }

        QString reason;
        const bool accepted = PackageCheck::checkContent(package, &reason);
        QVERIFY2(accepted == rejection.isEmpty(), qPrintable(reason));
        if (!accepted)
            QVERIFY2(reason.startsWith(rejection), qPrintable(reason));

        // The file is read in pieces, not in one: the same verdict for the same reason.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        QVERIFY(PackageFixture::write(path, package));
        QString fileReason;
        QCOMPARE(PackageCheck::checkFileContent(path, &fileReason), accepted);
        QCOMPARE(fileReason, reason);
    }

    // The copy a run sends: an empty file is refused whether or not the device
    // type checks the content.
    void takeCopy_data()
    {
        QTest::addColumn<bool>("checkContent");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("rejection"); // empty: accepted

        const QByteArray valid = PackageFixture::package(PackageFixture::payload(3000));
        for (const bool check : {true, false}) {
            const char *kind = check ? "content checked" : "content not checked";
            QTest::addRow("empty file, %s", kind) << check << QByteArray() << "the file is empty";
            QTest::addRow("valid package, %s", kind) << check << valid << "";
        }
        QTest::newRow("one byte, content not checked") << false << QByteArray("x") << "";
        QTest::newRow("one byte, content checked")
            << true << QByteArray("x") << "splitTrailer: 0 bytes without the tail byte, at least 51 needed";
    }
    void takeCopy()
    {
        QFETCH(bool, checkContent);
        QFETCH(QByteArray, content);
        QFETCH(QString, rejection);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        QVERIFY(PackageFixture::write(path, content));

        QString reason;
        const std::shared_ptr<const PackageImage> copy = PackageCheck::takeCopy(path, checkContent, &reason);
        if (rejection.isEmpty()) {
            QVERIFY2(copy, qPrintable(reason));
            // Asking for one byte more than was written shows that the copy has nothing beyond the
            // content.
            QVERIFY(copy->read(0, content.size() + 1) == content);
        } else {
            QVERIFY(!copy);
            QCOMPARE(reason, rejection);
        }
    }

    void readFileWholeOrEmpty()
    {
        QTemporaryDir dir;
        const QByteArray bytes = PackageFixture::payload(70000);
        QVERIFY(PackageFixture::write(dir.filePath(QStringLiteral("fw.bin")), bytes));
        QCOMPARE(PackageCheck::readFile(dir.filePath(QStringLiteral("fw.bin"))), bytes);

        QString reason;
        // A missing file reads as empty, so readFile alone can't tell the two apart;
        // checkFileContent must refuse it, and a directory as well.
        QVERIFY(PackageCheck::readFile(dir.filePath(QStringLiteral("missing.bin"))).isEmpty());
        QVERIFY(!PackageCheck::checkFileContent(dir.filePath(QStringLiteral("missing.bin")), &reason));
        QVERIFY2(reason.startsWith(QLatin1String("readFile")), qPrintable(reason));
        QVERIFY(!PackageCheck::checkFileContent(dir.path(), &reason));
    }

    void verifySignatureSurvivesBadInput_data()
    {
        QTest::addColumn<QByteArray>("signatureText");
        QTest::newRow("empty") << QByteArray();
        // 510 and 514 are even, so both texts decode to whole bytes and only their length is
        // wrong.
        QTest::newRow("short") << QByteArray(510, 'a');
        QTest::newRow("long") << QByteArray(514, 'a');
        QTest::newRow("not hex") << QByteArray(512, 'z');
        QTest::newRow("all ones") << QByteArray(512, 'f');
    }
    void verifySignatureSurvivesBadInput()
    {
        QFETCH(QByteArray, signatureText);
        QVERIFY(!PackageCheck::verifySignature(PackageCheck::packageDigest("x"), signatureText));
    }

    // An independent signer: openssl signs the reference digest text, the
    // package is put together by hand.
    void acceptsOpensslSignature()
    {
        QTemporaryDir dir;
        const QByteArray payload = PackageFixture::payload(2500);
        QByteArray signature;
        QByteArray errors;
        // openssl reads the digest text from its standard input and signs the MD5 hash of those
        // characters, not of the payload.
        QCOMPARE(PackageFixture::run(QStringLiteral("openssl"),
                                     {QStringLiteral("dgst"), QStringLiteral("-md5"), QStringLiteral("-sign"),
                                      PackageFixture::devPrivateKey()},
                                     &signature, &errors, PackageFixture::referenceDigest(payload)),
                 0);
        QCOMPARE(signature.size(), PackageCheck::SignatureLength);
        const QString path = dir.filePath(QStringLiteral("fw.bin"));
        // toHex() gives lower-case digits, two for each byte, which is the form the hex check
        // wants. The trailer is &PDU&v1.8& and the 1 is the tail byte.
        QVERIFY(PackageFixture::write(path, payload + signature.toHex() + "&PDU&v1.8&" + "1"));
        QString reason;
        QVERIFY2(PackageCheck::checkFileContent(path, &reason), qPrintable(reason));
    }
};

QTEST_APPLESS_MAIN(TestPackageCheck)
#include "test_packagecheck.moc"
