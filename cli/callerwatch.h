#pragma once

#include <QObject>
#include <QString>

#include <sys/types.h>

class QTimer;

// --stop-with-parent: notices that the program that started pellmore-batch
// has gone away. Its parent process ended (pellmore-batch now belongs to
// another one), or the reader of its standard output or error closed its
// end: an ssh session whose connection dropped gives no SIGHUP without a
// terminal, and an Ansible task broken off leaves its pipes unread. Polled
// from the main thread's event loop; reports once. On Windows the parent is
// held by its handle (a process started from no Windows process, as under
// Wine from a Linux shell, has none to watch) and a reader is gone when the
// pipe of standard output or error is closing.
class CallerWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CallerWatch)

public:
    static constexpr int PollIntervalMs = 500;

    // parentAtStart: getppid() as early as main could read it.
    explicit CallerWatch(pid_t parentAtStart, QObject *parent = nullptr);
#ifdef Q_OS_WIN
    ~CallerWatch() override;
    // The id of the process that started this one; 0 when there is none.
    static pid_t parentProcessId();
#endif

    void start();

signals:
    // What was seen, such as "its parent process ended".
    void gone(const QString &what);

private:
    void poll();
    // Standard output or error has no reader left (a pipe) or its peer
    // closed (a socket, a terminal hung up).
    static bool readerGone(int fd);

    pid_t parentAtStart;
    QTimer *timer;
#ifdef Q_OS_WIN
    bool parentEnded() const;
    // Held from the start, so that the id cannot pass to another process unseen.
    void *parentProcess = nullptr;
    bool parentGoneAtStart = false;
#endif
};
