/*
 * Each watch() resets the figures and spins a local event loop, while tick(), driven by the timer,
 * records the gaps and ends that loop.
 */
#include "stallwatch.h"

#include <QEventLoop>

StallWatch::StallWatch()
{
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    connect(&ticker, &QTimer::timeout, this, &StallWatch::tick);
}

bool StallWatch::watch(const std::function<void()> &action, const std::function<bool()> &done, int limitMs)
{
    QEventLoop watched;
    loop = &watched;
    isDone = done;
    limit = limitMs;
    reached = false;
    longestNs = 0;
    // The action runs as an event of the loop, so that its own time counts.
    QTimer::singleShot(0, &watched, action);
    sinceStart.start();
    sinceLastTick.start();
    ticker.start();
    watched.exec();
    ticker.stop();
    loop = nullptr;
    return reached;
}

void StallWatch::tick()
{
    // An action that blocks the loop for 80 ms holds back the next tick, so the gap read here is
    // about 80 ms.
    longestNs = std::max(longestNs, sinceLastTick.nsecsElapsed());
    sinceLastTick.start();
    // Asked before the limit is looked at, so a condition that holds on a late tick still counts
    // as reached.
    reached = isDone();
    if (reached || sinceStart.elapsed() > limit)
        loop->quit();
}
