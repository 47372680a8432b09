/*
 * Holds the futex and scheduling calls under the render pools. The device thread publishes its
 * class with readSchedulingClass and workers copy it with followSchedulingClass. Workers sleep in
 * sleepWhile, the device thread in sleepUntilFinished until the last job is counted. The futexes
 * are private to the process, so sleeper and waker must both belong to it.
 */
#include "rackmond/base/NativeRenderThreads.h"

#include "rackmond/base/NativeRealtime.h"

#include <cstdio>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

int NativeRenderThreads::defaultWorkers (int most) noexcept
{
    const int cores = (int) std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, which gives no workers. With
    // most at 4, 8 cores give 4 and 3 cores give 2.
    return cores <= 1 ? 0 : (cores - 1 > most ? most : cores - 1);
}

void NativeRenderThreads::readSchedulingClass (std::atomic<int>& policy, std::atomic<int>& priority) noexcept
{
    // Stays at -1 if the kernel read fails, which leaves the published class untouched.
    int p = -1, prio = 0;
    NativeRealtime::readThisThread (p, prio);
    if (p < 0)
        return;
    priority.store (prio, std::memory_order_relaxed);
    policy.store (p, std::memory_order_relaxed);
}

void NativeRenderThreads::sleepUntilFinished (std::atomic<int32_t>& finished, std::atomic<bool>& waiting, int count) noexcept
{
    waiting.store (true);
    // Loops because a signal or stray wake can end the wait before the count is reached.
    for (int seen = finished.load(); seen < count; seen = finished.load())
        syscall (SYS_futex, reinterpret_cast<int32_t*> (&finished), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    waiting.store (false, std::memory_order_relaxed);
}

void NativeRenderThreads::wake (std::atomic<uint32_t>& word, int count) noexcept
{
    syscall (SYS_futex, reinterpret_cast<uint32_t*> (&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void NativeRenderThreads::wake (std::atomic<int32_t>& word, int count) noexcept
{
    syscall (SYS_futex, reinterpret_cast<int32_t*> (&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void NativeRenderThreads::sleepWhile (std::atomic<uint32_t>& word, uint32_t seen) noexcept
{
    syscall (SYS_futex, reinterpret_cast<uint32_t*> (&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void NativeRenderThreads::followSchedulingClass (const std::atomic<int>& policy, const std::atomic<int>& priority,
                                                 int& appliedPolicy, int& appliedPriority) noexcept
{
    const int p = policy.load (std::memory_order_relaxed), prio = priority.load (std::memory_order_relaxed);
    if (p < 0 || (p == appliedPolicy && prio == appliedPriority))
        return;
    sched_param param {};
    param.sched_priority = prio;
    // A class this thread may not take itself (RealtimeKit gave the device thread its own) is
    // asked for by the helper; either way it is not tried again until the device's class moves.
    if (sched_setscheduler (0, p, &param) != 0)
        NativeRealtime::requestClass (p, prio);
    appliedPolicy = p;
    appliedPriority = prio;
}

void NativeRenderThreads::nameThisThread (const char* name, int index) noexcept
{
    char text[16]; // the kernel keeps 15 characters of a thread's name
    // Cut to fit with its terminator; pthread_setname_np refuses a longer name outright.
    std::snprintf (text, sizeof text, "%s%d", name, index);
    pthread_setname_np (pthread_self(), text);
}
