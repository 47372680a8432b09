/*
 * Turns calls on tracks into the text lines the engines read, one command to a line. Most track
 * words are formatted and handed to send at once; effect chains, scheduled notes and unloading go
 * through the mode in force, and recording words wait for the engine's reply. Words for every
 * engine go out by broadcast, which reports no failure. Taking all tracks down also probes the
 * shared engine, so that one stuck in a plug-in can be ended.
 */
#include "bridge/session/engines/track_commands.h"

#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_numbers.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/loopback_streams.h"
#include "bridge/session/engines/recording_replies.h"
#include "bridge/session/engines/track_queries.h"
#include "bridge/session/engines/wedged_engine.h"

#include <chrono>
#include <cstdint>

namespace tovel_session_lib::vst3_host
{
namespace
{
    // The overloads cover exactly double, float and int64_t. An int32_t converts equally well to
    // all three and would be ambiguous, so callers with one widen it to int64_t first.
    std::string num (double v) { return engine_number (v); }
    std::string num (float v) { return engine_number (v); }
    std::string num (int64_t v) { return engine_number (v); }
    std::string flag (bool on) { return on ? "1" : "0"; }

    // Items are joined with '|' unescaped: one holding '|' would reach the engine as two items.
    Result<std::string> joined (const std::vector<std::string>& items, const char* what)
    {
        // Empty items keep their place: "a", "" and "b" give "a||b", and an empty list gives an
        // empty string. A refused item returns before anything is written to the engine.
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

    // Text for messages, not for the engine: empty paths are dropped here, though joined() keeps
    // them. "/a", "" and "/b" read "/a, /b".
    std::string listed (const std::vector<std::string>& paths)
    {
        std::string out;
        for (const auto& path : paths)
            if (! path.empty())
                out += (out.empty() ? "" : ", ") + path;
        return out;
    }
} // namespace

Status set_gain (const std::string& id, float gain) { return send (id, "gain " + num (gain)); }
Status set_pan (const std::string& id, float pan) { return send (id, "pan " + num (pan)); }
Status send_a (const std::string& id, float level) { return send (id, "send_a " + num (level)); }
Status send_b (const std::string& id, float level) { return send (id, "send_b " + num (level)); }
Status set_monitor (const std::string& id, bool on) { return send (id, "monitor " + flag (on)); }

Status note_on (const std::string& id, uint8_t note, uint8_t velocity)
{
    // std::to_string promotes the uint8_t values to int, so note 60 is written as "60" and not as
    // the character with that code.
    return send (id, "on " + std::to_string (note) + " " + std::to_string (velocity));
}

Status note_off (const std::string& id, uint8_t note) { return send (id, "off " + std::to_string (note)); }
Status panic (const std::string& id) { return send (id, "panic"); }
Status set_effect (const std::string& id, const std::string& path)
{
    // Goes through write_chain and not send, because the call has to last until the engine has the
    // effect in. The last argument is wording for people, the second is the line itself.
    return mode_in_force().write_chain (id, "set_effect " + path, "the effect " + path);
}

Status set_effects (const std::string& id, const std::vector<std::string>& paths)
{
    auto list = joined (paths, "effect path");
    if (! list)
        return error (list.error());
    // The engine gets the joined list with its empty places, the message text only the paths that
    // name something.
    return mode_in_force().write_chain (id, "set_effects " + *list, "the effects " + listed (paths));
}

Status clear_effect (const std::string& id) { return send (id, "clear_effect"); }
Status set_state (const std::string& id, const std::string& state) { return send (id, "set_state " + state); }

Status set_effect_states (const std::string& id, const std::vector<std::string>& states)
{
    auto list = joined (states, "effect state");
    if (! list)
        return error (list.error());
    // Unlike the effect paths, the states are only written: success does not mean that the effects
    // have taken them.
    return send (id, "set_effect_states " + *list);
}

Status show_editor (const std::string& id) { return send (id, "show_editor"); }
Status hide_editor (const std::string& id) { return send (id, "hide_editor"); }
Status show_effect_editor (const std::string& id) { return send (id, "show_effect_editor"); }
Status hide_effect_editor (const std::string& id) { return send (id, "hide_effect_editor"); }
Status editor_prewarm (const std::string& id) { return send (id, "editor_prewarm"); }
Status editor_prewarm_end (const std::string& id) { return send (id, "editor_prewarm_end"); }
// Two words without an argument, where comp_on and verb_on are one word followed by 1 or 0.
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
    Status recording_request (const std::string& id, ReplyKind kind, const std::string& line, std::chrono::seconds wait,
                              const char* what)
    {
        // Two kinds of failure end up in the one Status: no reply came at all, or a reply came and
        // recording_status reads its outcome. Success therefore rests on what the engine answered,
        // not just on the line having been written.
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
    // The numbers come before the path: start 0, end 48000 and /tmp/a.wav give "start_recording_at
    // 0 48000 /tmp/a.wav". The reply awaited is the same kind as for start_recording.
    return recording_request (id, ReplyKind::RecordingStarted, "start_recording_at " + num (start) + " " + num (end) + " " + path,
                              RECORDING_START_WAIT, "the recording to start");
}

Status stop_recording (const std::string& id)
{
    return recording_request (id, ReplyKind::RecordingStopped, "stop_recording", RECORDING_STOP_WAIT, "the recording to end");
}

void transport (bool play) { broadcast (play ? "transport play" : "transport stop"); }
void set_bpm (double bpm) { broadcast ("bpm " + num (bpm)); }
void set_position (double seconds) { broadcast ("setpos " + num (seconds)); }

void sched_gen (uint32_t generation, uint32_t lead_ms)
{
    // Generation 7 with a lead of 50 gives "gen 7 50"; with a lead of 0 the second number is left
    // off, giving "gen 7".
    std::string line = "gen " + std::to_string (generation);
    if (lead_ms != 0)
        line.append (" ").append (std::to_string (lead_ms));
    broadcast (line);
}

Status set_output_device (const std::string& name)
{
    // A line break inside the name would end the command early and hand the engine the rest as a
    // command of its own.
    if (name.find_first_of ("\r\n") != std::string::npos)
        return error ("invalid control character in device name");
    // As broadcast returns nothing, success means the name was acceptable, not that an engine
    // switched to the device.
    broadcast ("output_device " + name);
    return {};
}

Status sched_notes (const std::string& id, uint32_t generation, const std::vector<ScheduledNote>& notes)
{
    // Returns before the mode is asked, so an empty list succeeds even for a track that is not
    // loaded.
    if (notes.empty())
        return {};
    // For generation 3, a note 60 at velocity 90 from 100 to 200 becomes "sched 3 100 200 60 90".
    const auto line_of = [generation] (const ScheduledNote& n) {
        return "sched " + std::to_string (generation) + " " + num (n.on) + " " + num (n.off) + " " + std::to_string (n.note) + " "
               + std::to_string (n.velocity);
    };

    std::vector<std::string> lines;
    lines.reserve (notes.size());
    for (const auto& n : notes)
        lines.push_back (line_of (n));
    // All lines go in by one queue call, which keeps them together; queueing them one by one would
    // let other lines in between. An error here means they were not queued.
    const auto queued = mode_in_force().queue (id, lines);
    if (! queued)
        return error (queued.error());
    // Queued is not yet written: the entry returned by queue is waited for on the same input, and
    // a write error surfaces only here.
    if (auto written = queued->input->wait (queued->entry); ! written)
        return error ("write sched: " + written.error());
    return {};
}

Status unload (const std::string& id) { return mode_in_force().release (id); }

namespace
{
    // Longer than a request's probe: a plug-in's editor or state may hold the message thread a
    // moment, and no work of its own would excuse it.
    constexpr std::chrono::milliseconds RELEASE_PROBE_WAIT { 5000 };
} // namespace

size_t unload_all()
{
    // Asked before the unloads, so that the answer does not wait on the plug-ins' teardown: a
    // shared engine stuck in a plug-in is ended with the tracks.
    const auto asked = std::chrono::steady_clock::now();
    // The deadline below counts from `asked`, so time spent unloading is part of it: after 3 s of
    // unloads, 2 s remain for the answer.
    const EngineProbe probe = EngineProbe::send();
    // A copy of the ids, since unloading takes tracks out of the table they come from.
    const auto ids = loaded_ids();
    for (const auto& id : ids)
    {
        (void) disable_broadcast (id);
        (void) unload (id);
    }
    mode_in_force().end_starting();
    if (probe.sent())
    {
        (void) probe.answered_by (asked + RELEASE_PROBE_WAIT);
        // A load a caller still waits for is judged by that caller at its own time-out.
        (void) end_if_wedged (probe, UINT64_MAX);
    }
    // The tracks found at the start, including those whose unload returned an error, as these
    // results are dropped.
    return ids.size();
}
} // namespace tovel_session_lib::vst3_host
