#pragma once

#include <QByteArray>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Writes the terminal front end's output on a thread of its own, in the order
// it was handed over, so that a reader who stops reading (a paused pager, a
// log shipper that falls behind) holds up this thread alone: the transfers,
// served on the main thread, go on. What waits is kept in memory, at most a
// line or two per device. A stream whose reader has gone away (EPIPE) or that
// cannot grow (a full disk, a file size limit) takes nothing more: what is
// meant for it is dropped. Any thread.
class OutputWriter final
{
public:
    OutputWriter();
    // Writes everything handed over, then ends: output is dropped only where
    // it has nowhere to go.
    ~OutputWriter();
    OutputWriter(const OutputWriter &) = delete;
    OutputWriter &operator=(const OutputWriter &) = delete;

    void write(std::FILE *stream, const QByteArray &bytes);

private:
    void writeLoop();
    // Writer thread: the bytes to stream, unless it is broken.
    void writeNow(std::FILE *stream, const QByteArray &bytes);

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::FILE *, QByteArray>> waiting;
    // Streams a write failed on; the writer thread's alone.
    std::vector<std::FILE *> broken;
    bool ending = false;
    std::thread thread;
};
