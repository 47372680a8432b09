/*
 * Turns calls about tracks, effects, recording, notes and transport into text lines for the
 * engine. In shared mode one process holds the tracks, its record is guarded by MULTI_PROC.lock
 * and a track's lines start with "t <id> "; otherwise a track has an engine of its own in
 * PROCESSES. Plain settings return once the line is sent, while effect chain changes wait for a
 * latency report and recording calls for a reply. Scheduled notes and shared unloads queue their
 * lines under the lock and wait for the write after releasing it.
 */
#include "bridge/session/track_commands.h"

#include "bridge/session/engine_numbers.h"
#include "bridge/session/engine_replies.h"
#include "bridge/session/engine_transport.h"
#include "bridge/session/loopback_streams.h"
#include "bridge/session/recording_replies.h"
#include "bridge/session/track_load.h"
#include "bridge/session/track_queries.h"
#include "bridge/session/vst3_processes.h"
#include "bridge/session/wedged_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tovel_session_lib::vst3_host
{
namespace
{
    // An int32_t converts equally well to all three parameter types, so such a call would be
    // ambiguous; callers write int64_t { band } to choose the integer form.
    std::string num (double v) { return engine_number (v); }
    std::string num (float v) { return engine_number (v); }
    std::string num (int64_t v) { return engine_number (v); }
    std::string flag (bool on) { return on ? "1" : "0"; }

    // Items are joined with '|' unescaped: one holding '|' would reach the engine as two items.
    Result<std::string> joined (const std::vector<std::string>& items, const char* what)
    {
        // Empty items keep their place: "a", "" and "b" give "a||b". An empty list gives an empty
        // string.
        std::string out;
        for (size_t i = 0; i < items.size(); ++i)
        {
            if (items[i].find ('|') != std::string::npos)
                return error (std::string ("invalid character '|' in ") + what);
            if (i > 0)
                out.push_back ('|');
            out += items[i];
        }
        return out;
    }

    // The engine reports the track's latency once it has replaced the effect chain, so the report
    // after the line tells that the chain is in, and names the bundles it left out; an engine that
    // dies loading a plug-in instead ends its output, which closes the report count. In the shared
    // engine a change that does not come back in time asks whether the engine still answers.
    Status send_and_await_chain (const std::string& id, const std::string& line, const std::string& what)
    {
        // Read once, so the waits and the error texts below all follow the same mode.
        const bool shared = MULTI_MODE.load();
        // Stays empty when the track is not found; it is then left to send to report that, and
        // there is nothing to wait for.
        LatencyCell latency;
        std::shared_ptr<EngineEnd> engineEnd;
        std::shared_ptr<EngineInput> input;
        uint64_t work = 0;
        if (shared)
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (const MultiTrack* track = multi_track (id))
            {
                // These shared pointers outlive the lock: the engine's record may be dropped
                // during the wait, yet its end and its input are still needed afterwards.
                latency = track->latency;
                engineEnd = MULTI_PROC.engine->end;
                input = MULTI_PROC.engine->input;
                // Noted before the line goes out, so the work is on record by the time the engine
                // can start on it.
                work = note_message_work ("inserting " + what + " on track " + id, EFFECT_CHAIN_WAIT);
            }
        }
        else
        {
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            if (const Vst3Process* engine = track_process (id))
                latency = engine->latency;
        }
        // Taken before sending, because the report may arrive before the wait begins. With 3
        // reports seen, the wait is over at the fourth, even if that is already in.
        const uint64_t seen = latency ? latency->reports() : 0;
        if (auto sent = send (id, line); ! sent)
        {
            end_message_work (input, work);
            return sent;
        }
        if (! latency)
            return {};
        const auto deadline = std::chrono::steady_clock::now() + EFFECT_CHAIN_WAIT;
        // In shared mode the first wait stops PROBE_WAIT early, which leaves time to ask the
        // engine for a sign of life within the same overall limit.
        auto next = latency->wait_after (seen, shared ? EFFECT_CHAIN_WAIT - PROBE_WAIT : EFFECT_CHAIN_WAIT);
        std::optional<EngineProbe> probe;
        if (shared && next == TrackLatency::Next::TimedOut)
        {
            probe.emplace (EngineProbe::send());
            // Still counts from the first "seen", so a report that came while the probe was being
            // sent is not lost. The remaining time is held at zero or more, as sending may have
            // used it up.
            next = latency->wait_after (seen, std::max (std::chrono::duration_cast<std::chrono::milliseconds> (
                                                            deadline - std::chrono::steady_clock::now()),
                                                        std::chrono::milliseconds (0)));
        }
        // Judged only after the second wait has timed out too; a chain that arrives late is still
        // a success.
        std::optional<std::string> wedged;
        if (probe && next == TrackLatency::Next::TimedOut)
            wedged = end_if_wedged (*probe, work);
        // Only a report shows that the work is done. In per-track mode input is null and work is
        // 0, so both calls must accept these values.
        if (next == TrackLatency::Next::Reported)
            end_message_work (input, work);
        else
            abandon_message_work (input, work);
        switch (next)
        {
            case TrackLatency::Next::Reported:
                // A report alone is not success: if the engine left bundles out, the call fails
                // with their names although the chain has been replaced.
                if (const auto refused = not_inserted_text (latency->refused_after (seen)); ! refused.empty())
                    return error (refused);
                return {};
            case TrackLatency::Next::Closed:
                if (! shared)
                    return error (track_engine_gone (id));
                // Else the track went with its engine, or was unloaded meanwhile.
                return error (engineEnd && engineEnd->ended() ? shared_engine_gone_text (engineEnd) : no_plugin (id));
            case TrackLatency::Next::TimedOut: break;
        }
        return error ("timeout waiting for the effect chain (id=" + id + ")" + (wedged ? ": " + *wedged : std::string()));
    }

    // For messages only: empty paths are skipped, so "a", "" and "b" read "a, b", unlike in the
    // joined line sent to the engine.
    std::string listed (const std::vector<std::string>& paths)
    {
        std::string out;
        for (const auto& path : paths)
            if (! path.empty())
                out += (out.empty() ? "" : ", ") + path;
        return out;
    }
} // namespace

// Success here, as in the other plain senders, means the line was sent; no answer from the engine
// is awaited.
Status set_gain (const std::string& id, float gain) { return send (id, "gain " + num (gain)); }
Status set_pan (const std::string& id, float pan) { return send (id, "pan " + num (pan)); }
Status send_a (const std::string& id, float level) { return send (id, "send_a " + num (level)); }
Status send_b (const std::string& id, float level) { return send (id, "send_b " + num (level)); }
Status set_monitor (const std::string& id, bool on) { return send (id, "monitor " + flag (on)); }

Status note_on (const std::string& id, uint8_t note, uint8_t velocity)
{
    return send (id, "on " + std::to_string (note) + " " + std::to_string (velocity));
}

Status note_off (const std::string& id, uint8_t note) { return send (id, "off " + std::to_string (note)); }
Status panic (const std::string& id) { return send (id, "panic"); }
// A single path does not go through joined, so a '|' in it is not refused here.
Status set_effect (const std::string& id, const std::string& path)
{
    return send_and_await_chain (id, "set_effect " + path, "the effect " + path);
}

// An empty list is sent as well, as "set_effects " with nothing after the space.
Status set_effects (const std::string& id, const std::vector<std::string>& paths)
{
    auto list = joined (paths, "effect path");
    if (! list)
        return error (list.error());
    return send_and_await_chain (id, "set_effects " + *list, "the effects " + listed (paths));
}

Status clear_effect (const std::string& id) { return send (id, "clear_effect"); }
Status set_state (const std::string& id, const std::string& state) { return send (id, "set_state " + state); }

// An effect without a state needs an empty item to keep later states in position: "A", "" and "B"
// go out as "A||B". Unlike the chain itself, the states are not waited for.
Status set_effect_states (const std::string& id, const std::vector<std::string>& states)
{
    auto list = joined (states, "effect state");
    if (! list)
        return error (list.error());
    return send (id, "set_effect_states " + *list);
}

Status show_editor (const std::string& id) { return send (id, "show_editor"); }
Status hide_editor (const std::string& id) { return send (id, "hide_editor"); }
Status show_effect_editor (const std::string& id) { return send (id, "show_effect_editor"); }
Status hide_effect_editor (const std::string& id) { return send (id, "hide_effect_editor"); }
Status editor_prewarm (const std::string& id) { return send (id, "editor_prewarm"); }
Status editor_prewarm_end (const std::string& id) { return send (id, "editor_prewarm_end"); }
// The equaliser has two separate words for on and off, where the compressor and reverb take one
// word and a flag.
Status eq_set_enabled (const std::string& id, bool on) { return send (id, on ? "eq_on" : "eq_off"); }
Status eq_set_bypass (const std::string& id, bool bypassed) { return send (id, "eq_bypass " + flag (bypassed)); }

Status eq_set_band (const std::string& id, int32_t band, double freq, double gain_db)
{
    return send (id, "eq_band " + num (int64_t { band }) + " " + num (freq) + " " + num (gain_db));
}

Status comp_set_enabled (const std::string& id, bool on) { return send (id, "comp_on " + flag (on)); }
Status comp_set_bypass (const std::string& id, bool bypassed) { return send (id, "comp_bypass " + flag (bypassed)); }

Status comp_set_params (const std::string& id, double threshold, double ratio, double attack, double release, double makeup)
{
    return send (id, "comp_set " + num (threshold) + " " + num (ratio) + " " + num (attack) + " " + num (release) + " " + num (makeup));
}

Status verb_set_enabled (const std::string& id, bool on) { return send (id, "verb_on " + flag (on)); }
Status verb_set_bypass (const std::string& id, bool bypassed) { return send (id, "verb_bypass " + flag (bypassed)); }

Status verb_set_params (const std::string& id, double size, double decay, double mix, double time, double damping, double width)
{
    return send (id, "verb_set " + num (size) + " " + num (decay) + " " + num (mix) + " " + num (time) + " " + num (damping) + " "
                         + num (width));
}

Status nfx_set_order (const std::string& id, int32_t a, int32_t b, int32_t c)
{
    return send (id, "nfx_order " + num (int64_t { a }) + " " + num (int64_t { b }) + " " + num (int64_t { c }));
}

namespace
{
    // Fails in two ways: the request got no usable reply, or the reply itself, read by
    // recording_status, reports a failure.
    Status recording_request (const std::string& id, ReplyKind kind, const std::string& line, std::chrono::seconds wait,
                              const char* what)
    {
        const auto reply = track_request (id, kind, line, wait, what);
        if (! reply)
            return error (reply.error());
        return recording_status (*reply);
    }
} // namespace

Status start_recording (const std::string& id, const std::string& path)
{
    return recording_request (id, ReplyKind::RecordingStarted, "start_recording " + path, RECORDING_START_WAIT,
                              "the recording to start");
}

Status start_recording_at (const std::string& id, int64_t start, int64_t end, const std::string& path)
{
    return recording_request (id, ReplyKind::RecordingStarted, "start_recording_at " + num (start) + " " + num (end) + " " + path,
                              RECORDING_START_WAIT, "the recording to start");
}

Status stop_recording (const std::string& id)
{
    return recording_request (id, ReplyKind::RecordingStopped, "stop_recording", RECORDING_STOP_WAIT, "the recording to end");
}

// This and the broadcasts below that return void name no track and leave the caller without word
// of a failed write.
void transport (bool play) { broadcast (play ? "transport play" : "transport stop"); }
void set_bpm (double bpm) { broadcast ("bpm " + num (bpm)); }
void set_position (double seconds) { broadcast ("setpos " + num (seconds)); }

void sched_gen (uint32_t generation, uint32_t lead_ms)
{
    std::string line = "gen " + std::to_string (generation);
    // A lead of zero is left out rather than written: generation 7 gives "gen 7", and with a lead
    // of 50 "gen 7 50".
    if (lead_ms != 0)
        line += " " + std::to_string (lead_ms);
    broadcast (line);
}

Status set_output_device (const std::string& name)
{
    // The engine is sent one command per line, so a line break in the name would end this command
    // and turn the rest into another.
    if (name.find_first_of ("\r\n") != std::string::npos)
        return error ("invalid control character in device name");
    broadcast ("output_device " + name);
    return {};
}

// Hands all the notes to the engine's input as a single entry and waits once for the whole of it,
// rather than sending line by line.
Status sched_notes (const std::string& id, uint32_t generation, const std::vector<ScheduledNote>& notes)
{
    // Returns before the id is looked at, so an empty list succeeds even for an unknown track.
    if (notes.empty())
        return {};
    const auto line_of = [generation] (const ScheduledNote& n) {
        return "sched " + std::to_string (generation) + " " + num (n.on) + " " + num (n.off) + " " + std::to_string (n.note) + " "
               + std::to_string (n.velocity);
    };

    // The lines are built before any lock is taken, so MULTI_PROC.lock is held only for the lookup
    // and the queueing.
    const std::string prefix = MULTI_MODE.load() ? "t " + id + " " : "";
    std::vector<std::string> lines;
    lines.reserve (notes.size());
    for (const auto& n : notes)
        lines.push_back (prefix + line_of (n));

    std::shared_ptr<EngineInput> input;
    std::shared_ptr<EngineInput::Entry> entry;
    if (MULTI_MODE.load())
    {
        if (auto valid = validate_instrument_id (id); ! valid)
            return valid;
        // Lookup and queueing share one hold of the lock. Unload queues its line under the same
        // lock, so it cannot slip in between and leave notes behind it for a track already gone.
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (multi_track (id) == nullptr)
            return error (no_plugin (id));
        input = MULTI_PROC.engine->input;
        entry = input->queue (lines);
    }
    else
    {
        auto found = track_input (id);
        if (! found)
            return error (found.error());
        input = std::move (*found);
        entry = input->queue (lines);
    }
    // Waits without MULTI_PROC.lock; a slow engine would otherwise hold up everyone who needs the
    // shared record.
    if (auto written = input->wait (entry); ! written)
        return error ("write sched: " + written.error());
    return {};
}

// Unloading a track that is not loaded succeeds, so callers may repeat it. In shared mode the
// engine process goes on and only the track leaves it; in per-track mode the track's engine ends.
Status unload (const std::string& id)
{
    if (MULTI_MODE.load())
    {
        if (auto valid = validate_instrument_id (id); ! valid)
            return valid;
        std::shared_ptr<EngineInput> input;
        std::shared_ptr<EngineInput::Entry> entry;
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (! MULTI_PROC.engine)
                return {};
            MultiProc& engine = *MULTI_PROC.engine;
            if (const auto found = engine.tracks.find (id); found != engine.tracks.end())
            {
                // Wakes a caller still waiting in send_and_await_chain, which then reports that
                // the track has no plug-in instead of running into its time-out.
                found->second.latency->close();
                engine.tracks.erase (found);
                input = engine.input;
                // Queued while the lock is held, so it follows any notes sched_notes has already
                // queued for this track.
                entry = input->queue ({ "t " + id + " unload" });
            }
            // Taken while MULTI_PROC.lock is held. Code that needs both must take them in this
            // order, or two threads could block each other.
            std::lock_guard<std::mutex> routesHold (engine.routes->lock);
            engine.routes->tracks.erase (id);
        }
        // The outcome of the write is dropped, since the track has left the record either way.
        // There is no input when the track was unknown.
        if (input)
            (void) input->wait (entry);
        return {};
    }
    // An engine still starting for the track (its plug-in loading, perhaps never returning) ends too.
    stop_starting_engines (&id);
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    // Dropped under the lock: the engine gets "quit" and is stopped before the next load of this id.
    PROCESSES.engines.erase (id);
    return {};
}

namespace
{
    // Longer than a request's probe: a plug-in's editor or state may hold the message thread a
    // moment, and no work of its own would excuse it.
    constexpr std::chrono::milliseconds RELEASE_PROBE_WAIT { 5000 };
} // namespace

// Returns how many tracks were listed at the start, whatever came of the single unloads.
size_t unload_all()
{
    // Asked before the unloads, so that the answer does not wait on the plug-ins' teardown: a
    // shared engine stuck in a plug-in is ended with the tracks.
    const auto asked = std::chrono::steady_clock::now();
    // The limit runs from the moment before sending, so the unloads use up part of it: if they
    // take 3 of the 5 seconds, 2 remain for the answer.
    const EngineProbe probe = EngineProbe::send();
    // A list of its own, because unload removes entries from the records while the loop runs.
    const auto ids = loaded_ids();
    for (const auto& id : ids)
    {
        (void) disable_broadcast (id);
        (void) unload (id);
    }
    // The loop reaches only the ids in its list; this call names none, so it is not tied to them.
    if (! MULTI_MODE.load())
        stop_starting_engines (nullptr);
    // If the question was never sent, a missing answer says nothing about the engine, and it is
    // not judged.
    if (probe.sent())
    {
        (void) probe.answered_by (asked + RELEASE_PROBE_WAIT);
        // A load a caller still waits for is judged by that caller at its own time-out.
        (void) end_if_wedged (probe, UINT64_MAX);
    }
    return ids.size();
}
} // namespace tovel_session_lib::vst3_host
