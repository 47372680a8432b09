/*
 * Defines the process-wide values; their constant initialisers are in place before any other
 * static constructor can run.
 */
#include "rackmond/host/EngineGlobals.h"

int g_requestedBuffer = 0;
std::atomic<bool> g_renderRun { false };
std::atomic<int64_t> g_masterAnchorOffset { 0 };
std::atomic<uint64_t> g_leadLoopLastUs { 0 };
std::atomic<uint64_t> g_leadLoopMaxUs { 0 };
std::atomic<uint64_t> g_leadLoopSumUs { 0 };
std::atomic<uint64_t> g_leadLoopCount { 0 };
std::atomic<uint32_t> g_leadLoopTracks { 0 };
