#pragma once

#include <memory>

class PackageChecker;
class QThread;

// Holds the package checks of a PackageChecker on their thread until released,
// through the checker's seam, and counts them. The first `heldCount` checks
// wait; later ones pass. Everything held is let go on destruction, so that a
// test that fails midway leaves no thread waiting.
class HeldChecks
{
public:
    explicit HeldChecks(PackageChecker &checker, int heldCount = 1);
    ~HeldChecks();
    HeldChecks(const HeldChecks &) = delete;
    HeldChecks &operator=(const HeldChecks &) = delete;

    void release();
    // The checks begun so far, and the thread of the last one.
    int count() const;
    QThread *thread() const;

private:
    struct State;
    std::shared_ptr<State> state;
};
