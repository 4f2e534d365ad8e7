#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class QEventLoop;

// Runs the event loop until a condition holds and measures its longest stall:
// a precise 1 ms timer notes the time between two of its ticks, and the
// longest of these gaps is what the window could not answer for. GUI thread.
class StallWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StallWatch)

public:
    StallWatch();

    // Runs `action` from inside the watched loop, then turns the loop until
    // `done` holds or `limitMs` passed; false on the limit.
    bool watch(const std::function<void()> &action, const std::function<bool()> &done, int limitMs);
    double longestStallMs() const { return longestNs / 1e6; }

private:
    void tick();

    QTimer ticker;
    QElapsedTimer sinceLastTick;
    QElapsedTimer sinceStart;
    qint64 longestNs = 0;
    std::function<bool()> isDone;
    int limit = 0;
    bool reached = false;
    QEventLoop *loop = nullptr;
};
