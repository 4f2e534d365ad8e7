/*
 * Lowers the process's soft file size limit and restores the saved state on destruction.
 */
#include "filesizelimit.h"

#include <csignal>

FileSizeLimit::FileSizeLimit()
{
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
}

bool FileSizeLimit::set(long long bytes)
{
    struct rlimit limit = saved;
    // The hard limit stays as saved: an unprivileged process could not raise it again.
    limit.rlim_cur = rlim_t(bytes);
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}
