/*
 * Makes an RSA key pair in memory, encodes both halves as DER and then PEM, and creates a new file
 * for each. write() checks the paths first, then makes and validates the key, and touches the disk
 * only after that, so most failures have nothing to undo. Reasons for a failure go out through
 * `error`, which may be null.
 */
#include "keypairwriter.h"

#include <QFile>
#include <QFileInfo>

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int PemLineLength = 64;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Save() writes PKCS #8 for a private key, SubjectPublicKeyInfo for a public one.
template<class Key>
QByteArray derOf(const Key &key)
{
    // The encoded length is known only after Save(), so the queue collects the bytes first and the
    // array is then made to fit.
    CryptoPP::ByteQueue queue;
    key.Save(queue);
    QByteArray der(int(queue.MaxRetrievable()), Qt::Uninitialized);
    queue.Get(reinterpret_cast<CryptoPP::byte *>(der.data()), size_t(der.size()));
    return der;
}

// Creates path with the given mode, never through an existing file or link.
bool writeNew(const QString &path, const QByteArray &bytes, mode_t mode, QString *error)
{
    // The mode is given at creation, so the private key is at no moment readable by others; the
    // umask can only take more bits away.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        setError(
            error,
            QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    QFile file;
    // `file` owns the descriptor only once this open succeeds; until then it has to be closed by
    // hand.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        QFile::remove(path);
        setError(error, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    // flush() brings out an error such as a full disk while it can still be reported; in the
    // destructor it would be lost.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // Read before close(), which resets the error of the file.
        const QString reason = file.errorString();
        file.close();
        QFile::remove(path);
        setError(error, QStringLiteral("cannot write %1: %2").arg(path, reason));
        return false;
    }
    return true;
}

} // namespace

QByteArray KeyPairWriter::pem(const QByteArray &der, const char *label)
{
    const QByteArray base64 = der.toBase64();
    QByteArray text = QByteArray("-----BEGIN ") + label + "-----\n";
    // mid() stops at the end of the text, so the last line may be shorter: 392 characters give six
    // lines of 64 and one of 8.
    for (int offset = 0; offset < base64.size(); offset += PemLineLength)
        text += base64.mid(offset, PemLineLength) + '\n';
    return text + "-----END " + label + "-----\n";
}

bool KeyPairWriter::write(const QString &privatePath, const QString &publicPath, QByteArray *publicDer,
                          QString *error)
{
    // Absolute paths are compared so that a relative and an absolute spelling of one file count as
    // the same.
    if (QFileInfo(privatePath).absoluteFilePath() == QFileInfo(publicPath).absoluteFilePath()) {
        setError(error, QStringLiteral("the private and the public key need two files"));
        return false;
    }
    for (const QString &path : {privatePath, publicPath}) {
        // exists() follows links and is false for a dangling one, hence the separate test for a
        // link.
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            setError(error, QStringLiteral("%1 already exists; it is never overwritten").arg(path));
            return false;
        }
    }
    QByteArray privateDer;
    QByteArray der;
    try {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSA::PrivateKey privateKey;
        privateKey.Initialize(rng, KeyBits, CryptoPP::Integer(long(PublicExponent)));
        // Level 3 is the library's most thorough validation; the modulus must also have exactly
        // KeyBits bits.
        if (!privateKey.Validate(rng, 3) || privateKey.GetModulus().BitCount() != unsigned(KeyBits)) {
            setError(error, QStringLiteral("the new key failed its own check"));
            return false;
        }
        privateDer = derOf(privateKey);
        der = derOf(CryptoPP::RSA::PublicKey(privateKey));
    } catch (const CryptoPP::Exception &e) {
        setError(error, QStringLiteral("cannot make the key: %1").arg(QString::fromStdString(e.what())));
        return false;
    }
    // The private half first: a public key without it would be of no use.
    if (!writeNew(privatePath, pem(privateDer, "PRIVATE KEY"), S_IRUSR | S_IWUSR, error))
        return false;
    if (!writeNew(publicPath, pem(der, "PUBLIC KEY"), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH, error)) {
        // writeNew() has just created this file, so no older key can be lost by removing it.
        QFile::remove(privatePath);
        return false;
    }
    if (publicDer)
        *publicDer = der;
    return true;
}
