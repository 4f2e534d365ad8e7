#pragma once

#include <QByteArray>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// Writes the terminal front end's output on a thread of its own, in the order
// it was handed over, so that a reader who stops reading (a paused pager, a
// log shipper that falls behind) holds up this thread alone: the transfers,
// served on the main thread, go on. What waits is kept in memory, at most a
// line or two per device. Any thread.
class OutputWriter final
{
public:
    OutputWriter();
    // Writes everything handed over, then ends: output is never dropped.
    ~OutputWriter();
    OutputWriter(const OutputWriter &) = delete;
    OutputWriter &operator=(const OutputWriter &) = delete;

    void write(std::FILE *stream, const QByteArray &bytes);

private:
    void writeLoop();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::FILE *, QByteArray>> waiting;
    bool ending = false;
    std::thread thread;
};
