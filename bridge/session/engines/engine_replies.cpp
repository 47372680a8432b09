/*
 * Sorts the shared engine's output lines by their first word and hands each to whoever waits for
 * that kind. One detached reader thread takes the lines in order: engine-wide replies go into a
 * ReplySlot, where a query blocked in slot_text_within or poll_slot_for wakes, and replies that
 * begin with a track id go to that track's entry in Routes. A slot keeps only its newest text, so
 * a query has to hold GLOBAL_QUERY_LOCK and empty the slot before it writes its request, or it
 * would take a leftover reply. An overlong line is replaced by a short one with the same word and
 * id, which travels the normal path.
 */
#include "bridge/session/engines/engine_replies.h"

#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/session_log.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/thread_name.h"
#include "bridge/session/engines/ready_fields.h"
#include "bridge/session/engines/recording_replies.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

namespace tovel_session_lib::vst3_host
{
// These slots are allocated and not destroyed at exit, so the detached reader thread can still
// lock and fill one while static objects are being torn down.
ReplySlot& MASTER_HELLO = *new ReplySlot;
ReplySlot& MASTER_STATS = *new ReplySlot;
ReplySlot& MASTER_METERS = *new ReplySlot;
ReplySlot& AUDIO_DEVICES = *new ReplySlot;
ReplySlot& AUDIO_DEVICE_SET = *new ReplySlot;
ReplySlot& MASTER_RECORD_STARTED = *new ReplySlot;
ReplySlot& MASTER_RECORD_STOPPED = *new ReplySlot;
namespace input_monitor_reply
{
    ReplySlot& REPLY = *new ReplySlot;
}
namespace studio_engine_reply
{
    ReplySlot& REPLY = *new ReplySlot;
}
// The reader thread does not take this lock, which is why a query can hold it through its whole
// wait and still be answered.
std::mutex& GLOBAL_QUERY_LOCK = *new std::mutex;

namespace
{
    // What one line of the shared engine's output is for.
    enum class Route
    {
        Loaded,
        State,
        EffectStates,
        SchedStats,
        TrackMeters,
        Editor,
        RecordingStarted,
        RecordingStopped,
        RecordingFailed,
        Latency,
        Pong,
        // Engine-wide lines without a track id: the prefix's `slot` says where the text goes, and
        // a null slot marks a line that is only logged.
        Slot
    };
    struct Prefix
    {
        // Ends with the space after the word, so that "state " does not match a line that begins
        // "states".
        std::string_view text;
        Route route;
        ReplySlot* slot;
    };

    // A word with nothing after it finds no prefix, so callers can count on at least one character
    // of payload. Each entry's only space is its last character, so no entry can begin another and
    // their order does not matter.
    const Prefix* find_prefix (std::string_view line)
    {
        static const Prefix prefixes[] = {
            { "loaded ", Route::Loaded, nullptr },
            { "state ", Route::State, nullptr },
            { "effect_states ", Route::EffectStates, nullptr },
            { "sched_stats ", Route::SchedStats, nullptr },
            { "track_meters ", Route::TrackMeters, nullptr },
            { "editor_shot ", Route::Editor, nullptr },
            { "recording_started ", Route::RecordingStarted, nullptr },
            { "recording_stopped ", Route::RecordingStopped, nullptr },
            { "recording_failed ", Route::RecordingFailed, nullptr },
            { "latency ", Route::Latency, nullptr },
            { "pong ", Route::Pong, nullptr },
            { "master_hello ", Route::Slot, &MASTER_HELLO },
            { "master_stats ", Route::Slot, &MASTER_STATS },
            { "master_meters ", Route::Slot, &MASTER_METERS },
            { "audio_devices ", Route::Slot, &AUDIO_DEVICES },
            { "audio_device_set ", Route::Slot, &AUDIO_DEVICE_SET },
            { "input_monitor ", Route::Slot, &input_monitor_reply::REPLY },
            { "studio_engine ", Route::Slot, &studio_engine_reply::REPLY },
            { "master_record_started ", Route::Slot, &MASTER_RECORD_STARTED },
            { "master_record_stopped ", Route::Slot, &MASTER_RECORD_STOPPED },
            { "master_record_failed ", Route::Slot, nullptr },
        };
        for (const auto& p : prefixes)
            if (line.substr (0, p.text.size()) == p.text && line.size() > p.text.size())
                return &p;
        return nullptr;
    }

    // The pointer aims into the track's entry, so the caller must hold the lock of the Routes that
    // own it for as long as the sender is used. Routes that end in null are dealt with in
    // route_multi_line before it gets here.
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
            case Route::RecordingStarted: return &tx.recording_started;
            case Route::RecordingStopped: return &tx.recording_stopped;
            default: return nullptr;
        }
    }

    void run_multi_reader (process::LineReader reader, std::shared_ptr<Routes> routes, std::function<void()> ended)
    {
        set_thread_name ("rackmond-multi-stdout");
        route_valid_lines (
            reader, [&] (std::string&& line) { route_multi_line (std::move (line), *routes); },
            [&] (std::string_view head) { route_multi_overlong (head, *routes); }, "the shared engine");
        // Runs after the last line has been routed, so whoever acts on the end already has every
        // reply that was delivered.
        if (ended)
            ended();
    }
} // namespace

void fill_slot (ReplySlot& slot, std::string_view text)
{
    {
        std::lock_guard<std::mutex> hold (slot.lock);
        slot.text.assign (text);
    }
    // The lock is released first, so that a woken waiter can take it at once.
    slot.filled.notify_all();
}

std::optional<std::string> slot_text_within (ReplySlot& slot, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> hold (slot.lock);
    // The condition is tested before sleeping too: a reply that came between the request and this
    // call is returned without a wait, and a wake-up with no text goes back to waiting.
    if (! slot.filled.wait_for (hold, wait, [&slot] { return ! slot.text.empty(); }))
        return std::nullopt;
    // A copy: the text stays in the slot, and a second call returns it again until someone clears
    // it.
    return slot.text;
}

Result<std::string> poll_slot_for (ReplySlot& slot, std::string_view label, uint64_t seconds, uint64_t waitedMs,
                                   const std::function<std::optional<std::string>()>& give_up)
{
    // Rounded down to whole looks: 60 ms already spent count as 50.
    uint64_t elapsedMs = waitedMs / 25 * 25;
    for (;;)
    {
        // A reply ends the look at once; an empty look lasts its whole 25 ms, so the time-out
        // counts as many looks as ever.
        if (auto text = slot_text_within (slot, std::chrono::milliseconds (25)))
        {
            // The marker that route_multi_overlong put in place of the reply becomes an error
            // here, so that no caller parses it.
            if (*text == OVERLONG_REPLY)
                return error (OVERLONG_REPLY_ERROR);
            return std::move (*text);
        }
        elapsedMs += 25;
        // Asked after the look, so a reply that arrived just before the engine ended is still
        // returned.
        if (give_up)
            if (auto why = give_up())
                return error (std::move (*why));
        // With 6 seconds and nothing spent, the 240th empty look reaches 6000 ms and ends the
        // wait. Even when `waitedMs` has used up the time, one look has been made by now.
        if (elapsedMs / 1000 >= seconds)
            return error ("timeout waiting for " + std::string (label));
    }
}

std::string overlong_line_text (std::string_view head)
{
    // The cut at 64 bytes can fall inside a character, hence the pass through lossy_utf8.
    return lossy_utf8 (head.substr (0, 64)) + "\xE2\x80\xA6 (a line of more than 128 MiB, discarded)";
}

void log_overlong_line (std::string_view head, std::string_view engine)
{
    // Shown as far as it tells what it was; the log escapes what is not plain text.
    const std::string shown = lossy_utf8 (head.substr (0, 40));
    session_log ("warning: a line of more than 128 MiB from " + (engine.empty() ? std::string ("an engine") : std::string (engine))
                 + " was discarded (it began \"" + shown + "\xE2\x80\xA6\")");
}

void route_valid_lines (process::LineReader& reader, const std::function<void (std::string&&)>& route,
                        const std::function<void (std::string_view head)>& overlong, std::string_view engine)
{
    while (route_read (reader.read_line(), route, overlong, engine))
    {
    }
}

bool route_read (process::LineReader::Read&& read, const std::function<void (std::string&&)>& route,
                 const std::function<void (std::string_view head)>& overlong, std::string_view engine)
{
    if (read.status == process::LineReader::Status::Overlong)
    {
        log_overlong_line (read.line, engine);
        if (overlong)
            overlong (read.line);
        // True although the line was dropped, so that the loop goes on to the lines after it.
        return true;
    }
    if (read.status != process::LineReader::Status::Line)
        return false;
    if (is_valid_utf8 (read.line))
        route (std::move (read.line));
    return true;
}

void route_multi_overlong (std::string_view head, Routes& routes)
{
    const Prefix* prefix = find_prefix (head);
    if (! prefix)
        return;
    if (prefix->route == Route::Slot)
    {
        // Sent through the normal route, so the marker lands in the slot and wakes the query at
        // once instead of leaving it to time out.
        route_multi_line (std::string (prefix->text) + OVERLONG_REPLY, routes);
        return;
    }
    const std::string_view rest = head.substr (prefix->text.size());
    const auto space = rest.find (' ');
    // An id that does not end within the head names no track.
    if (space == std::string_view::npos)
        return;
    // A head that begins "state 7 abc" becomes "state 7 " followed by the marker, which reaches
    // track 7 as its state reply.
    route_multi_line (std::string (prefix->text) + std::string (rest.substr (0, space)) + " " + OVERLONG_REPLY, routes);
}

void route_multi_line (std::string raw, Routes& routes)
{
    // `line` and `rest` are views into `raw`, so `raw` must stay unchanged until nothing reads
    // them any more; that is why it is edited last.
    const std::string_view line = trim_ascii_end (raw);
    const Prefix* prefix = find_prefix (line);
    if (! prefix)
        return;
    const std::string_view rest = line.substr (prefix->text.size());

    // A recording that made no file, and one whose file failed while recording, go into the log
    // as they come, whether or not anyone waits for the line.
    if (prefix->route == Route::Slot)
    {
        if (prefix->slot == &MASTER_RECORD_STARTED || prefix->slot == nullptr)
            log_recording_reply ("the master", rest);
        if (prefix->slot != nullptr)
            fill_slot (*prefix->slot, rest);
        return;
    }
    if (prefix->route == Route::Pong)
    {
        if (const auto number = read_signed (trim_ascii (rest)))
        {
            {
                std::lock_guard<std::mutex> hold (routes.lock);
                // Keeps the highest number seen: with 7 stored, a pong of 5 changes nothing.
                routes.pong = std::max (routes.pong, *number);
            }
            routes.ponged.notify_all();
        }
        return;
    }

    const auto space = rest.find (' ');
    // Without a space the whole rest is the id: "loaded 3" gives the id "3" and an empty payload.
    const std::string id (rest.substr (0, space));
    if (prefix->route == Route::RecordingStarted || prefix->route == Route::RecordingFailed)
        log_recording_reply ("track " + lossy_utf8 (std::string_view (id).substr (0, 64)),
                             space == std::string_view::npos ? std::string_view() : rest.substr (space + 1));
    if (prefix->route == Route::RecordingFailed)
        return;
    if (prefix->route == Route::Latency)
    {
        if (space == std::string_view::npos)
            return;
        // Parsed before the lock is taken, so the lock covers just the lookup and the store.
        auto report = read_latency_report (rest.substr (space + 1));
        if (! report)
            return;
        std::lock_guard<std::mutex> hold (routes.lock);
        if (const auto found = routes.tracks.find (id); found != routes.tracks.end() && found->second.latency)
            found->second.latency->store (report->frames, std::move (report->refused));
        return;
    }

    // The payload is what is left of the line once its head is cut off, so a long one is not copied.
    const std::size_t payloadAt = space == std::string_view::npos ? line.size() : prefix->text.size() + space + 1;
    // Offsets rather than views, as they must outlast the edit of `raw`. In "state 7 abc" the
    // prefix is 6 long and the space is at 1 in the rest, so the payload begins at 6 + 1 + 1 = 8.
    const std::size_t lineEnd = line.size();
    // Held through the send, because the sender belongs to the entry found in the map.
    std::lock_guard<std::mutex> hold (routes.lock);
    const auto found = routes.tracks.find (id);
    if (found == routes.tracks.end())
        return;
    if (TextSender* sender = sender_for (found->second, prefix->route))
    {
        // The trimmed tail goes first: `lineEnd` counts from the start of the uncut line and would
        // be wrong after the erase.
        raw.resize (lineEnd);
        raw.erase (0, payloadAt);
        (void) sender->send (std::move (raw));
    }
}

// "256" gives 256 frames and an empty `refused`; "256 {...}" also keeps the object's text; "256
// abc" gives nothing.
std::optional<LatencyReport> read_latency_report (std::string_view text)
{
    text = trim_ascii (text);
    const auto space = text.find (' ');
    const auto value = read_signed (text.substr (0, space));
    if (! value)
        return std::nullopt;
    LatencyReport report { *value, {} };
    if (space != std::string_view::npos)
    {
        const auto rest = trim_ascii (text.substr (space + 1));
        // Only the opening brace is checked here; the object is parsed when not_inserted_text
        // reads it.
        if (! rest.starts_with ("{"))
            return std::nullopt;
        report.refused = std::string (rest);
    }
    return report;
}

// Items with path "a" and error "x", then path "b" without an error, give "effects not inserted: a
// (x); b". Text that does not parse, or has no "notInserted" array, gives the same empty result as
// an empty list.
std::string not_inserted_text (std::string_view refused)
{
    const auto read = json_reader::read_json (refused);
    if (! read.ok() || ! read->is_object())
        return {};
    const auto list = read->find ("notInserted");
    if (list == read->end() || ! list->is_array())
        return {};
    std::string out;
    for (const auto& item : *list)
    {
        if (! item.is_object())
            continue;
        const auto text_of = [&item] (const char* key) {
            const auto found = item.find (key);
            return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        const std::string path = text_of ("path"), why = text_of ("error");
        out += (out.empty() ? "effects not inserted: " : "; ") + path + (why.empty() ? std::string() : " (" + why + ")");
    }
    return out;
}

void start_multi_reader (process::LineReader reader, std::shared_ptr<Routes> routes, std::function<void()> ended)
{
    try
    {
        // Nobody joins this thread, so it takes over the reader and shares ownership of the
        // routes; neither depends on the caller staying around.
        std::thread (run_multi_reader, std::move (reader), std::move (routes), std::move (ended)).detach();
    }
    catch (const std::system_error&)
    {
        // Without a reader the engine still runs; its queries time out.
    }
}
} // namespace tovel_session_lib::vst3_host
