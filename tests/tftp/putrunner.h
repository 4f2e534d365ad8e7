#pragma once

#include "core/package/packageimage.h"
#include "core/transfer/tftp.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

// Runs one Tftp::put on a thread of its own, as the upgrade worker does, while
// the test's thread serves the client's socket.
class PutRunner
{
public:
    PutRunner(Tftp &tftp, const QString &file, const QString &address, int limitSeconds = 60,
              quint16 port = 69)
        : tftp(tftp)
    {
        // Taken here as the run takes it when it starts; a file that cannot be
        // read gives no copy, which the put refuses.
        const std::shared_ptr<const PackageImage> package = PackageImage::take(file);
        thread.reset(QThread::create(
            [=, &tftp] { succeeded = tftp.put(package, address, port, limitSeconds, &why); }));
        clock.start();
        thread->start();
    }
    ~PutRunner()
    {
        tftp.cancel();
        thread->wait();
    }

    bool isFinished() const { return thread->isFinished(); }
    // Serves the test thread's sockets in a real event loop until the put has returned.
    bool waitForFinished(int timeoutMs)
    {
        QEventLoop loop;
        QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        if (!thread->isFinished())
            loop.exec();
        return thread->isFinished();
    }
    bool result() const
    {
        thread->wait();
        return succeeded;
    }
    // The reason the put gave; read once it has returned.
    OutcomeReason reason() const
    {
        thread->wait();
        return why;
    }
    qint64 elapsedMs() const { return clock.elapsed(); }

private:
    Tftp &tftp;
    std::unique_ptr<QThread> thread;
    QElapsedTimer clock;
    std::atomic<bool> succeeded {false};
    OutcomeReason why;
};
