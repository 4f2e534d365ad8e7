#pragma once

#include <sys/resource.h>

// While it lives and once set, no file of this process may grow past a size:
// a full disk for every file written meanwhile. A write past it fails (EFBIG)
// instead of raising SIGXFSZ. The limit is the process's: set it only while
// no other thread of the test writes files it needs.
class FileSizeLimit
{
public:
    FileSizeLimit();
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool set(long long bytes);

private:
    struct rlimit saved;
    void (*previousHandler)(int);
};
