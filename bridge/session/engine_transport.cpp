/*
 * Sends command lines to engine processes and hands out the receivers for their replies.
 * MULTI_MODE chooses between one engine per id, kept in PROCESSES, and one shared engine in
 * MULTI_PROC, where a track's line is prefixed with "t", its id and a space. Each table has its
 * own lock, held to look up an engine and not while waiting for a write. Shared ownership keeps an
 * input usable after its engine's record is gone.
 */
#include "bridge/session/engine_transport.h"

#include "bridge/session/text.h"
#include "bridge/session/vst3_processes.h"

#include <algorithm>
#include <chrono>

namespace tovel_session_lib::vst3_host
{
namespace
{
    const char* const EVICTED = " (dead daemon evicted \xE2\x80\x94 reload the track)";

    bool is_control (char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

} // namespace

// The id becomes one word of a space-separated command, so "a b" would be read as id "a" followed
// by a command starting with "b". An empty id would likewise shift the words.
Status validate_instrument_id (std::string_view id)
{
    const auto refused = [] { return error ("invalid native instrument identifier"); };
    if (id.empty() || ! is_valid_utf8 (id))
        return refused();
    for (size_t at = 0; at < id.size();)
    {
        const auto cp = read_code_point (id, at);
        if (is_white_space (cp.value) || is_control (cp.value))
            return refused();
        at += cp.length;
    }
    return {};
}

Status send (const std::string& id, const std::string& line)
{
    // Checked before the mode is read, so it covers both routes: a line break would let one
    // command carry a second line.
    if (line.find_first_of ("\r\n") != std::string::npos)
        return error ("invalid control character in vst3 command");
    if (MULTI_MODE.load())
        return multi_track_write (id, line);

    auto input = track_input (id);
    if (! input)
        return error (input.error());
    if (auto written = (*input)->write ({ line }); ! written)
        return error ("write " + id + ": " + written.error() + evict_track_after_failed_write (id, *input));
    return {};
}

// Returns the words to add to the error sentence, empty when the input has not failed and the
// engine stays. The suffix is returned even if the record was already removed or replaced, since
// it speaks of the input that was written to.
std::string evict_track_after_failed_write (const std::string& id, const std::shared_ptr<EngineInput>& input)
{
    if (! input->failed())
        return {};
    // Erasing the record stops the engine, still under the lock; a record a reload put in
    // meanwhile is not this engine's and stays.
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    if (const auto found = PROCESSES.engines.find (id); found != PROCESSES.engines.end() && found->second->input == input)
        PROCESSES.engines.erase (found);
    return EVICTED;
}

Result<std::shared_ptr<EngineInput>> track_input (const std::string& id)
{
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    const Vst3Process* engine = track_process (id);
    if (engine == nullptr)
        return error (no_plugin (id));
    return engine->input;
}

// The result says whether this input failed, not whether this call removed the engine: of two
// writers failing on the same input, the second finds it gone or replaced and still gets true.
// Comparing inputs keeps a newly started engine from being dropped for its predecessor's failure.
bool evict_multi_after_failed_write (const std::shared_ptr<EngineInput>& input)
{
    if (! input->failed())
        return false;
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (MULTI_PROC.engine && MULTI_PROC.engine->input == input)
        MULTI_PROC.engine.reset();
    return true;
}

Status multi_track_write (const std::string& id, const std::string& line)
{
    if (auto valid = validate_instrument_id (id); ! valid)
        return valid;
    std::shared_ptr<EngineInput> input;
    std::shared_ptr<EngineInput::Entry> entry;
    {
        // Lookup and queueing share one hold of the lock, so the line goes to the same engine in
        // which the track was found.
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (multi_track (id) == nullptr)
            return error (no_plugin (id));
        input = MULTI_PROC.engine->input;
        entry = input->queue ({ "t " + id + " " + line });
    }
    // Waits with the lock released: a slow engine would otherwise block every other user of
    // MULTI_PROC, and the eviction below takes the same non-recursive mutex.
    if (auto written = input->wait (entry); ! written)
        return error ("write " + id + ": " + written.error() + (evict_multi_after_failed_write (input) ? EVICTED : ""));
    return {};
}

// For callers with no use for the outcome; a failed write can still evict the engine inside
// multi_global_send.
void multi_global_write (const std::string& line) { (void) multi_global_send (line); }

Status multi_global_send (const std::string& line, std::chrono::milliseconds timeout)
{
    std::shared_ptr<EngineInput> input;
    std::shared_ptr<EngineInput::Entry> entry;
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (! MULTI_PROC.engine)
            return error ("no shared engine is running");
        input = MULTI_PROC.engine->input;
        entry = input->queue ({ line });
    }
    if (auto written = input->wait (entry, timeout); ! written)
    {
        (void) evict_multi_after_failed_write (input);
        return error ("write " + line + ": " + written.error());
    }
    return {};
}

void broadcast (const std::string& line)
{
    if (MULTI_MODE.load())
    {
        multi_global_write (line);
        return;
    }
    // Queued to every engine first and then waited for, so that the engines share one deadline.
    std::vector<std::pair<std::shared_ptr<EngineInput>, std::shared_ptr<EngineInput::Entry>>> writes;
    {
        std::lock_guard<std::mutex> hold (PROCESSES.lock);
        for (auto& [id, engine] : PROCESSES.engines)
            writes.emplace_back (engine->input, engine->input->queue ({ line }));
    }
    // One point in time for all engines: if the first uses up the whole timeout, the rest are
    // waited for with 0 ms, so the total stays near one timeout instead of one per engine. The
    // clamp to zero keeps a passed deadline from giving a negative wait.
    const auto deadline = std::chrono::steady_clock::now() + ENGINE_WRITE_TIMEOUT;
    for (const auto& [input, entry] : writes)
        (void) input->wait (entry, std::max (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()),
                                             std::chrono::milliseconds (0)));
}

Result<TextReceiver> multi_response_rx (const std::string& id, ReplyKind kind)
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    const MultiTrack* found = multi_track (id);
    if (found == nullptr)
        return error (no_plugin (id));
    // The chosen receiver is returned by value while the lock is held, because the track's record
    // may change once it is released.
    const MultiTrack& track = *found;
    switch (kind)
    {
        case ReplyKind::State: return track.state_rx;
        case ReplyKind::EffectStates: return track.effect_states_rx;
        case ReplyKind::SchedStats: return track.sched_stats_rx;
        case ReplyKind::TrackMeters: return track.track_meters_rx;
        case ReplyKind::Editor: return track.editor_rx;
        case ReplyKind::RecordingStarted: return track.recording_started_rx;
        case ReplyKind::RecordingStopped: return track.recording_stopped_rx;
    }
    // Reached only by a kind outside the cases above; without a default label, a compiler can warn
    // when a new ReplyKind has no case.
    return error (no_plugin (id));
}
} // namespace tovel_session_lib::vst3_host
