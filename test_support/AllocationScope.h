#pragma once

// Counts the heap allocations a thread makes while a CountAllocations scope lives on it, to show
// that audio-thread calls never reach the heap, and the most memory the thread held at once, to
// show that work runs within a bound. The counting needs the hooks of AllocationCounter.h in one
// source file of the test program; this header may go in any number of them.

#include <atomic>
#include <cstdint>
#include <malloc.h>

namespace test_support
{
inline thread_local bool t_countAllocations = false;
inline std::atomic<int> g_allocations { 0 };
// Bytes taken minus bytes given back by the counting thread since its scope began, and their peak.
inline std::atomic<int64_t> g_netBytes { 0 };
inline std::atomic<int64_t> g_peakBytes { 0 };

inline void countAllocation()
{
    if (t_countAllocations)
        g_allocations.fetch_add (1, std::memory_order_relaxed);
}

inline void* countBytes (void* p)
{
    if (t_countAllocations && p != nullptr)
    {
        const int64_t net = g_netBytes.fetch_add ((int64_t) malloc_usable_size (p)) + (int64_t) malloc_usable_size (p);
        for (int64_t peak = g_peakBytes.load(); net > peak && ! g_peakBytes.compare_exchange_weak (peak, net);) {}
    }
    return p;
}

inline void uncountBytes (void* p)
{
    if (t_countAllocations && p != nullptr)
        g_netBytes.fetch_sub ((int64_t) malloc_usable_size (p));
}
} // namespace test_support

/** Counts this thread's allocations from construction to destruction. */
struct CountAllocations
{
    CountAllocations()
    {
        test_support::g_allocations = 0;
        test_support::g_netBytes = 0;
        test_support::g_peakBytes = 0;
        test_support::t_countAllocations = true;
    }
    ~CountAllocations() { test_support::t_countAllocations = false; }
    int count() const { return test_support::g_allocations.load(); }
    /** The most heap memory the thread held at once beyond what it held when the scope began. */
    int64_t peakBytes() const { return test_support::g_peakBytes.load(); }
};
