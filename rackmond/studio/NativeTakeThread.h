#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

/** The thread of a take writer, or of a take's preparation: started on a small stack of its own
    and joined by its owner. A writer needs little stack, and 64 lanes of the default 8 MiB would
    be mapped afresh for every take (the C library keeps only 40 MiB of stacks for reuse), which
    makes starting a 64-lane take several times slower. */
class NativeTakeThread
{
public:
    static constexpr size_t stackBytes = 256 * 1024;

    NativeTakeThread() = default;
    /** Joins a thread still running. */
    ~NativeTakeThread() { join(); }
    NativeTakeThread (const NativeTakeThread&) = delete;
    NativeTakeThread& operator= (const NativeTakeThread&) = delete;

    /** Runs `body` on a new thread; false when one was started already or the system cannot
        start another. */
    bool start (std::function<void()> body);
    bool joinable() const { return running; }
    /** Waits for the thread to end; nothing when none runs. */
    void join();

private:
    static void* enter (void* self);

    std::function<void()> work;
    pthread_t handle {};
    bool running = false;
};
