#pragma once
// The shared engine's routing table: where its reply reader sends each track's lines.

#include "bridge/session/reply_channel.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovel_session_lib::vst3_host
{
/** The latest latency an engine reported for a track, in samples; -1 until one arrives. */
using LatencyCell = std::shared_ptr<std::atomic<int64_t>>;

/** The sending side of one track of the shared engine, fed by its reply reader. */
struct MultiTx
{
    TextSender loaded, state, effect_states, sched_stats, track_meters, editor;
    LatencyCell latency;
};

/** The shared engine's routing table, shared by its record and its reply reader. */
struct Routes
{
    std::mutex lock;
    std::map<std::string, MultiTx> tracks;
};
} // namespace tovel_session_lib::vst3_host
