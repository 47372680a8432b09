#pragma once

#include <atomic>
#include <cstdint>

/** Process-wide state of the engine. Plain values are written before the threads that read them
    start, or on the message thread; the atomics are shared with running threads. */

/** The --buffer value; 0 when absent (device start-up then uses 256). */
extern int g_requestedBuffer;
/** The per-track PCM stream thread runs while this is set. */
extern std::atomic<bool> g_renderRun;
/** Master anchor offset in samples. */
extern std::atomic<int64_t> g_masterAnchorOffset;
/** Lead-thread timing, in microseconds and passes. */
extern std::atomic<uint64_t> g_leadLoopLastUs;
extern std::atomic<uint64_t> g_leadLoopMaxUs;
extern std::atomic<uint64_t> g_leadLoopSumUs;
extern std::atomic<uint64_t> g_leadLoopCount;
extern std::atomic<uint32_t> g_leadLoopTracks;
