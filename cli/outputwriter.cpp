/*
 * Callers append to a queue under the mutex, and one thread takes entries off its front and writes
 * them, so write() returns before its bytes are out and reports no failure.
 */
#include "cli/outputwriter.h"

#include <algorithm>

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
        // Empty here means ending is set: entries still queued at destruction are written before
        // the join returns.
        if (waiting.empty())
            return;
        // Taken out of the deque while locked, because write() may append during the unlocked
        // write.
        const std::pair<std::FILE *, QByteArray> next = std::move(waiting.front());
        waiting.pop_front();
        // Written without the lock: the write may wait for the reader.
        lock.unlock();
        writeNow(next.first, next.second);
        lock.lock();
    }
}

void OutputWriter::writeNow(std::FILE *stream, const QByteArray &bytes)
{
    if (std::find(broken.begin(), broken.end(), stream) != broken.end())
        return;
    const size_t written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Flushing each entry brings an error hidden by buffering to light here.
    if (std::fflush(stream) != 0 || written != size_t(bytes.size())) {
        // Nothing more is tried there; the run goes on without it.
        broken.push_back(stream);
        std::clearerr(stream);
    }
}
