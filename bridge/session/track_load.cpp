#include "bridge/session/track_load.h"

#include "bridge/session/engine_replies.h"
#include "bridge/session/engine_transport.h"
#include "bridge/session/ready_fields.h"
#include "bridge/session/recording_replies.h"
#include "bridge/session/session_log.h"
#include "bridge/session/text.h"
#include "bridge/session/thread_name.h"
#include "bridge/session/vst3_processes.h"
#include "bridge/session/wedged_engine.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tovel_session_lib::vst3_host
{
namespace
{
    // How long a loaded track's first latency report is waited for; it follows the ready line at once.
    constexpr std::chrono::seconds FIRST_LATENCY_WAIT { 5 };

    std::string quoted_after (std::string_view line, std::string_view key, std::string fallback)
    {
        const auto rest = text_after (line, key);
        if (! rest)
            return fallback;
        if (rest->empty() || rest->front() != '"')
            return fallback;
        const std::string_view from = rest->substr (1);
        return std::string (from.substr (0, from.find ('"')));
    }

    int32_t int_after (std::string_view line, std::string_view key)
    {
        const auto rest = text_after (line, key);
        if (! rest)
            return 0;
        const std::string_view run = leading_run (*rest, "-");
        int32_t value = 0;
        const auto [end, ec] = std::from_chars (run.data(), run.data() + run.size(), value);
        if (run.empty() || ec != std::errc() || end != run.data() + run.size())
            return 0;
        return value;
    }

    bool contains (std::string_view line, std::string_view what) { return line.find (what) != std::string_view::npos; }

    /** The ends of a per-track engine's reply queues that its reader feeds. */
    struct TrackSenders
    {
        TextSender state, effect_states, sched_stats, track_meters, editor;
        TextSender recording_started, recording_stopped;
        LatencyCell latency;
        /** The track as the log names it. */
        std::string id;
    };

    void route_track_line (std::string raw, TrackSenders& tx)
    {
        const std::string_view line = trim_ascii_end (raw);
        const std::size_t lineEnd = line.size();
        const auto rest_at = [&line] (std::string_view word) -> std::optional<std::size_t> {
            if (line.size() > word.size() && line.substr (0, word.size()) == word)
                return word.size();
            return std::nullopt;
        };
        // What follows the word, taken out of the line, so that a long reply is not copied.
        const auto payload = [&raw, lineEnd] (std::size_t at) {
            raw.resize (lineEnd);
            raw.erase (0, at);
            return std::move (raw);
        };
        if (line == "state")
            (void) tx.state.send ({});
        else if (line == "effect_states")
            (void) tx.effect_states.send ({});
        else if (auto at = rest_at ("state "))
            (void) tx.state.send (payload (*at));
        else if (auto at = rest_at ("effect_states "))
            (void) tx.effect_states.send (payload (*at));
        else if (auto at = rest_at ("sched_stats "))
            (void) tx.sched_stats.send (payload (*at));
        else if (auto at = rest_at ("track_meters "))
            (void) tx.track_meters.send (payload (*at));
        else if (auto at = rest_at ("editor_shot "))
            (void) tx.editor.send (payload (*at));
        else if (auto at = rest_at ("recording_started "))
        {
            log_recording_reply ("track " + tx.id, line.substr (*at));
            (void) tx.recording_started.send (payload (*at));
        }
        else if (auto at = rest_at ("recording_stopped "))
            (void) tx.recording_stopped.send (payload (*at));
        else if (auto at = rest_at ("recording_failed "))
            log_recording_reply ("track " + tx.id, line.substr (*at));
        else if (auto at = rest_at ("latency "))
        {
            if (auto report = read_latency_report (line.substr (*at)))
                tx.latency->store (report->frames, std::move (report->refused));
        }
        else if (auto at = rest_at ("buffer_size "))
        {
            if (auto v = read_unsigned32 (trim_ascii (line.substr (*at))))
                GRANTED_BUFFER.store (*v);
        }
    }

    // A reply too long to keep answers the request waiting on its queue with OVERLONG_REPLY.
    void route_track_overlong (std::string_view head, TrackSenders& tx)
    {
        for (std::string_view word : { "state ", "effect_states ", "sched_stats ", "track_meters ", "editor_shot " })
            if (head.substr (0, word.size()) == word)
            {
                route_track_line (std::string (word) + OVERLONG_REPLY, tx);
                return;
            }
    }

    /** The per-track engines started and not ready yet, so that an unload of their track can end
        one whose plug-in takes long or never returns. */
    class StartingEngines
    {
    public:
        struct Entry
        {
            std::string id;
            pid_t pid;
            std::atomic<bool> cancelled { false };
        };

        static StartingEngines& get()
        {
            // Never freed: loads may still run while the process exits.
            static StartingEngines& engines = *new StartingEngines;
            return engines;
        }

        std::shared_ptr<Entry> add (const std::string& id, pid_t pid)
        {
            auto entry = std::make_shared<Entry>();
            entry->id = id;
            entry->pid = pid;
            std::lock_guard<std::mutex> hold (lock);
            entries.push_back (entry);
            return entry;
        }

        /** Before the engine is reaped, so that a registered pid is always still the engine's. */
        void remove (const std::shared_ptr<Entry>& entry)
        {
            std::lock_guard<std::mutex> hold (lock);
            entries.erase (std::remove (entries.begin(), entries.end(), entry), entries.end());
        }

        void stop (const std::string* id)
        {
            std::lock_guard<std::mutex> hold (lock);
            for (const auto& entry : entries)
                if (id == nullptr || entry->id == *id)
                {
                    entry->cancelled = true;
                    ::kill (entry->pid, SIGKILL);
                }
        }

    private:
        std::mutex lock;
        std::vector<std::shared_ptr<Entry>> entries;
    };

    void run_track_reader (std::string id, process::LineReader reader, TrackSenders tx, std::weak_ptr<EngineInput> input)
    {
        set_thread_name ("rackmond-stdout-" + id);
        route_valid_lines (
            reader, [&] (std::string&& line) { route_track_line (std::move (line), tx); },
            [&] (std::string_view head) { route_track_overlong (head, tx); },
            "the engine of track " + lossy_utf8 (std::string_view (id).substr (0, 64)));
        // The output has ended: the engine goes out of the table at once, its waiting callers are
        // answered as its queues close, and then it is reaped and logged.
        auto gone = take_track_record (id, input.lock());
        tx.latency->close();
        tx = TrackSenders {};
        retire_ended_track (id, std::move (gone));
    }

    Result<LoadResult> load_per_track (const std::string& engine_path, const std::string& id, const std::string& path,
                                       std::optional<intptr_t> parent_hwnd, double sample_rate)
    {
        {
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            const auto found = PROCESSES.engines.find (id);
            if (found != PROCESSES.engines.end() && found->second->path == path)
            {
                // A stored result stands only while its engine lives; a dead one is replaced below.
                if (! engine_ended (found->second->child))
                    return found->second->result;
            }
        }
        {
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            PROCESSES.engines.erase (id);
        }

        auto spawned = spawn_engine (engine_path, path, parent_hwnd, engine_rate_arg (sample_rate));
        if (! spawned)
            return error (spawned.error());
        auto record = std::make_unique<Vst3Process> (std::move (*spawned));
        record->path = path;
        record->broadcast_conn = std::make_shared<BroadcastSlot>();
        UniqueFd out = std::move (record->child.stdout_pipe());
        // Known while it starts, so that an unload of the track ends it however long its plug-in takes.
        const auto starting = StartingEngines::get().add (id, record->child.pid());
        // A failed start kills and reaps the engine rather than leaving it to end by itself; a start
        // an unload ended says so, whatever its engine did last.
        auto give_up = [&] (std::string text) {
            StartingEngines::get().remove (starting);
            if (starting->cancelled)
                text = "the load of " + path + " into track " + id + " was cancelled: the track was unloaded while its engine started";
            record->child.kill_and_reap();
            record.reset();
            return error (std::move (text));
        };
        if (record->input->failed())
            return give_up ("no stdin");
        if (! out)
            return give_up ("no stdout");

        const std::string who = "the engine of track " + lossy_utf8 (std::string_view (id).substr (0, 64));
        process::LineReader reader (std::move (out), record->child.open_pidfd());
        NotReady failure = NotReady::Other;
        const auto ready = read_ready_line (reader, EngineKind::Track, who, &failure);
        if (! ready && failure == NotReady::TimedOut)
            return give_up ("timeout loading VST3 (id=" + id + "): rackmond printed no ready line within "
                            + std::to_string (READY_WAIT_MS_TRACK / 1000) + " s loading " + path + "; the engine was stopped");
        // Out of the starting engines before it is reaped, so that an unload no longer signals its pid.
        StartingEngines::get().remove (starting);
        if (! ready && failure == NotReady::Ended && ! starting->cancelled)
        {
            // It ended before its ready line: how, and what it said last, tell what happened.
            if (! record->child.wait_for (STDERR_SETTLE))
                (void) record->child.kill_and_reap();
            const std::string ended = "the engine ended " + how_it_ended (record->child) + last_words (record->err.get(), STDERR_SETTLE);
            if (record->child.exit() && record->child.exit()->signal != 0)
                session_log ("warning: " + who + " (pid " + std::to_string (record->child.pid()) + ") ended " + how_it_ended (record->child)
                             + " while loading " + path + last_words (record->err.get()));
            return give_up (ready.error() + ": " + ended);
        }
        if (! ready || starting->cancelled)
            return give_up (ready ? std::string() : ready.error());
        const std::string_view line = *ready;
        record->result = parse_track_ready (line);
        if (const auto rest = text_after (line, "\"buffer_size\":"))
            if (const auto frames = read_unsigned32 (leading_run (*rest, "")))
                GRANTED_BUFFER.store (*frames);

        TrackSenders tx;
        std::tie (tx.state, record->state_rx) = text_channel();
        std::tie (tx.effect_states, record->effect_states_rx) = text_channel();
        std::tie (tx.sched_stats, record->sched_stats_rx) = text_channel();
        std::tie (tx.track_meters, record->track_meters_rx) = text_channel();
        std::tie (tx.editor, record->editor_rx) = text_channel();
        std::tie (tx.recording_started, record->recording_started_rx) = text_channel();
        std::tie (tx.recording_stopped, record->recording_stopped_rx) = text_channel();
        record->latency = std::make_shared<TrackLatency>();
        tx.latency = record->latency;
        tx.id = lossy_utf8 (std::string_view (id).substr (0, 64));
        const LatencyCell latency = record->latency;

        const LoadResult result = record->result;
        const std::weak_ptr<EngineInput> input = record->input;
        {
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            // A record a concurrent load of this id inserted meanwhile goes (and its engine stops) here.
            auto& slot = PROCESSES.engines[id];
            std::unique_ptr<Vst3Process> replaced = std::exchange (slot, std::move (record));
            replaced.reset();
        }
        // Started once the record is in the table, so that an engine that dies at once is still
        // found there and retired by its reader.
        try
        {
            std::thread (run_track_reader, id, std::move (reader), std::move (tx), input).detach();
        }
        catch (const std::system_error&)
        {
            // The track loads; its queries time out.
            return result;
        }
        // The engine reports the chain's latency right after its ready line. Counted before the
        // load answers, that report can no longer be taken for the answer to the page's next
        // effect change (which would then answer ok for an effect that killed the engine).
        (void) latency->wait_after (0, FIRST_LATENCY_WAIT);
        return result;
    }

    /** The records of one shared-engine track, both ends of its queues. */
    std::pair<MultiTrack, MultiTx> make_multi_track (const std::string& path)
    {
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
        found->second.latency->close();
        engine.tracks.erase (found);
        std::lock_guard<std::mutex> hold (engine.routes->lock);
        engine.routes->tracks.erase (id);
    }

    Result<LoadResult> load_shared (const std::string& engine_path, const std::string& id, const std::string& path,
                                    std::optional<intptr_t> parent_hwnd, double sample_rate)
    {
        if (auto started = ensure_multi (engine_path, parent_hwnd, sample_rate); ! started)
            return error (started.error());
        {
            std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
            if (MULTI_PROC.engine)
                if (const auto found = MULTI_PROC.engine->tracks.find (id);
                    found != MULTI_PROC.engine->tracks.end() && found->second.path == path)
                    return found->second.result;
        }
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
                old->second.latency->close();
                engine.tracks.erase (old);
            }
            auto [track, tx] = make_multi_track (path);
            loaded = track.loaded_rx;
            mine = track.latency;
            {
                std::lock_guard<std::mutex> routesHold (engine.routes->lock);
                engine.routes->tracks.insert_or_assign (id, std::move (tx));
            }
            engine.tracks.insert_or_assign (id, std::move (track));
            // Queued with the records, so that a later unload's line follows this one.
            input = engine.input;
            engineEnd = engine.end;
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
            probe.emplace (EngineProbe::send());
            payload = loaded.recv_timeout (PROBE_WAIT);
        }
        // The reply queue closes when the engine's output ends: it is gone, with the track.
        if (! payload && loaded.finished())
            return error (shared_engine_gone_text (engineEnd));
        if (payload)
            end_message_work (input, work);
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
            const auto wedged = probe ? end_if_wedged (*probe, work) : std::nullopt;
            abandon_message_work (input, work);
            return error ("timeout loading VST3 (id=" + id + ")" + (wedged ? ": " + *wedged : std::string()));
        }
        if (contains (*payload, "\"error\""))
        {
            std::string text = "load failed";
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
        if (! MULTI_PROC.engine)
            return error (MULTI_VANISHED_TEXT);
        MultiProc& engine = *MULTI_PROC.engine;
        result.sample_rate = engine.sample_rate;
        result.sched = true;
        result.sprint = false;
        result.stream2 = engine.lead;
        result.rec_at = engine.recat;
        if (const auto found = engine.tracks.find (id); found != engine.tracks.end() && found->second.latency == mine)
        {
            found->second.result = result;
            if (const auto rest = text_after (*payload, "\"latency\":"))
                if (const auto latency = read_signed (leading_run (*rest, "-")))
                    mine->store (*latency);
        }
        return result;
    }
} // namespace

void stop_starting_engines (const std::string* id) { StartingEngines::get().stop (id); }

LoadResult parse_track_ready (std::string_view line)
{
    LoadResult result;
    result.plugin_name = quoted_after (line, "\"plugin_name\":", "(unknown)");
    result.editor_width = int_after (line, "\"editor_width\":");
    result.editor_height = int_after (line, "\"editor_height\":");
    if (const auto rest = text_after (line, "\"sample_rate\":"))
        result.sample_rate = read_decimal (leading_run (*rest, ".")).value_or (0.0);
    result.sched = contains (line, "\"sched\":1");
    result.sprint = contains (line, "\"sprint\":1");
    result.stream2 = contains (line, "\"stream\":2");
    result.rec_at = contains (line, "\"recat\":1");
    return result;
}

Result<LoadResult> load (const std::string& engine_path, const std::string& id, const std::string& path,
                         std::optional<intptr_t> parent_hwnd, double sample_rate)
{
    if (auto valid = validate_instrument_id (id); ! valid)
        return error (valid.error());
    if (MULTI_MODE.load())
        return load_shared (engine_path, id, path, parent_hwnd, sample_rate);
    return load_per_track (engine_path, id, path, parent_hwnd, sample_rate);
}
} // namespace tovel_session_lib::vst3_host
