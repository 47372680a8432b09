#include "bridge/session/engine_transport.h"

#include "bridge/session/ready_fields.h"
#include "bridge/session/text.h"
#include "bridge/session/thread_name.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace tovel_session_lib::vst3_host
{
ReplySlot& MASTER_HELLO = *new ReplySlot;
ReplySlot& MASTER_STATS = *new ReplySlot;
ReplySlot& MASTER_METERS = *new ReplySlot;
ReplySlot& AUDIO_DEVICES = *new ReplySlot;
ReplySlot& AUDIO_DEVICE_SET = *new ReplySlot;
namespace input_monitor_reply
{
    ReplySlot& REPLY = *new ReplySlot;
}
namespace studio_engine_reply
{
    ReplySlot& REPLY = *new ReplySlot;
}
std::mutex& GLOBAL_QUERY_LOCK = *new std::mutex;

namespace
{
    const char* const EVICTED = " (dead daemon evicted \xE2\x80\x94 reload the track)";

    std::string no_plugin (const std::string& id) { return "no VST3 plugin loaded for id=" + id; }

    // What one line of the shared engine's output is for.
    enum class Route
    {
        Loaded,
        State,
        EffectStates,
        SchedStats,
        TrackMeters,
        Editor,
        Latency,
        Slot
    };
    struct Prefix
    {
        std::string_view text;
        Route route;
        ReplySlot* slot;
    };

    const Prefix* find_prefix (std::string_view line)
    {
        static const Prefix prefixes[] = {
            { "loaded ", Route::Loaded, nullptr },
            { "state ", Route::State, nullptr },
            { "effect_states ", Route::EffectStates, nullptr },
            { "sched_stats ", Route::SchedStats, nullptr },
            { "track_meters ", Route::TrackMeters, nullptr },
            { "editor_shot ", Route::Editor, nullptr },
            { "latency ", Route::Latency, nullptr },
            { "master_hello ", Route::Slot, &MASTER_HELLO },
            { "master_stats ", Route::Slot, &MASTER_STATS },
            { "master_meters ", Route::Slot, &MASTER_METERS },
            { "audio_devices ", Route::Slot, &AUDIO_DEVICES },
            { "audio_device_set ", Route::Slot, &AUDIO_DEVICE_SET },
            { "input_monitor ", Route::Slot, &input_monitor_reply::REPLY },
            { "studio_engine ", Route::Slot, &studio_engine_reply::REPLY },
        };
        for (const auto& p : prefixes)
            if (line.substr (0, p.text.size()) == p.text && line.size() > p.text.size())
                return &p;
        return nullptr;
    }

    TextSender* sender_for (MultiTx& tx, Route route)
    {
        switch (route)
        {
            case Route::Loaded: return &tx.loaded;
            case Route::State: return &tx.state;
            case Route::EffectStates: return &tx.effect_states;
            case Route::SchedStats: return &tx.sched_stats;
            case Route::TrackMeters: return &tx.track_meters;
            case Route::Editor: return &tx.editor;
            default: return nullptr;
        }
    }

    // Decodes one code point; false for bytes that are not UTF-8.
    bool next_code_point (std::string_view s, size_t& at, char32_t& cp)
    {
        const auto b = static_cast<unsigned char> (s[at]);
        int length = 0;
        if (b < 0x80)
            length = 1, cp = b;
        else if ((b & 0xE0) == 0xC0)
            length = 2, cp = b & 0x1F;
        else if ((b & 0xF0) == 0xE0)
            length = 3, cp = b & 0x0F;
        else if ((b & 0xF8) == 0xF0)
            length = 4, cp = b & 0x07;
        else
            return false;
        if (at + length > s.size())
            return false;
        for (int i = 1; i < length; ++i)
        {
            const auto c = static_cast<unsigned char> (s[at + i]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        at += length;
        return true;
    }

    bool is_white_space (char32_t c)
    {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
               || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    }

    bool is_control (char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

    void run_multi_reader (process::LineReader reader, std::shared_ptr<Routes> routes)
    {
        set_thread_name ("rackmond-multi-stdout");
        route_valid_lines (reader, [&] (std::string_view line) { route_multi_line (line, *routes); });
    }
} // namespace

Status validate_instrument_id (std::string_view id)
{
    const auto refused = [] { return error ("invalid native instrument identifier"); };
    if (id.empty() || ! is_valid_utf8 (id))
        return refused();
    size_t at = 0;
    while (at < id.size())
    {
        char32_t cp = 0;
        if (! next_code_point (id, at, cp) || is_white_space (cp) || is_control (cp))
            return refused();
    }
    return {};
}

Status send (const std::string& id, const std::string& line)
{
    if (line.find_first_of ("\r\n") != std::string::npos)
        return error ("invalid control character in vst3 command");
    if (MULTI_MODE.load())
        return multi_track_write (id, line);

    auto input = track_input (id);
    if (! input)
        return error (input.error());
    if (auto written = (*input)->write ({ line }); ! written)
    {
        if (! (*input)->failed())
            return error ("write " + id + ": " + written.error());
        // Erasing the record stops the engine, still under the lock; a record a reload put in
        // meanwhile is not this engine's and stays.
        std::lock_guard<std::mutex> hold (PROCESSES.lock);
        if (const auto found = PROCESSES.engines.find (id); found != PROCESSES.engines.end() && found->second->input == *input)
            PROCESSES.engines.erase (found);
        return error ("write " + id + ": " + written.error() + EVICTED);
    }
    return {};
}

Result<std::shared_ptr<EngineInput>> track_input (const std::string& id)
{
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    const auto found = PROCESSES.engines.find (id);
    if (found == PROCESSES.engines.end())
        return error (no_plugin (id));
    return found->second->input;
}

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
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (! MULTI_PROC.engine || ! MULTI_PROC.engine->tracks.contains (id))
            return error (no_plugin (id));
        input = MULTI_PROC.engine->input;
        entry = input->queue ({ "t " + id + " " + line });
    }
    if (auto written = input->wait (entry); ! written)
        return error ("write " + id + ": " + written.error() + (evict_multi_after_failed_write (input) ? EVICTED : ""));
    return {};
}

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
    const auto deadline = std::chrono::steady_clock::now() + ENGINE_WRITE_TIMEOUT;
    for (const auto& [input, entry] : writes)
        (void) input->wait (entry, std::max (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()),
                                             std::chrono::milliseconds (0)));
}

Result<TextReceiver> multi_response_rx (const std::string& id, ReplyKind kind)
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (! MULTI_PROC.engine)
        return error (no_plugin (id));
    const auto found = MULTI_PROC.engine->tracks.find (id);
    if (found == MULTI_PROC.engine->tracks.end())
        return error (no_plugin (id));
    const MultiTrack& track = found->second;
    switch (kind)
    {
        case ReplyKind::State: return track.state_rx;
        case ReplyKind::EffectStates: return track.effect_states_rx;
        case ReplyKind::SchedStats: return track.sched_stats_rx;
        case ReplyKind::TrackMeters: return track.track_meters_rx;
        case ReplyKind::Editor: return track.editor_rx;
    }
    return error (no_plugin (id));
}

Result<std::string> poll_slot_for (ReplySlot& slot, std::string_view label, uint64_t seconds, uint64_t waitedMs)
{
    uint64_t elapsedMs = waitedMs / 25 * 25;
    for (;;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (25));
        elapsedMs += 25;
        {
            std::lock_guard<std::mutex> hold (slot.lock);
            if (! slot.text.empty())
                return slot.text;
        }
        if (elapsedMs / 1000 >= seconds)
            return error ("timeout waiting for " + std::string (label));
    }
}

void route_valid_lines (process::LineReader& reader, const std::function<void (std::string_view)>& route)
{
    for (;;)
    {
        auto read = reader.read_line();
        if (read.status != process::LineReader::Status::Line)
            break;
        if (is_valid_utf8 (read.line))
            route (read.line);
    }
}

void route_multi_line (std::string_view raw, Routes& routes)
{
    const std::string_view line = trim_ascii_end (raw);
    const Prefix* prefix = find_prefix (line);
    if (! prefix)
        return;
    const std::string_view rest = line.substr (prefix->text.size());

    if (prefix->route == Route::Slot)
    {
        std::lock_guard<std::mutex> hold (prefix->slot->lock);
        prefix->slot->text.assign (rest);
        return;
    }

    const auto space = rest.find (' ');
    const std::string id (rest.substr (0, space));
    if (prefix->route == Route::Latency)
    {
        if (space == std::string_view::npos)
            return;
        const auto value = read_signed (trim_ascii (rest.substr (space + 1)));
        if (! value)
            return;
        std::lock_guard<std::mutex> hold (routes.lock);
        if (const auto found = routes.tracks.find (id); found != routes.tracks.end() && found->second.latency)
            found->second.latency->store (*value);
        return;
    }

    const std::string_view payload = space == std::string_view::npos ? std::string_view() : rest.substr (space + 1);
    std::lock_guard<std::mutex> hold (routes.lock);
    const auto found = routes.tracks.find (id);
    if (found == routes.tracks.end())
        return;
    if (TextSender* sender = sender_for (found->second, prefix->route))
        (void) sender->send (std::string (payload));
}

void start_multi_reader (process::LineReader reader, std::shared_ptr<Routes> routes)
{
    try
    {
        std::thread (run_multi_reader, std::move (reader), std::move (routes)).detach();
    }
    catch (const std::system_error&)
    {
        // Without a reader the engine still runs; its queries time out.
    }
}
} // namespace tovel_session_lib::vst3_host
