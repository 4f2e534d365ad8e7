#include "core/package/packageimage.h"
#include "core/transfer/tftp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>

#include <cstdio>
#include <cstdlib>

// One put with Tftp, as the upgrade worker makes it: the client serves its
// socket on the main thread while another thread waits in put().
// Usage: bench_tftp_put FILE ADDRESS [BLKSIZE WINDOWSIZE]. With the last two
// the write request asks for those options and tsize. Prints the seconds the
// put took and, on standard error, nothing unless it failed.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: bench_tftp_put FILE ADDRESS [BLKSIZE WINDOWSIZE]\n");
        return 2;
    }
    // Only warnings: the script takes anything on stderr for a failure.
    QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*.debug=false\npellmore.*.info=false"));
    const QString file = QString::fromLocal8Bit(argv[1]);
    const QString address = QString::fromLocal8Bit(argv[2]);

    // The window takes its copy once per run, before the first device.
    const std::shared_ptr<const PackageImage> package = PackageImage::take(file);
    Tftp tftp;
    if (argc == 5)
        tftp.setOptions(TftpOptions::asked(std::atoi(argv[3]), std::atoi(argv[4])));
    bool succeeded = false;
    QElapsedTimer clock;
    QThread *worker = QThread::create([&] { succeeded = tftp.put(package, address, 69, 60); });
    QObject::connect(worker, &QThread::finished, &app, &QCoreApplication::quit);
    clock.start();
    worker->start();
    app.exec();
    worker->wait();
    delete worker;
    std::printf("%.4f\n", clock.nsecsElapsed() / 1e9);
    return succeeded ? 0 : 1;
}
