#include "cli/outputwriter.h"

OutputWriter::OutputWriter()
    : thread([this] { writeLoop(); })
{
}

OutputWriter::~OutputWriter()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    changed.notify_all();
    thread.join();
}

void OutputWriter::write(std::FILE *stream, const QByteArray &bytes)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        waiting.emplace_back(stream, bytes);
    }
    changed.notify_all();
}

void OutputWriter::writeLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return ending || !waiting.empty(); });
        if (waiting.empty())
            return;
        const std::pair<std::FILE *, QByteArray> next = std::move(waiting.front());
        waiting.pop_front();
        // Written without the lock: the write may wait for the reader.
        lock.unlock();
        std::fwrite(next.second.constData(), 1, size_t(next.second.size()), next.first);
        std::fflush(next.first);
        lock.lock();
    }
}
