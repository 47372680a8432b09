#pragma once

#include <cstdint>
#include <string>

/** Real-time scheduling for the engine's audio threads, asked for without the audio thread ever
    waiting: a thread hands its id to one helper thread of the process, which makes it SCHED_FIFO
    itself where RLIMIT_RTPRIO (or the process's privileges) allow it, else asks RealtimeKit on the
    system bus (org.freedesktop.RealtimeKit1, with RLIMIT_RTTIME set as it requires), and when
    neither can, leaves the thread as it is and says so once on stderr, with how to allow it.
    Requests are a fixed ring of atomic words and a futex the helper sleeps on: handing one over
    is a few atomic stores and one wake. */
struct NativeRealtime
{
    /** The device thread's priority where the system grants it (RealtimeKit may give less). */
    static constexpr int audioPriority = 20;

    // ---- Owner threads (never the audio thread) ---------------------------------------------------
    /** Starts the helper thread of this process; later calls do nothing. */
    static void start();

    // ---- Audio threads ----------------------------------------------------------------------------
    /** The device thread, at its first block after a start: when this thread is not real-time,
        hands it to the helper to be made so at audioPriority. False when there is no helper yet or
        the ring is full (nothing is asked then). */
    static bool requestDeviceThread() noexcept;
    /** A render worker that may not take the device thread's class itself: hands it to the helper,
        which asks RealtimeKit for `policy` and `priority` (SCHED_FIFO or SCHED_RR). */
    static bool requestClass (int policy, int priority) noexcept;

    // ---- Any thread -------------------------------------------------------------------------------
    /** Moves on each time the helper has changed a thread's scheduling: a pool reads its device
        thread's class again then. */
    static uint32_t changes() noexcept;
    /** Requests the helper has finished with, whatever their outcome. */
    static uint64_t requestsHandled() noexcept;
    /** This thread's policy (the reset-on-fork flag taken off) and priority, read from the kernel:
        the C library keeps its own copy for a thread whose class it set, and the helper changes
        threads behind its back. */
    static void readThisThread (int& policy, int& priority) noexcept;
    static bool isRealtimePolicy (int policy) noexcept;
    /** "SCHED_FIFO 20", "SCHED_OTHER" and the like. */
    static std::string describe (int policy, int priority);
};
