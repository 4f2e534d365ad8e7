// pellmore-sign: writes signed upgrade packages and checks them exactly as the
// program does.

#include "keypairwriter.h"
#include "packagesigner.h"

#include "core/package/packagecheck.h"
#include "core/package/signingkey.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cstdio>

namespace {

// Exit status for a rejected package as well as for wrong options or a failed run; success is 0.
constexpr int Refused = 1;

const char *const Description = R"(Writes a signed upgrade package, or checks one as the program does.

Sign:     pellmore-sign --key KEY.pem --trailer TEXT [--chip DIGIT] --output PACKAGE FIRMWARE
Verify:   pellmore-sign --verify PACKAGE
New key:  pellmore-sign --new-key KEY.pem --public KEY.pub.pem

The package is FIRMWARE, the 512-character signature over its digest, the
trailer and, with --chip, the chip digit as its last byte. The trailer begins
with "&", holds exactly three "&", has a non-empty first field and at most 49
bytes. An existing output file is never overwritten.

--new-key writes a new 2048-bit RSA key pair: the private key, readable by its
owner only, signs packages; the public key is the PELLMORE_SIGNING_PUBKEY of
a build that accepts them. --verify and --version use the key this build
trusts; compare its SHA-256 with:
  openssl pkey -pubin -in KEY.pub.pem -outform DER | sha256sum

Example:
  pellmore-sign --new-key signing-key.pem --public signing-key.pub.pem
  pellmore-sign --key signing-key.pem --trailer '&PDU&v1.8&' --chip 1 \
      --output fw-1.8.bin fw-1.8.img
  pellmore-sign --verify fw-1.8.bin)";

// Returns the exit status, so a caller can print its reason and leave in one statement.
int refuse(const QString &reason)
{
    std::fprintf(stderr, "pellmore-sign: %s\n", qUtf8Printable(reason));
    return Refused;
}

int verify(const QString &path)
{
    // Either verdict is a result and goes to stdout, unlike the messages of refuse(); a script can
    // rely on the exit status alone.
    QString reason;
    if (PackageCheck::checkFileContent(path, &reason)) {
        std::printf("accepted\n");
        return 0;
    }
    std::printf("rejected: %s\n", qUtf8Printable(reason));
    return Refused;
}

int newKey(const QString &privatePath, const QString &publicPath)
{
    QByteArray der;
    QString error;
    if (!KeyPairWriter::write(privatePath, publicPath, &der, &error))
        return refuse(error);
    // The fingerprint is taken from the DER that write() hands back, the same bytes that the
    // public file holds in Base64, so the file need not be read again.
    std::printf("%s: SHA-256 %s\n", qUtf8Printable(publicPath), qUtf8Printable(SigningKey::fingerprint(der)));
    return 0;
}

int sign(const QString &keyPath, const QByteArray &trailer, const QByteArray &chip, const QString &outputPath,
         const QString &firmwarePath)
{
    QString error;
    // The texts are checked before any file is read. An empty chip means that no digit is
    // appended, and checkTrailer() is told whether one follows.
    if (!PackageSigner::checkTrailer(trailer, !chip.isEmpty(), &error)
        || !PackageSigner::checkChip(chip, &error))
        return refuse(error);
    // Tested early so that a taken name is refused before the key is loaded. The link test catches
    // a dangling link, for which exists() is false.
    if (QFileInfo::exists(outputPath) || QFileInfo(outputPath).isSymLink())
        return refuse(QStringLiteral("%1 already exists; it is never overwritten").arg(outputPath));
    PackageSigner signer;
    if (!signer.loadKey(keyPath, &error))
        return refuse(error);
    // An empty result stands for an unreadable file and for an empty one alike, so the message
    // names both.
    const QByteArray payload = PackageCheck::readFile(firmwarePath);
    if (payload.isEmpty())
        return refuse(QStringLiteral("the firmware %1 cannot be read or is empty").arg(firmwarePath));

    // The whole package is built in memory before the output is created; a refusal up to here
    // leaves no file behind.
    const QByteArray package = signer.assemble(payload, trailer, chip);
    // NewOnly: an output that appeared meanwhile is still not overwritten.
    QFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return refuse(QStringLiteral("cannot create %1: %2").arg(outputPath, output.errorString()));
    // A short write counts as a failure, and flush() forces buffered bytes out so that a full disk
    // is noticed here and not after success was reported.
    if (output.write(package) != package.size() || !output.flush()) {
        // The reason is fetched first because close() resets it. The partial file may then be
        // removed: NewOnly guarantees that this run created it.
        const QString reason = output.errorString();
        output.close();
        output.remove();
        return refuse(QStringLiteral("cannot write %1: %2").arg(outputPath, reason));
    }
    output.close();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must exist before the parser is used: QCoreApplication::arguments() takes the command line
    // from it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pellmore-sign"));
    // One digest line per KiB of payload is for the program's log, not a terminal;
    // QT_LOGGING_RULES still turns it on.
    QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*.debug=false"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(Description));
    const QCommandLineOption helpOption(QStringList {QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Shows this help."));
    const QCommandLineOption keyOption(
        QStringLiteral("key"), QStringLiteral("PEM RSA private key (2048 bits)."), QStringLiteral("KEY.pem"));
    const QCommandLineOption trailerOption(QStringLiteral("trailer"), QStringLiteral("The package trailer."),
                                           QStringLiteral("TEXT"));
    const QCommandLineOption chipOption(QStringLiteral("chip"),
                                        QStringLiteral("Chip type as one hexadecimal digit, written last."),
                                        QStringLiteral("DIGIT"));
    const QCommandLineOption outputOption(QStringLiteral("output"), QStringLiteral("The package to write."),
                                          QStringLiteral("PACKAGE"));
    const QCommandLineOption verifyOption(QStringLiteral("verify"),
                                          QStringLiteral("Check PACKAGE as the program does."),
                                          QStringLiteral("PACKAGE"));
    const QCommandLineOption newKeyOption(
        QStringLiteral("new-key"), QStringLiteral("Write a new private key to KEY.pem (with --public)."),
        QStringLiteral("KEY.pem"));
    const QCommandLineOption publicOption(QStringLiteral("public"),
                                          QStringLiteral("Where --new-key writes the public key."),
                                          QStringLiteral("KEY.pub.pem"));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Shows the version and the key's fingerprint."));
    parser.addOptions({helpOption, versionOption, keyOption, trailerOption, chipOption, outputOption,
                       verifyOption, newKeyOption, publicOption});
    parser.addPositionalArgument(QStringLiteral("FIRMWARE"), QStringLiteral("The firmware image to sign."));

    // parse() only reports what it found, where process() would print and exit by itself; this way
    // a wrong option ends in refuse() with the same prefix and status as other errors.
    if (!parser.parse(QCoreApplication::arguments()))
        return refuse(parser.errorText());
    // Help and version are answered before the modes are told apart, so they win over any other
    // valid option given with them. An unknown option has already been refused by then.
    if (parser.isSet(helpOption)) {
        std::printf("%s", qUtf8Printable(parser.helpText()));
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::fputs(qUtf8Printable(SigningKey::versionText(QStringLiteral("pellmore-sign"))), stdout);
        return 0;
    }

    const QStringList firmware = parser.positionalArguments();
    // Either option alone selects this mode, so a lone --public is told about its missing partner
    // and not that --key is missing.
    if (parser.isSet(newKeyOption) || parser.isSet(publicOption)) {
        if (!parser.isSet(newKeyOption) || !parser.isSet(publicOption))
            return refuse(QStringLiteral("--new-key and --public go together; see --help"));
        // Options of another mode are refused, not ignored: with --new-key and --output together,
        // for example, the user would otherwise wait for a package that is never written.
        if (parser.isSet(keyOption) || parser.isSet(trailerOption) || parser.isSet(chipOption)
            || parser.isSet(outputOption) || parser.isSet(verifyOption) || !firmware.isEmpty())
            return refuse(QStringLiteral("--new-key takes only --public; see --help"));
        return newKey(parser.value(newKeyOption), parser.value(publicOption));
    }
    // --new-key and --public need no test here, since the branch above has returned for both.
    if (parser.isSet(verifyOption)) {
        if (parser.isSet(keyOption) || parser.isSet(trailerOption) || parser.isSet(chipOption)
            || parser.isSet(outputOption) || !firmware.isEmpty())
            return refuse(QStringLiteral("--verify takes only the package; see --help"));
        return verify(parser.value(verifyOption));
    }
    // --chip is left out because a package may go without it. isSet() is also true for an option
    // with an empty value, so the values themselves are left for sign() to judge.
    for (const QCommandLineOption &needed : {keyOption, trailerOption, outputOption}) {
        if (!parser.isSet(needed))
            return refuse(QStringLiteral("--%1 is missing; see --help").arg(needed.names().constFirst()));
    }
    // Both none and several are refused; an unquoted name with a space, such as fw 1.8.img,
    // arrives as two arguments and ends here.
    if (firmware.size() != 1)
        return refuse(QStringLiteral("give exactly one FIRMWARE file; see --help"));
    // The trailer is passed as bytes in the local encoding, and its limit counts bytes, not
    // characters: in UTF-8 an accented letter takes two of the 49. Without --chip the value is
    // empty, which sign() takes as no chip digit.
    return sign(parser.value(keyOption), parser.value(trailerOption).toLocal8Bit(),
                parser.value(chipOption).toLatin1(), parser.value(outputOption), firmware.constFirst());
}
