#include "cli/callerwatch.h"

#include <QTimer>

#include <poll.h>
#include <unistd.h>

CallerWatch::CallerWatch(pid_t parentAtStart, QObject *parent)
    : QObject(parent)
    , parentAtStart(parentAtStart)
    , timer(new QTimer(this))
{
    timer->setInterval(PollIntervalMs);
    connect(timer, &QTimer::timeout, this, &CallerWatch::poll);
}

void CallerWatch::start()
{
    timer->start();
    poll();
}

void CallerWatch::poll()
{
    QString what;
    if (::getppid() != parentAtStart)
        what = QStringLiteral("its parent process ended");
    else if (readerGone(STDOUT_FILENO))
        what = QStringLiteral("the reader of its standard output went away");
    else if (readerGone(STDERR_FILENO))
        what = QStringLiteral("the reader of its standard error went away");
    if (what.isEmpty())
        return;
    timer->stop();
    emit gone(what);
}

bool CallerWatch::readerGone(int fd)
{
    // No events asked for: poll still reports the end of the other side
    // without writing a byte (POLLERR on a pipe without readers, POLLHUP on
    // a socket or terminal). A closed descriptor (POLLNVAL) has no reader to lose.
    struct pollfd watched = {fd, 0, 0};
    if (::poll(&watched, 1, 0) != 1)
        return false;
    return (watched.revents & (POLLERR | POLLHUP)) != 0;
}
