/*
 * Diverts the process's standard error into a pipe, then sorts what was caught: the library's
 * lines go to the caller, the rest back to standard error. The constructor takes a process-wide
 * lock and sets up the pipe; take, called directly or by the destructor, undoes both. Since a
 * mutex must be released by the thread that locked it, the first take has to run on the thread
 * that made the object.
 */
#include "core/export/librarymessages.h"

#include <QList>

#include <cstdio>
#include <mutex>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::mutex &captureLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

LibraryMessages::LibraryMessages()
{
#ifdef Q_OS_UNIX
    captureLock().lock();
    // Set before anything can fail, so that take releases the lock even when no pipe was set up.
    active = true;
    int ends[2];
    // Non-blocking: past what the pipe holds a write fails instead of waiting
    // for a reader that only reads once the library call has returned.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    std::fflush(stderr);
    savedError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (savedError < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
        if (savedError >= 0)
            ::close(savedError);
        savedError = -1;
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    ::close(ends[1]);
    pipeRead = ends[0];
#endif
}

LibraryMessages::~LibraryMessages()
{
    take();
}

void LibraryMessages::restore()
{
#ifdef Q_OS_UNIX
    // Text still buffered belongs to the capture and must reach the pipe before the switch back.
    std::fflush(stderr);
    if (savedError >= 0) {
        ::dup2(savedError, STDERR_FILENO);
        ::close(savedError);
        savedError = -1;
    }
#endif
}

QByteArray LibraryMessages::take()
{
    if (!active)
        return QByteArray();
    QByteArray caught;
#ifdef Q_OS_UNIX
    // Once standard error is back, the pipe has no writer left: it reads to its end.
    restore();
    if (pipeRead >= 0) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(pipeRead, buffer, sizeof buffer)) > 0) {
            if (caught.size() < MaxBytes)
                caught.append(buffer, int(qMin<ssize_t>(got, MaxBytes - caught.size())));
        }
        ::close(pipeRead);
        pipeRead = -1;
    }
#endif
    active = false;
    captureLock().unlock();

    QByteArray library;
    QByteArray others;
    const QList<QByteArray> lines = caught.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // The empty piece after a final newline is not a line; empty lines before it are kept.
        if (lines.at(i).isEmpty() && i == lines.size() - 1)
            break;
        (isLibraryLine(lines.at(i)) ? library : others) += lines.at(i) + '\n';
    }
    if (!others.isEmpty()) {
        std::fwrite(others.constData(), 1, size_t(others.size()), stderr);
        std::fflush(stderr);
    }
    return library;
}

bool LibraryMessages::isLibraryLine(const QByteArray &line)
{
    return line.startsWith("[ERROR]") || line.startsWith("[WARNING]");
}
