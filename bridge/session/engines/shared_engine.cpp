/*
 * Runs one engine process that holds many tracks and implements the EngineMode interface on top of
 * it. ensure_multi starts the process and its reply reader; a load registers the track's receivers
 * in MULTI_PROC and its senders in the routes, and the reader's routed replies then wake the
 * callers. Lines are queued with MULTI_PROC.lock held but waited for without it. Where both locks
 * are needed, MULTI_PROC.lock is taken before the routes' lock. When the output ends or the input
 * fails, retire_ended_multi removes the record, which closes the queues and so answers whoever
 * waits.
 */
#include "bridge/session/engines/shared_engine.h"

#include "bridge/session/core/session_log.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/ready_fields.h"
#include "bridge/session/engines/track_commands.h"
#include "bridge/session/engines/wedged_engine.h"

#include <algorithm>
#include <chrono>

namespace tovel_session_lib::vst3_host
{
// Never freed: reply readers and late callers may still reach it while the process exits.
MultiProcRecord& MULTI_PROC = *new MultiProcRecord;
// True from the moment the process is spawned, before its ready line; cleared when a start fails
// and when the engine is stopped or retired.
std::atomic<bool> DAEMON_DEVICE_OPEN { false };
// Set when an engine is retired after ending by itself or failing a write; cleared by the next
// successful start and by SharedMode::end.
std::atomic<bool> MULTI_VANISHED { false };

// The caller holds MULTI_PROC.lock and may use the pointer only while it does, since a release, a
// new load or a retirement removes the entry. Null means either no engine or no such track.
MultiTrack* multi_track (const std::string& id)
{
    if (! MULTI_PROC.engine)
        return nullptr;
    const auto found = MULTI_PROC.engine->tracks.find (id);
    return found == MULTI_PROC.engine->tracks.end() ? nullptr : &found->second;
}

namespace
{
    // The ready line's rate: digits and points after the key; nothing when that does not read.
    std::optional<double> ready_rate (std::string_view line)
    {
        const std::string_view key = "\"sample_rate\":";
        const auto at = line.find (key);
        if (at == std::string_view::npos)
            return std::nullopt;
        // The run ends at the comma: "sample_rate":44100.0,"lead":1 gives 44100. A space after the
        // colon leaves an empty run and so no rate.
        return read_decimal (leading_run (line.substr (at + key.size()), "."));
    }
} // namespace

// Lists the first three items in the order of their numbers and counts the others: five items give
// "a, b, c and 2 more". No work gives an empty text, which retire_ended_multi uses to leave the
// phrase out of its log line.
std::string message_work_text (const std::map<uint64_t, MessageWork>& work)
{
    constexpr std::size_t SHOWN = 3;
    std::string out;
    std::size_t listed = 0;
    for (const auto& [number, item] : work)
    {
        if (listed == SHOWN)
            return out + " and " + std::to_string (work.size() - listed) + " more";
        out += (listed++ > 0 ? ", " : "") + item.what;
    }
    return out;
}

// The pid and the end marker are copied out, so that the caller can go on testing them without the
// lock and after the record has gone.
std::optional<SharedEngineWatch> watch_shared_engine()
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (! MULTI_PROC.engine)
        return std::nullopt;
    return SharedEngineWatch { MULTI_PROC.engine->child.pid(), MULTI_PROC.engine->end };
}

std::shared_ptr<EngineEnd> shared_engine_end()
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    return MULTI_PROC.engine ? MULTI_PROC.engine->end : nullptr;
}

std::string shared_engine_gone_text (const std::shared_ptr<EngineEnd>& end)
{
    if (! end || ! end->ended())
        return MULTI_VANISHED_TEXT;
    const std::string why = end->why();
    return why.empty() ? MULTI_VANISHED_TEXT : why;
}

// The end marker is asked before the pid, because the pid of a reaped process may be given to
// another one.
std::optional<std::string> shared_engine_cannot_answer (const SharedEngineWatch& watch)
{
    if (watch.ended && watch.ended->ended())
        return shared_engine_gone_text (watch.ended);
    if (process_stopped (watch.pid))
        return MULTI_STOPPED_TEXT;
    return std::nullopt;
}

// The reader's end and a failed write can both come here for the same engine. The input tells
// which engine is meant: the first call moves the record out, and a later one finds no record or
// another input and returns. Stopping the process and logging wait until the lock is released, so
// that other callers are not held up by them.
void retire_ended_multi (const std::shared_ptr<EngineInput>& input)
{
    std::unique_ptr<MultiProc> gone;
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (! MULTI_PROC.engine || MULTI_PROC.engine->input != input)
            return; // stopped by the bridge, or already replaced
        gone = std::move (MULTI_PROC.engine);
        // Marked before the latency cells and queues close: a caller woken by the closing asks the
        // marker whether the engine ended and why.
        gone->end->mark (MULTI_VANISHED_TEXT);
        for (auto& [id, track] : gone->tracks)
        {
            ids.push_back (id);
            track.latency->close();
        }
        // The senders go, so every caller waiting for a reply of these tracks is answered now.
        {
            std::lock_guard<std::mutex> routesHold (gone->routes->lock);
            gone->routes->tracks.clear();
        }
        DAEMON_DEVICE_OPEN.store (false);
        // The record is destroyed at the end of this function, after the lock was released. By
        // then a new engine may have set the device flag, and the destructor must not clear it
        // again.
        gone->clears_device_flag = false;
        MULTI_VANISHED.store (true);
    }
    const std::string doing = message_work_text (gone->message_work);
    // The destructor calls stop_engine once more on this child and input, so stop_engine has to
    // bear a second call.
    stop_engine (gone->child, *gone->input);
    session_log ("warning: the shared engine (pid " + std::to_string (gone->child.pid()) + ") ended " + how_it_ended (gone->child)
                 + (ids.empty() ? "; it held no tracks" : "; its tracks are gone: " + log_id_list (ids))
                 + (doing.empty() ? std::string() : "; it was " + doing)
                 + last_words (gone->err.get(), STDERR_SETTLE));
}

// Runs with MULTI_PROC.lock held when ensure_multi or SharedMode::end drops the record, and
// without it when retire_ended_multi does, so it must not take that lock itself.
MultiProc::~MultiProc()
{
    stop_engine (child, *input);
    if (clears_device_flag)
        DAEMON_DEVICE_OPEN.store (false);
}

// Holds MULTI_PROC.lock from the check to the registration, so that two loads at once start one
// engine; other users of the lock wait until the ready line is in or the start has failed. With a
// living engine the arguments are ignored: its rate stays as it was first started.
Status ensure_multi (const std::string& exe, std::optional<intptr_t> parent_hwnd, double rate)
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (MULTI_PROC.engine)
    {
        if (! engine_ended (MULTI_PROC.engine->child))
            return {};
        // The engine died by itself: a record without a process would answer loads and master
        // starts with nothing behind them, so it goes and a new engine starts.
        MULTI_PROC.engine.reset();
    }

    const uint32_t rateArg = engine_rate_arg (rate);
    auto spawned = spawn_engine (exe, "--multi", parent_hwnd, rateArg);
    if (! spawned)
        return error (spawned.error());
    // From here on each failure has to return through give_up, or the flag would stay set with no
    // engine behind it.
    DAEMON_DEVICE_OPEN.store (true);

    auto engine = std::make_unique<MultiProc> (std::move (*spawned));
    // Taken out of the child because the line reader owns the output from now on and carries it
    // into the reader thread.
    UniqueFd out = std::move (engine->child.stdout_pipe());
    // A start that fails once the process exists kills and reaps it and clears the device flag,
    // so that no zombie stays behind and the flag does not report an engine that is gone.
    auto give_up = [&engine] (std::string text) {
        engine->child.kill_and_reap();
        engine.reset();
        DAEMON_DEVICE_OPEN.store (false);
        return error (std::move (text));
    };
    if (engine->input->failed())
        return give_up ("no stdin");
    if (! out)
        return give_up ("no stdout");

    process::LineReader reader (std::move (out), engine->child.open_pidfd());
    const auto ready = read_ready_line (reader, EngineKind::Shared, "the shared engine");
    if (! ready)
        return give_up (ready.error());
    const std::string_view line = *ready;

    // Without a readable rate in the ready line, the rate that was asked for stands in.
    engine->sample_rate = ready_rate (line).value_or (static_cast<double> (rateArg));
    // A key that is absent reads as false, so an engine that does not announce a feature is
    // treated as being without it.
    engine->lead = line.find ("\"lead\":1") != std::string_view::npos;
    engine->mbcast = line.find ("\"mbcast\":1") != std::string_view::npos;
    engine->recat = line.find ("\"recat\":1") != std::string_view::npos;
    engine->routes = std::make_shared<Routes>();
    // The reader ends the record as soon as the output ends; it finds the record registered,
    // since MULTI_PROC is held until then.
    start_multi_reader (std::move (reader), engine->routes,
                        [end = engine->end, input = std::weak_ptr<EngineInput> (engine->input)] {
                            // The captured marker is set even when the record has already gone.
                            // The weak reference keeps the reader from prolonging the input's
                            // life; once it no longer locks, the record that owned the input is
                            // gone too and nothing is left to retire.
                            end->mark (MULTI_VANISHED_TEXT);
                            if (auto mine = input.lock())
                                retire_ended_multi (mine);
                        });
    MULTI_PROC.engine = std::move (engine);
    MULTI_VANISHED.store (false);
    return {};
}

// Tells whether a record is registered, not whether the process lives: an engine that has just
// died counts as running until it is retired.
bool shared_engine_running()
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    return MULTI_PROC.engine != nullptr;
}

// Goes by the state of the input and not by the outcome of one write: when a wait gives up but the
// input has not failed, the engine keeps running. True is also returned when another caller has
// already retired this engine.
bool evict_multi_after_failed_write (const std::shared_ptr<EngineInput>& input)
{
    if (! input->failed())
        return false;
    // As when its output ends: whoever waits on its tracks (an effect going in) is answered now,
    // not at their time-out, and the log says how it ended.
    retire_ended_multi (input);
    return true;
}

// Prefixes the line with its track: "unload" for track a goes out as "t a unload". The id is
// validated first because it becomes a word of that line.
Status multi_track_write (const std::string& id, const std::string& line)
{
    if (auto valid = validate_instrument_id (id); ! valid)
        return valid;
    std::shared_ptr<EngineInput> input;
    std::shared_ptr<EngineInput::Entry> entry;
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (multi_track (id) == nullptr)
            return error (no_plugin (id));
        input = MULTI_PROC.engine->input;
        // Queued under the same lock as the lookup, so that no release can slip its unload line in
        // between the check and this line.
        entry = input->queue ({ "t " + id + " " + line });
    }
    if (auto written = input->wait (entry); ! written)
        return error ("write " + id + ": " + written.error() + (evict_multi_after_failed_write (input) ? ENGINE_EVICTED : ""));
    return {};
}

// The outcome is dropped: with no engine running, or with a failed write, the line is lost without
// notice. A caller that needs to know uses multi_global_send.
void multi_global_write (const std::string& line) { (void) multi_global_send (line); }

// Sends the line without a track prefix. The time-out bounds only the wait for the write; no reply
// from the engine is awaited.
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

// Returns a copy of the receiver, which shares the queue and its count of owed replies with the
// one in the record. The caller can therefore wait without the lock, and a reply owed after a
// time-out is still known to the next query.
Result<TextReceiver> multi_response_rx (const std::string& id, ReplyKind kind)
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    const MultiTrack* found = multi_track (id);
    if (found == nullptr)
        return error (no_plugin (id));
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
    return error (no_plugin (id));
}

namespace
{
    bool contains (std::string_view line, std::string_view what) { return line.find (what) != std::string_view::npos; }

    /** The records of one shared-engine track, both ends of its queues. */
    std::pair<MultiTrack, MultiTx> make_multi_track (const std::string& path)
    {
        // The receivers stay with the track's record and the senders go to the routes, so dropping
        // the MultiTx closes the queues and wakes their waiters. The latency cell is shared by
        // both halves and also serves as the identity of this load.
        MultiTrack track;
        MultiTx tx;
        std::tie (tx.loaded, track.loaded_rx) = text_channel();
        std::tie (tx.state, track.state_rx) = text_channel();
        std::tie (tx.effect_states, track.effect_states_rx) = text_channel();
        std::tie (tx.sched_stats, track.sched_stats_rx) = text_channel();
        std::tie (tx.track_meters, track.track_meters_rx) = text_channel();
        std::tie (tx.editor, track.editor_rx) = text_channel();
        std::tie (tx.recording_started, track.recording_started_rx) = text_channel();
        std::tie (tx.recording_stopped, track.recording_stopped_rx) = text_channel();
        track.path = path;
        track.latency = std::make_shared<TrackLatency>();
        tx.latency = track.latency;
        track.broadcast_conn = std::make_shared<BroadcastSlot>();
        return { std::move (track), std::move (tx) };
    }

    // Removes the track's records when they are still those of this load (identified by their
    // latency cell), so that a concurrent load of the same id keeps its own. MULTI_PROC is held.
    void forget_multi_track (MultiProc& engine, const std::string& id, const LatencyCell& mine)
    {
        const auto found = engine.tracks.find (id);
        if (found == engine.tracks.end() || found->second.latency != mine)
            return;
        // Closed before it is erased, so that a write_chain waiting on this cell returns at once
        // instead of at its time-out.
        found->second.latency->close();
        engine.tracks.erase (found);
        std::lock_guard<std::mutex> hold (engine.routes->lock);
        engine.routes->tracks.erase (id);
    }

    // Starts the engine if needed, registers the track and queues its load line, waits for the
    // reply, then fills in the result. The lock is released between these steps, so the later ones
    // look the track up again and compare its latency cell with their own before they change or
    // remove anything.
    Result<LoadResult> load_shared (const std::string& engine_path, const std::string& id, const std::string& path,
                                    std::optional<intptr_t> parent_hwnd, double sample_rate)
    {
        if (auto started = ensure_multi (engine_path, parent_hwnd, sample_rate); ! started)
            return error (started.error());
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            // The same path on the same track sends nothing and answers with the stored result; to
            // load it afresh, the track has to be released first. Another path goes on and
            // replaces the track.
            if (MULTI_PROC.engine)
                if (const auto found = MULTI_PROC.engine->tracks.find (id);
                    found != MULTI_PROC.engine->tracks.end() && found->second.path == path)
                    return found->second.result;
        }
        // The path is the tail of a one-line command, so a line break in it would end the command
        // early and turn the rest into another line.
        if (path.find_first_of ("\r\n") != std::string::npos)
            return error ("invalid control character in plugin path");

        TextReceiver loaded;
        LatencyCell mine;
        std::shared_ptr<EngineInput> input;
        std::shared_ptr<EngineInput::Entry> entry;
        std::shared_ptr<EngineEnd> engineEnd;
        uint64_t work = 0;
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (! MULTI_PROC.engine)
                return error (MULTI_VANISHED_TEXT);
            MultiProc& engine = *MULTI_PROC.engine;
            if (const auto old = engine.tracks.find (id); old != engine.tracks.end())
            {
                // A write_chain still waiting on the replaced track ends with Closed. Its queues
                // close when insert_or_assign below overwrites the old senders.
                old->second.latency->close();
                engine.tracks.erase (old);
            }
            auto [track, tx] = make_multi_track (path);
            // Copied before the track moves into the table: these two let this load wait for its
            // reply and recognise its own entry later without holding the lock.
            loaded = track.loaded_rx;
            mine = track.latency;
            {
                // The senders are in place before the load line is queued, so that even the
                // quickest reply finds its route.
                std::lock_guard<std::mutex> routesHold (engine.routes->lock);
                engine.routes->tracks.insert_or_assign (id, std::move (tx));
            }
            engine.tracks.insert_or_assign (id, std::move (track));
            // Queued with the records, so that a later unload's line follows this one.
            input = engine.input;
            engineEnd = engine.end;
            // Noted while the lock is held, before the line goes out, so that an engine dying
            // during the load can be logged with what it was doing.
            work = note_message_work ("loading " + path + " into track " + id, std::chrono::milliseconds (LOAD_REPLY_WAIT_MS));
            entry = input->queue ({ "t " + id + " load " + path });
        }
        if (auto written = input->wait (entry); ! written)
        {
            end_message_work (input, work);
            // Left registered, the track would answer the next load from its empty result.
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (MULTI_PROC.engine)
                forget_multi_track (*MULTI_PROC.engine, id, mine);
            return error ("write load: " + written.error());
        }

        // A load that does not come back in time asks, before it gives up, whether the engine's
        // message thread still answers at all.
        auto payload = loaded.recv_timeout (std::chrono::milliseconds (LOAD_REPLY_WAIT_MS) - PROBE_WAIT);
        std::optional<EngineProbe> probe;
        if (! payload && ! loaded.finished())
        {
            // The last PROBE_WAIT of the whole time serves the probe and the reply alike. If the
            // whole were 60 s and PROBE_WAIT 5 s, the reply would get 55 s, then the probe goes
            // out and 5 s remain; a load reply arriving in that time still counts.
            probe.emplace (EngineProbe::send());
            payload = loaded.recv_timeout (PROBE_WAIT);
        }
        // The reply queue closes when the engine's output ends: it is gone, with the track.
        if (! payload && loaded.finished())
            return error (shared_engine_gone_text (engineEnd));
        if (payload)
            end_message_work (input, work);
        // The engine did answer, but the answer was discarded, so nothing is known of the plug-in
        // and the track is forgotten as after a failed load.
        if (payload && *payload == OVERLONG_REPLY)
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (MULTI_PROC.engine)
                forget_multi_track (*MULTI_PROC.engine, id, mine);
            return error (OVERLONG_REPLY_ERROR);
        }
        if (! payload)
        {
            // Dropped so that a repeated load really loads, instead of returning an empty result.
            {
                std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
                if (MULTI_PROC.engine)
                    forget_multi_track (*MULTI_PROC.engine, id, mine);
            }
            // The work number is passed on while the work is still noted; only afterwards is it
            // abandoned.
            const auto wedged = probe ? end_if_wedged (*probe, work) : std::nullopt;
            abandon_message_work (input, work);
            return error ("timeout loading VST3 (id=" + id + ")" + (wedged ? ": " + *wedged : std::string()));
        }
        if (contains (*payload, "\"error\""))
        {
            std::string text = "load failed";
            // The generic text stays unless a complete quoted one follows the key: "error":"no
            // such file" gives that text, while an error that is a number, or one without a
            // closing quote, gives "load failed".
            if (const auto rest = text_after (*payload, "\"error\":"); rest && ! rest->empty() && rest->front() == '"')
            {
                const std::string_view from = rest->substr (1);
                const auto close = from.find ('"');
                if (close != std::string_view::npos)
                    text = std::string (from.substr (0, close));
            }
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (MULTI_PROC.engine)
                forget_multi_track (*MULTI_PROC.engine, id, mine);
            return error (text);
        }

        LoadResult result;
        result.plugin_name = quoted_after (*payload, "\"plugin_name\":", "(unknown)");
        result.editor_width = int_after (*payload, "\"editor_width\":");
        result.editor_height = int_after (*payload, "\"editor_height\":");
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        // The lock was free during the wait, so the engine may have been retired since the reply
        // came.
        if (! MULTI_PROC.engine)
            return error (MULTI_VANISHED_TEXT);
        MultiProc& engine = *MULTI_PROC.engine;
        // The rate and the two feature flags belong to the engine and come from its ready line;
        // only the name, the editor size and the latency are in the load reply.
        result.sample_rate = engine.sample_rate;
        result.sched = true;
        result.sprint = false;
        result.stream2 = engine.lead;
        result.rec_at = engine.recat;
        // Stored only while the entry is still the one this load made; otherwise a newer load of
        // the same id would be given this plug-in's result. A latency that is absent or does not
        // read leaves the cell as it is.
        if (const auto found = engine.tracks.find (id); found != engine.tracks.end() && found->second.latency == mine)
        {
            found->second.result = result;
            if (const auto rest = text_after (*payload, "\"latency\":"))
                if (const auto latency = read_signed (leading_run (*rest, "-")))
                    mine->store (*latency);
        }
        return result;
    }

    // Has no fields: its methods work on the record in MULTI_PROC, so the locks there are all that
    // orders concurrent calls.
    class SharedMode final : public EngineMode
    {
    public:
        Result<LoadResult> load (const std::string& engine_path, const std::string& id, const std::string& path,
                                 std::optional<intptr_t> parent_hwnd, double sample_rate) override
        {
            return load_shared (engine_path, id, path, parent_hwnd, sample_rate);
        }

        Status write (const std::string& id, const std::string& line) override { return multi_track_write (id, line); }

        // Returns without waiting. The lines go in as one entry, and the caller waits on it
        // through the shared input, which stays valid even if the engine's record is dropped
        // meanwhile.
        Result<QueuedLines> queue (const std::string& id, const std::vector<std::string>& lines) override
        {
            if (auto valid = validate_instrument_id (id); ! valid)
                return error (valid.error());
            std::vector<std::string> prefixed;
            prefixed.reserve (lines.size());
            for (const auto& line : lines)
                prefixed.push_back ("t " + id + " " + line);
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (multi_track (id) == nullptr)
                return error (no_plugin (id));
            QueuedLines queued { MULTI_PROC.engine->input, nullptr };
            queued.entry = queued.input->queue (prefixed);
            return queued;
        }

        // The engine reports the track's latency once it has replaced the effect chain, so the
        // report after the line tells that the chain is in, and names the bundles it left out; an
        // engine that dies loading a plug-in instead ends its output, which closes the report count.
        // A change that does not come back in time asks whether the engine still answers.
        Status write_chain (const std::string& id, const std::string& line, const std::string& what) override
        {
            LatencyCell latency;
            std::shared_ptr<EngineEnd> engineEnd;
            std::shared_ptr<EngineInput> input;
            uint64_t work = 0;
            {
                std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
                if (const MultiTrack* track = multi_track (id))
                {
                    latency = track->latency;
                    engineEnd = MULTI_PROC.engine->end;
                    input = MULTI_PROC.engine->input;
                    work = note_message_work ("inserting " + what + " on track " + id, EFFECT_CHAIN_WAIT);
                }
            }
            // Counted before the line is sent. Counted afterwards, a quick report would already be
            // included, and the wait for a later one would run to its time-out.
            const uint64_t seen = latency ? latency->reports() : 0;
            if (auto sent = send (id, line); ! sent)
            {
                end_message_work (input, work);
                return sent;
            }
            if (! latency)
                return {};
            const auto deadline = std::chrono::steady_clock::now() + EFFECT_CHAIN_WAIT;
            auto next = latency->wait_after (seen, EFFECT_CHAIN_WAIT - PROBE_WAIT);
            std::optional<EngineProbe> probe;
            if (next == TrackLatency::Next::TimedOut)
            {
                probe.emplace (EngineProbe::send());
                // Waits only for what is left until the deadline. Sending the probe takes time
                // too, so the rest can come out negative and is raised to 0.
                next = latency->wait_after (seen, std::max (std::chrono::duration_cast<std::chrono::milliseconds> (
                                                                deadline - std::chrono::steady_clock::now()),
                                                            std::chrono::milliseconds (0)));
            }
            std::optional<std::string> wedged;
            if (probe && next == TrackLatency::Next::TimedOut)
                wedged = end_if_wedged (*probe, work);
            // Only a report proves that the engine finished the change; after a time-out or a
            // closed cell the work is abandoned instead of ended.
            if (next == TrackLatency::Next::Reported)
                end_message_work (input, work);
            else
                abandon_message_work (input, work);
            switch (next)
            {
                case TrackLatency::Next::Reported:
                    // A report can still mean a failure: bundles left out since the count taken
                    // above make up the error text, and an empty text means that none was refused.
                    if (const auto refused = not_inserted_text (latency->refused_after (seen)); ! refused.empty())
                        return error (refused);
                    return {};
                case TrackLatency::Next::Closed:
                    // The track went with its engine, or was unloaded meanwhile.
                    return error (engineEnd && engineEnd->ended() ? shared_engine_gone_text (engineEnd) : no_plugin (id));
                case TrackLatency::Next::TimedOut: break;
            }
            return error ("timeout waiting for the effect chain (id=" + id + ")" + (wedged ? ": " + *wedged : std::string()));
        }

        void write_all (const std::string& line) override { multi_global_write (line); }

        Result<std::string> query (const std::string& id, const TrackQuery& q) override
        {
            // Taken before the query is written, this number marks its place among the message
            // work and is handed to end_if_wedged if no reply comes.
            const uint64_t place = next_message_work();
            auto found = multi_response_rx (id, q.kind);
            if (! found)
                return error (found.error());
            // Fetched before the write, because once the engine has ended its record is taken away
            // and the reason could no longer be looked up.
            const std::shared_ptr<EngineEnd> engineEnd = shared_engine_end();
            TextReceiver rx = std::move (*found);
            // Has to come before the write: afterwards the new reply might already be queued and
            // would be thrown away with the old ones.
            rx.drain_stale();
            if (auto written = multi_track_write (id, q.word); ! written)
                return error (written.error());
            // A message thread that keeps a query waiting is asked, before the query gives up,
            // whether it still answers at all.
            const std::chrono::milliseconds whole = q.wait;
            // A message query waits twice for one reply, so the first time-out must not count it
            // as owed; only the second does. Counted twice, the late reply would settle one and
            // the next query would discard its own answer for the other.
            auto reply = rx.recv_reply (q.message ? whole - PROBE_WAIT : whole, ! q.message);
            std::optional<EngineProbe> probe;
            if (! reply && q.message && ! rx.finished())
            {
                probe.emplace (EngineProbe::send());
                reply = rx.recv_reply (PROBE_WAIT);
            }
            if (! reply)
            {
                // The queue closes when the engine's output ends: the engine is gone, not slow.
                if (rx.finished())
                    return error (shared_engine_gone_text (engineEnd));
                const auto wedged = probe ? end_if_wedged (*probe, place) : std::nullopt;
                return error (std::string ("timeout waiting for ") + q.what + " (id=" + id + ")"
                              + (wedged ? ": " + *wedged : std::string()));
            }
            if (*reply == OVERLONG_REPLY)
                return error (OVERLONG_REPLY_ERROR + " (id=" + id + ")");
            return std::move (*reply);
        }

        Result<int64_t> latency (const std::string& id) override
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            const MultiTrack* track = multi_track (id);
            if (track == nullptr)
                return error (no_plugin (id));
            // The value last stored in the cell; nothing is asked of the engine.
            return track->latency->load();
        }

        std::vector<std::string> track_ids() override
        {
            std::vector<std::string> ids;
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (MULTI_PROC.engine)
                for (const auto& [id, track] : MULTI_PROC.engine->tracks)
                    ids.push_back (id);
            return ids;
        }

        TrackStream stream (const std::string& id) override
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            const MultiTrack* track = multi_track (id);
            if (track == nullptr)
                return {};
            return { track->broadcast_conn, MULTI_PROC.engine->child.pid() };
        }

        // Releasing an unknown track, or one without an engine, succeeds, so a release may be
        // repeated.
        Status release (const std::string& id) override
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
                    found->second.latency->close();
                    engine.tracks.erase (found);
                    input = engine.input;
                    // Queued under the lock that removes the record, so that a new load of the
                    // same id can only put its line after this one.
                    entry = input->queue ({ "t " + id + " unload" });
                }
                // Done even when the track was not in the table, so that no sender stays behind
                // under this id.
                std::lock_guard<std::mutex> routesHold (engine.routes->lock);
                engine.routes->tracks.erase (id);
            }
            // The track is already out of both tables, so a failed write changes nothing for the
            // caller and is not reported.
            if (input)
                (void) input->wait (entry);
            return {};
        }

        // A load is a line to the running engine: no engine starts for it.
        void end_starting() override {}

        bool running() override { return shared_engine_running(); }

        void end() override
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            // Destroying the record stops the engine while the lock is held, so a load coming in
            // now waits and then starts a new one. When the old reader reports the end of the
            // output, retire_ended_multi no longer finds its input and leaves the successor alone.
            MULTI_PROC.engine.reset();
            // An engine ended on request has not vanished, so an earlier loss is forgotten as
            // well.
            MULTI_VANISHED.store (false);
        }
    };
} // namespace

EngineMode& shared_mode()
{
    // Never freed, as MULTI_PROC.
    static SharedMode& mode = *new SharedMode;
    return mode;
}
} // namespace tovel_session_lib::vst3_host
