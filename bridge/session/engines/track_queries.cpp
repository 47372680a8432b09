/*
 * Sends questions about loaded tracks to the mode in force, each as a reply kind, a line to write,
 * a longest wait and a name for the time-out message. Replies are passed on as the engine wrote
 * them, except the effect states, which are split into a list.
 */
#include "bridge/session/engines/track_queries.h"

#include "bridge/session/engines/engine_mode.h"

namespace tovel_session_lib::vst3_host
{
namespace
{
    Result<std::string> ask (const std::string& id, const TrackQuery& q) { return mode_in_force().query (id, q); }
} // namespace

Result<std::string> track_request (const std::string& id, ReplyKind kind, const std::string& line, std::chrono::seconds wait,
                                   const char* what)
{
    return ask (id, { kind, line, wait, what });
}

Result<std::string> get_state (const std::string& id)
{
    return ask (id, { ReplyKind::State, "get_state", STATE_WAIT, "plugin state", true });
}

Result<std::vector<std::string>> get_effect_states (const std::string& id)
{
    auto reply = ask (id, { ReplyKind::EffectStates, "get_effect_states", EFFECT_STATES_WAIT, "effect states", true });
    if (! reply)
        return error (reply.error());
    std::vector<std::string> states;
    // Without this check the loop would turn an empty reply into one empty state, and a track
    // without effects would seem to have one.
    if (reply->empty())
        return states;
    size_t from = 0;
    for (;;)
    {
        const auto bar = reply->find ('|', from);
        // There is one state more than there are bars, and empty ones keep their place in the
        // chain: "a||b" gives "a", "" and "b".
        states.push_back (reply->substr (from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos)
            return states;
        from = bar + 1;
    }
}

Result<std::string> sched_stats (const std::string& id)
{
    return ask (id, { ReplyKind::SchedStats, "sched_stats", SCHED_STATS_WAIT, "sched stats" });
}

Result<std::string> track_meters (const std::string& id)
{
    return ask (id, { ReplyKind::TrackMeters, "track_meters", TRACK_METERS_WAIT, "track meters" });
}

Result<std::string> editor_snapshot (const std::string& id)
{
    return ask (id, { ReplyKind::Editor, "editor_snapshot", EDITOR_SNAPSHOT_WAIT, "editor snapshot", true });
}

Result<int64_t> get_latency (const std::string& id) { return mode_in_force().latency (id); }

std::vector<std::string> loaded_ids() { return mode_in_force().track_ids(); }
} // namespace tovel_session_lib::vst3_host
