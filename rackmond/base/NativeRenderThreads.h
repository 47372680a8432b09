#pragma once

#include "rackmond/base/NativeThreadCheck.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <system_error>
#include <thread>
#if defined(__SSE__)
#include <immintrin.h>
#endif

/** The pieces the engine's render pools build on: worker threads that sleep on futex words, take
    a job by number, compute in the device thread's floating-point mode and scheduling class, and
    wake the device thread when the last job is done. Each pool keeps its own policy for how many
    workers a block wakes and how long the device thread spins. */
struct NativeRenderThreads
{
    // ---- Owner ------------------------------------------------------------------------------------
    /** Starts threads[0..wanted-1] (wanted clamped to 0..threads.size()), each named `name` and its
        index and running loop(lane) with lanes from 1; stops at the first thread that cannot be
        made. Returns how many run. */
    template <typename Loop>
    static int start (std::span<std::thread> threads, int wanted, const char* name, Loop loop)
    {
        const int most = (int) threads.size();
        wanted = wanted < 0 ? 0 : (wanted > most ? most : wanted);
        for (int i = 0; i < wanted; ++i)
        {
            try
            {
                threads[(size_t) i] = std::thread ([name, i, loop] {
                    nameThisThread (name, i);
                    // A worker renders on the device thread's behalf.
                    const NativeAudioThreadScope audioThread;
                    loop (i + 1);
                });
            }
            catch (const std::system_error&)
            {
                return i; // fewer workers: the device thread renders the rest
            }
        }
        return wanted;
    }
    /** One fewer than the machine's cores, at most `most`. */
    static int defaultWorkers (int most) noexcept;

    // ---- Device thread ----------------------------------------------------------------------------
    /** A block's word as the device thread publishes it: block number << 16 | lanes << 8 | count
        (lanes and count below 256), lane 0 being the device thread. */
    static constexpr uint64_t published (uint64_t block, int lanes, int count) noexcept
    {
        return (block << 16) | ((uint64_t) lanes << 8) | (uint64_t) count;
    }
    static constexpr uint64_t blockOf (uint64_t word) noexcept { return word >> 16; }
    static constexpr int lanesOf (uint64_t word) noexcept { return (int) ((word >> 8) & 0xff); }
    static constexpr int countOf (uint64_t word) noexcept { return (int) (word & 0xff); }

    static uint32_t currentFloatMode() noexcept
    {
#if defined(__SSE__)
        return _mm_getcsr();
#else
        return 0;
#endif
    }
    /** Reads this thread's scheduling class into policy and priority (unchanged when it cannot). */
    static void readSchedulingClass (std::atomic<int>& policy, std::atomic<int>& priority) noexcept;
    /** Sleeps until `finished` reaches `count`. A finishing thread calls countFinished: the flag is
        set before `finished` is read again and the finishing thread reads it after its increment
        (both sequentially consistent), so either it sees the flag and wakes this thread or the read
        here sees its increment; the futex wait returns at once on a stale value. */
    static void sleepUntilFinished (std::atomic<int32_t>& finished, std::atomic<bool>& waiting, int count) noexcept;

    // ---- Device thread or worker ------------------------------------------------------------------
    static void setFloatMode (uint32_t mode) noexcept
    {
#if defined(__SSE__)
        // Flush-to-zero and denormals-are-zero change results: a worker computes as the device would.
        if (_mm_getcsr() != mode)
            _mm_setcsr (mode);
#else
        (void) mode;
#endif
    }
    static void spinPause() noexcept
    {
#if defined(__SSE__)
        _mm_pause();
#endif
    }
    /** Takes a job whose slot holds the number of the block it was last taken in, by replacing an
        older number with `current` (acquire); false when another thread has. A thread that read an
        older block never takes a job of a newer one. */
    static bool take (std::atomic<uint64_t>& slot, uint64_t current) noexcept
    {
        uint64_t seen = slot.load (std::memory_order_acquire);
        while (seen < current)
            if (slot.compare_exchange_weak (seen, current, std::memory_order_acq_rel, std::memory_order_acquire))
                return true;
        return false;
    }
    /** Runs run(j) for each job of block `current` this thread takes: first those of `lane`
        (j mod lanes), then the other lanes' from the far end, where their own threads come last. */
    template <typename Run>
    static void takeJobs (std::span<std::atomic<uint64_t>> taken, uint64_t current, int lane, int lanes, int count, Run&& run)
    {
        for (int j = lane; j < count; j += lanes)
            if (take (taken[(size_t) j], current))
                run (j);
        for (int j = count - 1; j >= 0; --j)
            if (j % lanes != lane && take (taken[(size_t) j], current))
                run (j);
    }
    /** Counts one job finished, waking the device thread when it is the last of `count` and the
        device thread sleeps in sleepUntilFinished. */
    static void countFinished (std::atomic<int32_t>& finished, const std::atomic<bool>& waiting, int count) noexcept
    {
        if (finished.fetch_add (1) + 1 == count && waiting.load())
            wake (finished, 1);
    }
    /** Wakes up to `count` threads sleeping on `word`. */
    static void wake (std::atomic<uint32_t>& word, int count) noexcept;
    static void wake (std::atomic<int32_t>& word, int count) noexcept;

    // ---- Worker -----------------------------------------------------------------------------------
    /** Sleeps while `word` still holds `seen` (returns at once when it does not). */
    static void sleepWhile (std::atomic<uint32_t>& word, uint32_t seen) noexcept;
    /** Takes on the scheduling class the device thread published (policy below zero: none yet)
        when it differs from the one applied, which it then becomes. */
    static void followSchedulingClass (const std::atomic<int>& policy, const std::atomic<int>& priority,
                                       int& appliedPolicy, int& appliedPriority) noexcept;

private:
    static void nameThisThread (const char* name, int index) noexcept;
};
