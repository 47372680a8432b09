/*
 * Puts a query to a loaded track's engine and waits a limited time for its text reply. The callers
 * describe a query and leave the rest to ask, which picks the shared engine or the track's own by
 * MULTI_MODE, clears late replies from the queue, writes the word, waits, and turns a missing
 * reply into an error that tells an ended engine from a slow one. The latency and id lookups send
 * nothing and read the tables under their lock.
 */
#include "bridge/session/track_queries.h"

#include "bridge/session/engine_transport.h"
#include "bridge/session/vst3_processes.h"
#include "bridge/session/wedged_engine.h"

namespace tovel_session_lib::vst3_host
{
namespace
{
    struct Query
    {
        ReplyKind kind;
        std::string word;
        std::chrono::seconds wait;
        const char* what;
        /** Answered from the engine's message thread (else from its reader). */
        bool message = false;
    };

    // The reference points into the record, so the caller holds PROCESSES.lock and copies the
    // receiver before letting it go. Editor leaves the switch, so that the last return covers
    // every path.
    TextReceiver& receiver_of (Vst3Process& p, ReplyKind kind)
    {
        switch (kind)
        {
            case ReplyKind::State: return p.state_rx;
            case ReplyKind::EffectStates: return p.effect_states_rx;
            case ReplyKind::SchedStats: return p.sched_stats_rx;
            case ReplyKind::TrackMeters: return p.track_meters_rx;
            case ReplyKind::RecordingStarted: return p.recording_started_rx;
            case ReplyKind::RecordingStopped: return p.recording_stopped_rx;
            case ReplyKind::Editor: break;
        }
        return p.editor_rx;
    }

    Result<std::string> ask (const std::string& id, const Query& q)
    {
        TextReceiver rx;
        const bool shared = MULTI_MODE.load();
        std::shared_ptr<EngineEnd> engineEnd;
        // Taken before the query is written; it is used only when a probe went unanswered and
        // end_if_wedged has to judge the engine.
        const uint64_t place = next_message_work();
        if (shared)
        {
            auto found = multi_response_rx (id, q.kind);
            if (! found)
                return error (found.error());
            // Kept from before the wait: once the engine ends, its record leaves MULTI_PROC, and
            // only this pointer can still tell why.
            engineEnd = shared_engine_end();
            rx = std::move (*found);
            // A reply to an earlier query that timed out may still arrive and would pass for this
            // one's. Drained before the write, since draining after it could throw away the real
            // answer.
            rx.drain_stale();
            if (auto written = multi_track_write (id, q.word); ! written)
                return error (written.error());
        }
        else
        {
            std::shared_ptr<EngineInput> input;
            {
                std::lock_guard<std::mutex> hold (PROCESSES.lock);
                Vst3Process* engine = track_process (id);
                if (engine == nullptr)
                    return error (no_plugin (id));
                // Copied with the input while the lock is held, because the record may be
                // destroyed as soon as it is released.
                rx = receiver_of (*engine, q.kind);
                input = engine->input;
            }
            rx.drain_stale();
            // Written outside the table lock, so that one engine that stops reading stalls only its own track.
            if (auto written = input->write ({ q.word }); ! written)
                return error ("write " + q.word + ": " + written.error() + evict_track_after_failed_write (id, input));
        }
        // A shared engine whose message thread keeps a query waiting is asked, before the query
        // gives up, whether it still answers at all.
        const bool probes = shared && q.message;
        // The probe's time is taken out of the query's wait, not added to it: were the wait 10 s
        // and PROBE_WAIT 2 s, the first wait would last 8 s and the second 2 s.
        const std::chrono::milliseconds whole = q.wait;
        auto reply = rx.recv_reply (probes ? whole - PROBE_WAIT : whole, ! probes);
        std::optional<EngineProbe> probe;
        if (! reply && probes && ! rx.finished())
        {
            probe.emplace (EngineProbe::send());
            reply = rx.recv_reply (PROBE_WAIT);
        }
        if (! reply)
        {
            // The queue closes when the engine's output ends: the engine is gone, not slow.
            if (rx.finished())
                return error (shared ? shared_engine_gone_text (engineEnd) : track_engine_gone (id));
            const auto wedged = probe ? end_if_wedged (*probe, place) : std::nullopt;
            return error (std::string ("timeout waiting for ") + q.what + " (id=" + id + ")" + (wedged ? ": " + *wedged : std::string()));
        }
        // The reader queues this marker in place of a reply too long to keep; it must not reach a
        // caller as if it were the state itself.
        if (*reply == OVERLONG_REPLY)
            return error (OVERLONG_REPLY_ERROR + " (id=" + id + ")");
        return std::move (*reply);
    }
} // namespace

// The line goes to the engine as given. The message flag stays false, so a timeout here never
// probes the shared engine.
Result<std::string> track_request (const std::string& id, ReplyKind kind, const std::string& line, std::chrono::seconds wait,
                                   const char* what)
{
    return ask (id, { kind, line, wait, what });
}

Result<std::string> get_state (const std::string& id)
{
    return ask (id, { ReplyKind::State, "get_state", STATE_WAIT, "plugin state", true });
}

// Splits the reply at each bar and keeps empty parts, so that positions hold: "a||b" gives "a", ""
// and "b".
Result<std::vector<std::string>> get_effect_states (const std::string& id)
{
    auto reply = ask (id, { ReplyKind::EffectStates, "get_effect_states", EFFECT_STATES_WAIT, "effect states", true });
    if (! reply)
        return error (reply.error());
    std::vector<std::string> states;
    // Without this the loop would turn an empty reply into a list of one empty string.
    if (reply->empty())
        return states;
    size_t from = 0;
    for (;;)
    {
        const auto bar = reply->find ('|', from);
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

Result<int64_t> get_latency (const std::string& id)
{
    if (MULTI_MODE.load())
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        const MultiTrack* track = multi_track (id);
        if (track == nullptr)
            return error (no_plugin (id));
        return track->latency->load();
    }
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    const Vst3Process* engine = track_process (id);
    if (engine == nullptr)
        return error (no_plugin (id));
    // -1 stands for a record that has no latency cell.
    return engine->latency ? engine->latency->load() : int64_t { -1 };
}

// A shared track is listed from the moment its load is queued, a per-track one only after its
// engine's ready line.
std::vector<std::string> loaded_ids()
{
    std::vector<std::string> ids;
    if (MULTI_MODE.load())
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (MULTI_PROC.engine)
            for (const auto& [id, track] : MULTI_PROC.engine->tracks)
                ids.push_back (id);
        return ids;
    }
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    for (const auto& [id, engine] : PROCESSES.engines)
        ids.push_back (id);
    return ids;
}
} // namespace tovel_session_lib::vst3_host
