#include "heldchecks.h"

#include "gui/upgrade/packagechecker.h"

#include <QSemaphore>
#include <QThread>

#include <atomic>

namespace {

// More than any test holds.
constexpr int ReleaseAll = 1000;

} // namespace

// Shared with the seam, which may still run after the test has gone on.
struct HeldChecks::State
{
    QSemaphore open;
    std::atomic<int> count {0};
    std::atomic<QThread *> thread {nullptr};
    int heldCount = 0;
};

HeldChecks::HeldChecks(PackageChecker &checker, int heldCount)
    : state(std::make_shared<State>())
{
    state->heldCount = heldCount;
    const std::shared_ptr<State> shared = state;
    checker.setCheckGate([shared] {
        shared->thread = QThread::currentThread();
        if (++shared->count <= shared->heldCount)
            shared->open.acquire();
    });
}

HeldChecks::~HeldChecks()
{
    state->open.release(ReleaseAll);
}

void HeldChecks::release()
{
    state->open.release();
}

int HeldChecks::count() const
{
    return state->count;
}

QThread *HeldChecks::thread() const
{
    return state->thread;
}
