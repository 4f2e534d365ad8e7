#include "cli/callerwatch.h"

#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#include <tlhelp32.h>

#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

CallerWatch::CallerWatch(pid_t parentAtStart, QObject *parent)
    : QObject(parent)
    , parentAtStart(parentAtStart)
    , timer(new QTimer(this))
{
    timer->setInterval(PollIntervalMs);
    connect(timer, &QTimer::timeout, this, &CallerWatch::poll);
#ifdef Q_OS_WIN
    if (parentAtStart == 0)
        return;
    parentProcess = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(parentAtStart));
    if (!parentProcess) {
        parentGoneAtStart = ::GetLastError() == ERROR_INVALID_PARAMETER;
        return;
    }
    // An id passes to a new process once its own has ended: a "parent"
    // started after this process is another one.
    FILETIME created, ended, kernel, user, ownCreated;
    if (::GetProcessTimes(parentProcess, &created, &ended, &kernel, &user)
        && ::GetProcessTimes(::GetCurrentProcess(), &ownCreated, &ended, &kernel, &user)
        && ::CompareFileTime(&created, &ownCreated) > 0) {
        ::CloseHandle(parentProcess);
        parentProcess = nullptr;
        parentGoneAtStart = true;
    }
#endif
}

#ifdef Q_OS_WIN
CallerWatch::~CallerWatch()
{
    if (parentProcess)
        ::CloseHandle(parentProcess);
}

pid_t CallerWatch::parentProcessId()
{
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    ::CloseHandle(snapshot);
    return pid_t(parent);
}

bool CallerWatch::parentEnded() const
{
    if (parentGoneAtStart)
        return true;
    return parentProcess && ::WaitForSingleObject(parentProcess, 0) == WAIT_OBJECT_0;
}
#endif

void CallerWatch::start()
{
    timer->start();
    poll();
}

void CallerWatch::poll()
{
    QString what;
#ifdef Q_OS_WIN
    if (parentEnded())
#else
    if (::getppid() != parentAtStart)
#endif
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

#ifdef Q_OS_WIN
bool CallerWatch::readerGone(int fd)
{
    // A pipe whose reader closed its end is "closing"; Windows tells it
    // without a byte written. Files and consoles have no reader to lose.
    const HANDLE handle = HANDLE(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_PIPE)
        return false;
    struct PipeLocalInformation
    {
        ULONG type, configuration, maximumInstances, currentInstances, inboundQuota, readDataAvailable,
            outboundQuota, writeQuotaAvailable, state, end;
    } info = {};
    ULONG_PTR status[2] = {};
    using QueryFile = LONG(WINAPI *)(HANDLE, void *, void *, ULONG, int);
    constexpr int FilePipeLocalInformation = 24;
    constexpr ULONG PipeClosingState = 4;
    static const auto query = reinterpret_cast<QueryFile>(
        reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    if (!query || query(handle, status, &info, sizeof info, FilePipeLocalInformation) < 0)
        return false;
    return info.state == PipeClosingState;
}
#else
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
#endif
