/*
 * Turns recording requests into engine calls for a track or for the master. Each handler reads and
 * checks its arguments first and returns the first error it meets, so an engine is called only
 * once all of them have passed. Page paths go through recording_path and time ranges through
 * recording_span, while bridge_record_arm builds its own path from a fixed file name and returns
 * it.
 */
#include "bridge/server/commands/recording_commands.h"

#include "bridge/server/commands/command_args.h"
#include "bridge/server/commands/command_results.h"
#include "bridge/server/commands/temp_files.h"
#include "bridge/session/core/text.h"
#include "bridge/session/engines/native_master.h"
#include "bridge/session/engines/temp_dir.h"
#include "bridge/session/engines/track_commands.h"

#include <string>

namespace bridge::server::commands
{
namespace vh = tovel_session_lib::vst3_host;
using nlohmann::json;
using tovel_session_lib::error;

namespace
{
// The page's `path`, checked: the canonical parent joined with the file name, which an engine
// line will carry.
Result<std::string> recording_path (const json& args)
{
    const auto checked = arg_temp_path (args);
    if (! checked.ok())
        return error (checked.error());
    // The path ends up inside a one-line engine command, so control characters, which could break
    // that line, are refused.
    if (auto plain = line_text (checked->native(), "invalid control character in vst3 command"); ! plain.ok())
        return error (plain.error());
    return checked->string();
}

struct Span
{
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Start is read before end, so when both are bad the page sees the error for start.
Result<Span> recording_span (const json& args)
{
    const auto start = arg_i64_required (args, "start");
    if (! start.ok())
        return error (start.error());
    const auto end = arg_i64_required (args, "end");
    if (! end.ok())
        return error (end.error());
    return Span { *start, *end };
}
} // namespace

Result<json> vst3_start_recording (const json& args, std::uint64_t)
{
    const auto path = recording_path (args);
    if (! path.ok())
        return error (path.error());
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    return null_result (vh::start_recording (*id, *path));
}

// The order is path, span, id; it decides which error a request with several bad arguments gets.
Result<json> vst3_start_recording_at (const json& args, std::uint64_t)
{
    const auto path = recording_path (args);
    if (! path.ok())
        return error (path.error());
    const auto span = recording_span (args);
    if (! span.ok())
        return error (span.error());
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    return null_result (vh::start_recording_at (*id, span->start, span->end, *path));
}

Result<json> vst3_stop_recording (const json& args, std::uint64_t)
{
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    return null_result (vh::stop_recording (*id));
}

Result<json> vst3_master_record (const json& args, std::uint64_t)
{
    const auto path = recording_path (args);
    if (! path.ok())
        return error (path.error());
    return null_result (vh::master_record (*path));
}

// Here the span is checked before the path, unlike in vst3_start_recording_at, so a request with
// both wrong reports the span.
Result<json> vst3_master_record_arm (const json& args, std::uint64_t)
{
    const auto span = recording_span (args);
    if (! span.ok())
        return error (span.error());
    const auto path = recording_path (args);
    if (! path.ok())
        return error (path.error());
    return null_result (vh::master_record_arm (span->start, span->end, *path));
}

Result<json> vst3_master_record_stop (const json&, std::uint64_t) { return null_result (vh::master_record_stop()); }

Result<json> bridge_record_arm (const json& args, std::uint64_t)
{
    const auto span = recording_span (args);
    if (! span.ok())
        return error (span.error());
    // Without a temporary folder there is nowhere to capture, so the command ends before the
    // engine is armed.
    const auto folder = tovel_session_lib::temp_dir();
    if (! folder.ok())
        return error (folder.error());
    // The same check as a page's path: a link planted at the capture name is not followed.
    const auto capture = validate_temp_path ((*folder / CAPTURE_FILE_NAME).string());
    if (! capture.ok())
        return error (capture.error());
    // The engine and the reply both use the validated path, and the page learns it only once
    // arming has succeeded.
    if (auto armed = vh::master_record_arm (span->start, span->end, capture->string()); ! armed.ok())
        return error (armed.error());
    // By default nlohmann throws when it writes out text that is not valid UTF-8, which a file
    // system path may be.
    return json (tovel_session_lib::lossy_utf8 (capture->string()));
}

// Makes the same engine call as vst3_master_record_stop; the engine is not told which command
// began the recording.
Result<json> bridge_record_stop (const json&, std::uint64_t) { return null_result (vh::master_record_stop()); }
} // namespace bridge::server::commands
