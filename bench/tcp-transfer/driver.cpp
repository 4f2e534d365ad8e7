// Upgrades one simulated device on loopback with a package of 256 KiB through
// TcpUpgrade::transmitFile and prints the seconds from the call to its return,
// one line per round.

#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "core/run/tcpupgrade.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

constexpr int BodyLength = 256 * 1024;
constexpr int SignatureLength = 512;

// Replaces the worker's run with a single timed transmitFile. The inputs are set before start();
// ok and nanoseconds are written on the transfer's thread and read by main only after finished has
// ended the event loop.
class TimedTransfer final : public TcpUpgrade
{
public:
    QString file;
    QString address;
    bool ok = false;
    qint64 nanoseconds = 0;

protected:
    void run() override
    {
        QElapsedTimer clock;
        clock.start();
        // The image is taken as part of this expression, so its cost counts in the measured time
        // along with the transfer.
        ok = transmitFile(PackageImage::take(file), address);
        nanoseconds = clock.nsecsElapsed();
    }
};

// Writes 262144 - 512 = 261632 random bytes, 512 hex digits in the signature's place and a
// 7-character trailer, 262151 bytes in all. A file that cannot be opened or a short write gives
// false.
bool writePackage(const QString &path)
{
    QByteArray body(BodyLength - SignatureLength, Qt::Uninitialized);
    // The fixed seed yields the same bytes each time, so figures from different runs are for the
    // same package.
    QRandomGenerator random {7};
    for (char &byte : body)
        byte = char(random.bounded(256));
    for (int i = 0; i < SignatureLength; ++i)
        body += "0123456789abcdef"[random.bounded(16)];
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(body + "&A1&B2&") == BodyLength + 7;
}

[[noreturn]] void fail(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*.debug=false"));
    const QStringList args = app.arguments();
    if (args.size() != 4)
        fail("usage: bench_tcp_transfer DEVSIM ADDRESS ROUNDS");
    const QString devsim = args.at(1);
    const QString address = args.at(2);
    const int rounds = args.at(3).toInt();

    QTemporaryDir dir;
    const QString package = QDir(dir.path()).filePath(QStringLiteral("firmware.bin"));
    if (!dir.isValid() || !writePackage(package))
        fail("cannot write the package");

    QProcess device;
    device.start(devsim, {QStringLiteral("--tcp"), address, QStringLiteral("--stop-with-stdin")});
    // The first output of the simulator, awaited for up to ten seconds, is taken as the sign that
    // it is up; no transfer starts before it.
    if (!device.waitForStarted() || !device.waitForReadyRead(10000))
        fail("pellmore-devsim did not start");

    JobState::instance()->setCredentials(QStringLiteral("admin"), QStringLiteral("admin"));
    QTextStream out(stdout);
    for (int round = 0; round < rounds; ++round) {
        TimedTransfer transfer;
        transfer.file = package;
        transfer.address = address;
        // The signal comes from the transfer's thread while app lives on the main one, so the quit
        // is queued. It therefore still ends exec() below when the transfer is over before the
        // loop has begun.
        QObject::connect(&transfer, &QThread::finished, &app, &QCoreApplication::quit);
        transfer.start();
        app.exec();
        if (!transfer.ok)
            fail("the transfer failed");
        out << double(transfer.nanoseconds) / 1e9 << '\n';
        out.flush();
    }
    // The simulator was started with --stop-with-stdin, so closing its input asks it to end.
    // Waiting then gives it time to do so before the QProcess destructor would kill it.
    device.closeWriteChannel();
    device.waitForFinished();
    return 0;
}
