#include "bridge/session/engines/per_track_engines.h"

#include "bridge/session/core/readiness_wait.h"
#include "bridge/session/core/session_log.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/thread_name.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/ready_fields.h"
#include "bridge/session/engines/recording_replies.h"
#include "bridge/session/engines/track_commands.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace tovel_session_lib::vst3_host
{
// Never freed: reply readers and late callers may still reach it while the process exits.
ProcessTable& PROCESSES = *new ProcessTable;
std::atomic<uint32_t> GRANTED_BUFFER { 0 };

std::string track_engine_gone (const std::string& id) { return "the engine of track " + id + " has ended" + ENGINE_EVICTED; }

Vst3Process* track_process (const std::string& id)
{
    const auto found = PROCESSES.engines.find (id);
    return found == PROCESSES.engines.end() ? nullptr : found->second.get();
}

std::unique_ptr<Vst3Process> take_track_record (const std::string& id, const std::shared_ptr<EngineInput>& input)
{
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    const auto found = PROCESSES.engines.find (id);
    if (found == PROCESSES.engines.end() || found->second->input != input)
        return nullptr;
    auto record = std::move (found->second);
    PROCESSES.engines.erase (found);
    return record;
}

void retire_ended_track (const std::string& id, std::unique_ptr<Vst3Process> engine)
{
    if (! engine)
        return;
    stop_engine (engine->child, *engine->input);
    session_log ("warning: the engine of track " + log_id_list ({ id }) + " (pid " + std::to_string (engine->child.pid()) + ") ended "
                 + how_it_ended (engine->child) + "; the track is gone" + last_words (engine->err.get(), STDERR_SETTLE));
}

Vst3Process::~Vst3Process() { stop_engine (child, *input); }

std::string evict_track_after_failed_write (const std::string& id, const std::shared_ptr<EngineInput>& input)
{
    if (! input->failed())
        return {};
    // Erasing the record stops the engine, still under the lock; a record a reload put in
    // meanwhile is not this engine's and stays.
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    if (const auto found = PROCESSES.engines.find (id); found != PROCESSES.engines.end() && found->second->input == input)
        PROCESSES.engines.erase (found);
    return ENGINE_EVICTED;
}

Result<std::shared_ptr<EngineInput>> track_input (const std::string& id)
{
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    const Vst3Process* engine = track_process (id);
    if (engine == nullptr)
        return error (no_plugin (id));
    return engine->input;
}

namespace
{
    // How long a loaded track's first latency report is waited for; it follows the ready line at once.
    constexpr std::chrono::seconds FIRST_LATENCY_WAIT { 5 };
    // How many of the engine's lines a caller watching for its reply routes in one look.
    constexpr size_t LOOK_LINES = 16;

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

} // namespace

struct TrackOutput final : ReplyLook
{
    TrackOutput (process::LineReader lines, TrackSenders senders, std::string who)
        : reader (std::move (lines)), readable (reader.fd(), reader.watched_fd()), tx (std::move (senders)), engine (std::move (who))
    {
    }

    /** Held while the output is read and routed, so that its lines are routed once and in order. */
    std::mutex lock;
    process::LineReader reader;
    /** What the reader thread waits on; a caller watching for its reply takes the output out of
        it, so that the engine's reply wakes no one and the caller routes it alone. */
    process::ReadinessWait readable;
    TrackSenders tx;
    std::string engine;
    /** Set once the reader has closed the queues (or never started): nothing is routed after. */
    bool ended = false;

    /** Routes the lines the engine has written so far, at most `most` of them; false once the
        output has ended. Call with the lock held. */
    bool route_available (size_t most = SIZE_MAX)
    {
        for (size_t routed = 0; routed < most; ++routed)
        {
            auto read = reader.read_available();
            if (read.status == process::LineReader::Status::Timeout)
                return true;
            if (! route_read (
                    std::move (read), [this] (std::string&& line) { route_track_line (std::move (line), tx); },
                    [this] (std::string_view head) { route_track_overlong (head, tx); }, engine))
                return false;
        }
        return true;
    }

    void begin_watch() override { readable.step_aside(); }
    void end_watch() override
    {
        readable.step_back();
        // A look takes a few lines at a time: what it read and left is the reader's now, and the
        // descriptor no longer shows it. Whoever holds the lock routes them instead: the reader
        // all there is, another caller before its own watch ends.
        const std::unique_lock<std::mutex> hold (lock, std::try_to_lock);
        if (hold.owns_lock() && reader.holds_line())
            readable.wake();
    }

    /** A few lines a look: an engine that writes without pause must not keep the caller past its
        time-out. */
    void look() override
    {
        std::unique_lock<std::mutex> hold (lock, std::try_to_lock);
        if (hold.owns_lock() && ! ended)
            (void) route_available (LOOK_LINES);
    }
};

namespace
{
    void run_track_reader (std::string id, std::shared_ptr<TrackOutput> output, std::weak_ptr<EngineInput> input)
    {
        set_thread_name ("rackmond-stdout-" + id);
        // Waits outside the lock, so that a caller watching for its reply can route it meanwhile.
        for (;;)
        {
            {
                std::lock_guard<std::mutex> hold (output->lock);
                if (! output->route_available())
                    break;
            }
            output->readable.wait();
        }
        // The output has ended: the engine goes out of the table at once, its waiting callers are
        // answered as its queues close, and then it is reaped and logged.
        auto gone = take_track_record (id, input.lock());
        {
            std::lock_guard<std::mutex> hold (output->lock);
            output->ended = true;
            output->tx.latency->close();
            output->tx = TrackSenders {};
        }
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
        const auto output = std::make_shared<TrackOutput> (std::move (reader), std::move (tx), who);
        record->output = output;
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
            std::thread (run_track_reader, id, output, input).detach();
        }
        catch (const std::system_error&)
        {
            // The track loads; its queries time out. Its output closes as it did with no reader.
            std::lock_guard<std::mutex> hold (output->lock);
            output->ended = true;
            output->reader = process::LineReader (UniqueFd {});
            output->tx = TrackSenders {};
            return result;
        }
        // The engine reports the chain's latency right after its ready line. Counted before the
        // load answers, that report can no longer be taken for the answer to the page's next
        // effect change (which would then answer ok for an effect that killed the engine).
        (void) latency->wait_after (0, FIRST_LATENCY_WAIT);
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

namespace
{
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

    class PerTrackMode final : public EngineMode
    {
    public:
        Result<LoadResult> load (const std::string& engine_path, const std::string& id, const std::string& path,
                                 std::optional<intptr_t> parent_hwnd, double sample_rate) override
        {
            return load_per_track (engine_path, id, path, parent_hwnd, sample_rate);
        }

        Status write (const std::string& id, const std::string& line) override
        {
            auto input = track_input (id);
            if (! input)
                return error (input.error());
            if (auto written = (*input)->write ({ line }); ! written)
                return error ("write " + id + ": " + written.error() + evict_track_after_failed_write (id, *input));
            return {};
        }

        Result<QueuedLines> queue (const std::string& id, const std::vector<std::string>& lines) override
        {
            auto found = track_input (id);
            if (! found)
                return error (found.error());
            QueuedLines queued { std::move (*found), nullptr };
            queued.entry = queued.input->queue (lines);
            return queued;
        }

        // The engine reports the track's latency once it has replaced the effect chain, so the
        // report after the line tells that the chain is in, and names the bundles it left out; an
        // engine that dies loading a plug-in instead ends its output, which closes the report count.
        Status write_chain (const std::string& id, const std::string& line, const std::string&) override
        {
            LatencyCell latency;
            {
                std::lock_guard<std::mutex> hold (PROCESSES.lock);
                if (const Vst3Process* engine = track_process (id))
                    latency = engine->latency;
            }
            const uint64_t seen = latency ? latency->reports() : 0;
            if (auto sent = send (id, line); ! sent)
                return sent;
            if (! latency)
                return {};
            switch (latency->wait_after (seen, EFFECT_CHAIN_WAIT))
            {
                case TrackLatency::Next::Reported:
                    if (const auto refused = not_inserted_text (latency->refused_after (seen)); ! refused.empty())
                        return error (refused);
                    return {};
                case TrackLatency::Next::Closed: return error (track_engine_gone (id));
                case TrackLatency::Next::TimedOut: break;
            }
            return error ("timeout waiting for the effect chain (id=" + id + ")");
        }

        void write_all (const std::string& line) override
        {
            // Queued to every engine first and then waited for, so that the engines share one deadline.
            std::vector<std::pair<std::shared_ptr<EngineInput>, std::shared_ptr<EngineInput::Entry>>> writes;
            {
                std::lock_guard<std::mutex> hold (PROCESSES.lock);
                for (auto& [id, engine] : PROCESSES.engines)
                    writes.emplace_back (engine->input, engine->input->queue ({ line }));
            }
            const auto deadline = std::chrono::steady_clock::now() + ENGINE_WRITE_TIMEOUT;
            for (const auto& [input, entry] : writes)
                (void) input->wait (entry, std::max (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()),
                                                     std::chrono::milliseconds (0)));
        }

        Result<std::string> query (const std::string& id, const TrackQuery& q) override
        {
            TextReceiver rx;
            std::shared_ptr<EngineInput> input;
            std::shared_ptr<TrackOutput> output;
            {
                std::lock_guard<std::mutex> hold (PROCESSES.lock);
                Vst3Process* engine = track_process (id);
                if (engine == nullptr)
                    return error (no_plugin (id));
                rx = receiver_of (*engine, q.kind);
                input = engine->input;
                output = engine->output;
            }
            rx.drain_stale();
            // Written outside the table lock, so that one engine that stops reading stalls only its own track.
            if (auto written = input->write ({ q.word }); ! written)
                return error ("write " + q.word + ": " + written.error() + evict_track_after_failed_write (id, input));
            // The caller routes the reply itself when it finds it first; the reader takes whatever
            // the caller does not.
            auto reply = rx.recv_reply (q.wait, true, output.get());
            if (! reply)
            {
                // The queue closes when the engine's output ends: the engine is gone, not slow.
                if (rx.finished())
                    return error (track_engine_gone (id));
                return error (std::string ("timeout waiting for ") + q.what + " (id=" + id + ")");
            }
            if (*reply == OVERLONG_REPLY)
                return error (OVERLONG_REPLY_ERROR + " (id=" + id + ")");
            return std::move (*reply);
        }

        Result<int64_t> latency (const std::string& id) override
        {
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            const Vst3Process* engine = track_process (id);
            if (engine == nullptr)
                return error (no_plugin (id));
            return engine->latency ? engine->latency->load() : int64_t { -1 };
        }

        std::vector<std::string> track_ids() override
        {
            std::vector<std::string> ids;
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            for (const auto& [id, engine] : PROCESSES.engines)
                ids.push_back (id);
            return ids;
        }

        TrackStream stream (const std::string& id) override
        {
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            const Vst3Process* engine = track_process (id);
            if (engine == nullptr)
                return {};
            return { engine->broadcast_conn, engine->child.pid() };
        }

        Status release (const std::string& id) override
        {
            // An engine still starting for the track (its plug-in loading, perhaps never returning) ends too.
            stop_starting_engines (&id);
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            // Dropped under the lock: the engine gets "quit" and is stopped before the next load of this id.
            PROCESSES.engines.erase (id);
            return {};
        }

        void end_starting() override { stop_starting_engines (nullptr); }

        bool running() override
        {
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            return ! PROCESSES.engines.empty();
        }

        void end() override
        {
            std::lock_guard<std::mutex> hold (PROCESSES.lock);
            PROCESSES.engines.clear();
        }
    };
} // namespace

EngineMode& per_track_mode()
{
    // Never freed, as PROCESSES.
    static PerTrackMode& mode = *new PerTrackMode;
    return mode;
}
} // namespace tovel_session_lib::vst3_host
