#pragma once
// The lines serve engines answer: the engine-wide reply slots and the routing of the shared
// engine's output to its tracks.

#include "bridge/session/core/line_reader.h"
#include "bridge/session/core/result.h"
#include "bridge/session/engines/multi_routes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovel_session_lib::vst3_host
{
/** One engine-wide reply kind: only the latest line is kept; empty means none since cleared. */
struct ReplySlot
{
    std::mutex lock;
    std::condition_variable filled; // told whenever a line is put in
    std::string text;
};

/** Puts a line in the slot and wakes whoever waits for it. */
void fill_slot (ReplySlot& slot, std::string_view text);

/** The slot's text once it holds one, waiting up to `wait` for it; nothing when it stayed empty. */
std::optional<std::string> slot_text_within (ReplySlot& slot, std::chrono::milliseconds wait);

extern ReplySlot& MASTER_HELLO;
extern ReplySlot& MASTER_STATS;
extern ReplySlot& MASTER_METERS;
extern ReplySlot& AUDIO_DEVICES;
extern ReplySlot& AUDIO_DEVICE_SET;
extern ReplySlot& MASTER_RECORD_STARTED;
extern ReplySlot& MASTER_RECORD_STOPPED;
namespace input_monitor_reply
{
    extern ReplySlot& REPLY;
}
namespace studio_engine_reply
{
    extern ReplySlot& REPLY;
}

/** Held for the whole of an engine-wide query, so that a query never takes another's reply. */
extern std::mutex& GLOBAL_QUERY_LOCK;

/** Looks at the slot every 25 ms (taking a line the moment it comes) until it holds text or the time-out (whole seconds, counted from
    `waitedMs` already spent on the query) has passed; `give_up`, asked at each look, ends the wait
    early with its text. */
Result<std::string> poll_slot_for (ReplySlot& slot, std::string_view label, uint64_t seconds, uint64_t waitedMs = 0,
                                   const std::function<std::optional<std::string>()>& give_up = {});

/** A latency line's value after its word (and track id): "<frames>", or "<frames> <object>" when
    the effect change it answers left bundles out (the object's text kept in `refused`). */
struct LatencyReport
{
    int64_t frames = 0;
    std::string refused;
};

/** The report, or nothing when the text does not read as one. */
std::optional<LatencyReport> read_latency_report (std::string_view text);

/** The error of an effect change whose report says bundles were left out: "effects not inserted:
    <path> (<why>); …"; empty when the text names none. */
std::string not_inserted_text (std::string_view refused);

/** Starts the shared engine's reply reader thread over the reader left after its ready line;
    `ended` runs on that thread once the engine's output has ended. */
void start_multi_reader (process::LineReader reader, std::shared_ptr<Routes> routes, std::function<void()> ended);

/** Routes one line of the shared engine's output (taken over, so that a long payload moves on
    without a copy). */
void route_multi_line (std::string line, Routes& routes);

/** A line of the shared engine too long to keep, of which `head` is the beginning: the request it
    answered (named by its word and track id) is answered with OVERLONG_REPLY. */
void route_multi_overlong (std::string_view head, Routes& routes);

/** An overlong line as an error text shows it: its beginning and what became of it. */
std::string overlong_line_text (std::string_view head);

/** The one log line for an overlong line from the engine named. */
void log_overlong_line (std::string_view head, std::string_view engine);

/** Hands each line of an engine's output to the router until the output ends; a line that is not
    valid UTF-8 is skipped, so that one garbled line does not end the routing of every later one.
    A line too long to keep goes to `overlong` (its beginning), after one log line that names the
    engine. */
void route_valid_lines (process::LineReader& reader, const std::function<void (std::string&&)>& route,
                        const std::function<void (std::string_view head)>& overlong = {}, std::string_view engine = {});

/** One read of route_valid_lines: a line or an overlong line handed on as there; false for any
    other read (the output has ended, or nothing was there). */
bool route_read (process::LineReader::Read&& read, const std::function<void (std::string&&)>& route,
                 const std::function<void (std::string_view head)>& overlong, std::string_view engine);
} // namespace tovel_session_lib::vst3_host
