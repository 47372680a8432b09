#pragma once

#include <atomic>
#include <cstdint>

// The track statistics that "sched_stats" reports beside each track's own: the lead thread's
// timing, in microseconds and passes, which the lead thread writes and the report resets.
extern std::atomic<uint64_t> g_leadLoopLastUs;
extern std::atomic<uint64_t> g_leadLoopMaxUs;
extern std::atomic<uint64_t> g_leadLoopSumUs;
extern std::atomic<uint64_t> g_leadLoopCount;
extern std::atomic<uint32_t> g_leadLoopTracks;
