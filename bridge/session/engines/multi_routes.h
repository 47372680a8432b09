#pragma once
// The shared engine's routing table: where its reply reader sends each track's lines.

#include "bridge/session/engines/reply_channel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovel_session_lib::vst3_host
{
/** The latest latency an engine reported for a track, in samples (-1 until one arrives), and how
    many reports came: the engine reports the latency after every change of a track's effect
    chain, so a caller can wait for the report that follows its line. */
class TrackLatency
{
public:
    int64_t load() const { return value.load(); }

    /** One report of the engine, with what its effect change left out when it says so. */
    void store (int64_t latency, std::string refused = {})
    {
        value.store (latency);
        {
            std::lock_guard<std::mutex> hold (lock);
            ++count;
            if (! refused.empty())
            {
                lastRefused = std::move (refused);
                refusedAt = count;
            }
        }
        changed.notify_all();
    }

    /** What the latest report after the first `seen` ones said was left out of an effect change;
        empty when none said so. */
    std::string refused_after (uint64_t seen) const
    {
        std::lock_guard<std::mutex> hold (lock);
        return refusedAt > seen ? lastRefused : std::string();
    }

    /** How many reports came so far. */
    uint64_t reports() const
    {
        std::lock_guard<std::mutex> hold (lock);
        return count;
    }

    /** No report will come any more: the engine's output has ended or the track has gone. */
    void close()
    {
        {
            std::lock_guard<std::mutex> hold (lock);
            closed = true;
        }
        changed.notify_all();
    }

    enum class Next
    {
        Reported,
        Closed,
        TimedOut
    };

    /** Waits up to the time-out for a report after the first `seen` ones. */
    Next wait_after (uint64_t seen, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait_for (hold, timeout, [&] { return count > seen || closed; });
        if (count > seen)
            return Next::Reported;
        return closed ? Next::Closed : Next::TimedOut;
    }

private:
    std::atomic<int64_t> value { -1 };
    mutable std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 0;
    bool closed = false;
    std::string lastRefused;
    uint64_t refusedAt = 0;
};

using LatencyCell = std::shared_ptr<TrackLatency>;

/** The sending side of one track of the shared engine, fed by its reply reader. */
struct MultiTx
{
    TextSender loaded, state, effect_states, sched_stats, track_meters, editor;
    TextSender recording_started, recording_stopped;
    LatencyCell latency;
};

/** The shared engine's routing table, shared by its record and its reply reader. */
struct Routes
{
    std::mutex lock;
    std::map<std::string, MultiTx> tracks;
    /** The highest number the engine's message thread answered a "ping" with, and its signal. */
    int64_t pong = 0;
    std::condition_variable ponged;
};
} // namespace tovel_session_lib::vst3_host
