/*
 * Maps a command name to its handler and enforces stream ownership around the call. One constant
 * table holds, for each command, its rate class, the stream it touches and what to do with that
 * stream. dispatch finds the row, reads the stream key if the row needs one, asks the stream-owner
 * table for permission, runs the handler, and gives the stream up afterwards where the row says
 * so. The router keeps no mutable state of its own; ownership lives in the stream-owner table,
 * which the binary pull consults too.
 */
#include "bridge/server/commands/router.h"

#include "bridge/server/commands/bridge_actions.h"
#include "bridge/server/commands/command_args.h"
#include "bridge/server/commands/engine_commands.h"
#include "bridge/server/commands/folder_commands.h"
#include "bridge/server/commands/insert_commands.h"
#include "bridge/server/commands/library_commands.h"
#include "bridge/server/commands/master_commands.h"
#include "bridge/server/commands/project_name.h"
#include "bridge/server/commands/pull_frame.h"
#include "bridge/server/commands/recording_commands.h"
#include "bridge/server/commands/stream_owners.h"
#include "bridge/server/commands/temp_files.h"
#include "bridge/server/commands/track_handlers.h"

#include <algorithm>

namespace bridge::server
{
using nlohmann::json;
using tovel_session_lib::error;
using tovel_session_lib::Result;
using C = Class;
using K = StreamKey;
using S = StreamCall;

namespace
{
// The columns are name, rate class, stream key, ownership call and handler. Key and call go
// together: a row has both or neither, and a new row must keep to that, because a call without a
// key would guard the empty string. Each stream has one claiming command and one releasing
// command, such as vst3_master_start and vst3_master_stop, with plain checks for the commands in
// between. Names must stay unique, since the lookup stops at the first match and a second row of
// the same name would never run.
constexpr Command COMMAND_TABLE[] = {
    // Track commands.
    { "vst3_load", C::Expensive, K::none, S::none, commands::vst3_load },
    { "vst3_unload", C::Expensive, K::none, S::none, commands::vst3_unload },
    { "vst3_release_all", C::Expensive, K::none, S::none, commands::vst3_release_all },
    { "vst3_set_effect", C::Expensive, K::none, S::none, commands::vst3_set_effect },
    { "vst3_set_effects", C::Expensive, K::none, S::none, commands::vst3_set_effects },
    { "vst3_clear_effect", C::Expensive, K::none, S::none, commands::vst3_clear_effect },
    { "vst3_get_effect_states", C::Cheap, K::none, S::none, commands::vst3_get_effect_states },
    { "vst3_set_effect_states", C::Cheap, K::none, S::none, commands::vst3_set_effect_states },
    { "vst3_nfx_order", C::Cheap, K::none, S::none, commands::vst3_nfx_order },
    { "vst3_get_state", C::Cheap, K::none, S::none, commands::vst3_get_state },
    { "vst3_set_state", C::Cheap, K::none, S::none, commands::vst3_set_state },
    { "vst3_show_editor", C::Expensive, K::none, S::none, commands::vst3_show_editor },
    { "vst3_hide_editor", C::Expensive, K::none, S::none, commands::vst3_hide_editor },
    { "vst3_show_effect_editor", C::Expensive, K::none, S::none, commands::vst3_show_effect_editor },
    { "vst3_hide_effect_editor", C::Expensive, K::none, S::none, commands::vst3_hide_effect_editor },
    { "vst3_editor_prewarm", C::Expensive, K::none, S::none, commands::vst3_editor_prewarm },
    { "vst3_editor_prewarm_end", C::Expensive, K::none, S::none, commands::vst3_editor_prewarm_end },
    { "vst3_editor_snapshot", C::Expensive, K::none, S::none, commands::vst3_editor_snapshot },
    { "vst3_note_on", C::Cheap, K::none, S::none, commands::vst3_note_on },
    { "vst3_note_off", C::Cheap, K::none, S::none, commands::vst3_note_off },
    { "vst3_panic", C::Cheap, K::none, S::none, commands::vst3_panic },
    { "vst3_sched_gen", C::Cheap, K::none, S::none, commands::vst3_sched_gen },
    { "vst3_sched_notes", C::Cheap, K::none, S::none, commands::vst3_sched_notes },
    { "vst3_sched_stats", C::Cheap, K::none, S::none, commands::vst3_sched_stats },
    { "vst3_set_gain", C::Cheap, K::none, S::none, commands::vst3_set_gain },
    { "vst3_set_pan", C::Cheap, K::none, S::none, commands::vst3_set_pan },
    { "vst3_send_a", C::Cheap, K::none, S::none, commands::vst3_send_a },
    { "vst3_send_b", C::Cheap, K::none, S::none, commands::vst3_send_b },
    { "vst3_eq_set_enabled", C::Cheap, K::none, S::none, commands::vst3_eq_set_enabled },
    { "vst3_eq_set_bypass", C::Cheap, K::none, S::none, commands::vst3_eq_set_bypass },
    { "vst3_eq_set_band", C::Cheap, K::none, S::none, commands::vst3_eq_set_band },
    { "vst3_comp_set_enabled", C::Cheap, K::none, S::none, commands::vst3_comp_set_enabled },
    { "vst3_comp_set_bypass", C::Cheap, K::none, S::none, commands::vst3_comp_set_bypass },
    { "vst3_comp_set_params", C::Cheap, K::none, S::none, commands::vst3_comp_set_params },
    { "vst3_verb_set_enabled", C::Cheap, K::none, S::none, commands::vst3_verb_set_enabled },
    { "vst3_verb_set_bypass", C::Cheap, K::none, S::none, commands::vst3_verb_set_bypass },
    { "vst3_verb_set_params", C::Cheap, K::none, S::none, commands::vst3_verb_set_params },
    { "vst3_get_latency", C::Cheap, K::none, S::none, commands::vst3_get_latency },
    { "vst3_track_meters", C::Cheap, K::none, S::none, commands::vst3_track_meters },
    { "vst3_track_meters_batch", C::Cheap, K::none, S::none, commands::vst3_track_meters_batch },
    { "vst3_set_monitor", C::Cheap, K::track, S::check, commands::vst3_set_monitor },
    { "vst3_start_recording", C::Expensive, K::none, S::none, commands::vst3_start_recording },
    { "vst3_start_recording_at", C::Expensive, K::none, S::none, commands::vst3_start_recording_at },
    { "vst3_stop_recording", C::Expensive, K::none, S::none, commands::vst3_stop_recording },
    { "vst3_enable_broadcast", C::Audio, K::track, S::claim, commands::vst3_enable_broadcast },
    { "vst3_disable_broadcast", C::Audio, K::track, S::check_and_release, commands::vst3_disable_broadcast },
    { "vst3_pull_audio", C::Audio, K::track, S::check, commands::vst3_pull_audio },
    // Engine-wide, native master and master broadcast commands.
    { "vst3_set_bpm", C::Cheap, K::none, S::none, commands::vst3_set_bpm },
    { "vst3_transport", C::Cheap, K::none, S::none, commands::vst3_transport },
    { "vst3_set_position", C::Cheap, K::none, S::none, commands::vst3_set_position },
    { "vst3_set_engine_mode", C::Cheap, K::none, S::none, commands::vst3_set_engine_mode },
    { "vst3_set_buffer_size", C::Cheap, K::none, S::none, commands::vst3_set_buffer_size },
    { "vst3_get_buffer_size", C::Cheap, K::none, S::none, commands::vst3_get_buffer_size },
    { "vst3_audio_devices", C::Cheap, K::none, S::none, commands::vst3_audio_devices },
    { "vst3_set_audio_device", C::Expensive, K::none, S::none, commands::vst3_set_audio_device },
    { "vst3_set_output_device", C::Expensive, K::none, S::none, commands::vst3_set_output_device },
    { "vst3_output_owner", C::Cheap, K::none, S::none, commands::vst3_output_owner },
    { "vst3_bus_delay_set", C::Cheap, K::none, S::none, commands::vst3_bus_delay_set },
    { "vst3_bus_verb_set", C::Cheap, K::none, S::none, commands::vst3_bus_verb_set },
    { "vst3_master_start", C::Expensive, K::native_master, S::claim, commands::vst3_master_start },
    { "vst3_master_on", C::Cheap, K::native_master, S::check, commands::vst3_master_on },
    { "vst3_master_stop", C::Expensive, K::native_master, S::check_and_release, commands::vst3_master_stop },
    { "vst3_master_gain", C::Cheap, K::native_master, S::check, commands::vst3_master_gain },
    { "vst3_master_limit", C::Cheap, K::native_master, S::check, commands::vst3_master_limit },
    { "vst3_master_map", C::Cheap, K::native_master, S::check, commands::vst3_master_map },
    { "vst3_master_offset", C::Cheap, K::native_master, S::check, commands::vst3_master_offset },
    { "vst3_master_record", C::Expensive, K::native_master, S::check, commands::vst3_master_record },
    { "vst3_master_record_arm", C::Expensive, K::native_master, S::check, commands::vst3_master_record_arm },
    { "vst3_master_record_stop", C::Expensive, K::native_master, S::check, commands::vst3_master_record_stop },
    { "vst3_master_hello", C::Cheap, K::none, S::none, commands::vst3_master_hello },
    { "vst3_master_meters", C::Cheap, K::none, S::none, commands::vst3_master_meters },
    { "vst3_master_stats", C::Cheap, K::none, S::none, commands::vst3_master_stats },
    { "vst3_master_broadcast_supported", C::Audio, K::none, S::none, commands::vst3_master_broadcast_supported },
    { "vst3_master_broadcast_enable", C::Audio, K::master_broadcast, S::claim, commands::vst3_master_broadcast_enable },
    { "vst3_master_broadcast_disable", C::Audio, K::master_broadcast, S::check_and_release, commands::vst3_master_broadcast_disable },
    { "vst3_master_broadcast_pull", C::Audio, K::master_broadcast, S::check, commands::vst3_master_broadcast_pull },
    // Temporary files, recordings and pulled audio.
    { "vst3_bounce_temp_path", C::Expensive, K::none, S::none, commands::vst3_bounce_temp_path },
    { "vst3_temp_freeze_path", C::Expensive, K::none, S::none, commands::vst3_temp_freeze_path },
    { "vst3_track_freeze_temp_path", C::Expensive, K::none, S::none, commands::vst3_track_freeze_temp_path },
    { "vst3_read_bounce", C::Expensive, K::none, S::none, commands::vst3_read_bounce },
    { "vst3_read_wav", C::Expensive, K::none, S::none, commands::vst3_read_wav },
    // The capture drives the native master's recording, so another tab's master is left alone.
    { "bridge_record_arm", C::Expensive, K::native_master, S::check, commands::bridge_record_arm },
    { "bridge_record_stop", C::Expensive, K::native_master, S::check, commands::bridge_record_stop },
    // Audio inserts, the local library, plug-in folders, the folder picker and bridge actions.
    { "audio_insert_load", C::Expensive, K::none, S::none, commands::audio_insert_load },
    { "audio_insert_unload", C::Expensive, K::none, S::none, commands::audio_insert_unload },
    { "audio_insert_state", C::Cheap, K::none, S::none, commands::audio_insert_state },
    { "audio_insert_request", C::Audio, K::none, S::none, commands::audio_insert_request },
    { "audio_insert_control", C::Expensive, K::none, S::none, commands::audio_insert_control },
    { "local_library_list", C::Fs, K::none, S::none, commands::local_library_list },
    { "local_library_browse", C::Fs, K::none, S::none, commands::local_library_browse },
    { "local_library_read", C::Fs, K::none, S::none, commands::local_library_read },
    { "plugin_folder_inventory", C::Fs, K::none, S::none, commands::plugin_folder_inventory },
    { "scan_vst_dirs", C::Expensive, K::none, S::none, commands::scan_vst_dirs },
    { "vst3_inspect", C::Expensive, K::none, S::none, commands::vst3_inspect },
    { "plugin_folder_add_start", C::Expensive, K::none, S::none, commands::plugin_folder_add_start },
    { "plugin_folder_add_poll", C::Fs, K::none, S::none, commands::plugin_folder_add_poll },
    { "plugin_folder_add_cancel", C::Expensive, K::none, S::none, commands::plugin_folder_add_cancel },
    { "plugin_folder_remove", C::Expensive, K::none, S::none, commands::plugin_folder_remove },
    { "pick_folder_start", C::Expensive, K::none, S::none, commands::pick_folder_start },
    { "pick_folder_poll", C::Fs, K::none, S::none, commands::pick_folder_poll },
    { "pick_folder_cancel", C::Expensive, K::none, S::none, commands::pick_folder_cancel },
    { "bridge_set_project", C::Cheap, K::none, S::none, commands::bridge_set_project },
    { "bridge_set_audio_pref", C::Expensive, K::none, S::none, commands::bridge_set_audio_pref },
    { "bridge_open_manager", C::Expensive, K::none, S::none, commands::bridge_open_manager },
    { "bridge_uninstall", C::Expensive, K::none, S::none, commands::bridge_uninstall },
};
// dispatch calls the handler of every row it finds.
static_assert (std::ranges::none_of (COMMAND_TABLE, [] (const Command& row) { return row.handler == nullptr; }));

// The stream key of a row, read before any other argument: the track id comes first in every
// track row that has one.
Result<std::string> stream_key (const Command& command, const json& args)
{
    // An error from the track id is passed on as it is, so dispatch can answer with it. The two
    // master streams need no argument, because their keys are fixed names. Those names share one
    // map with the track ids, which is why a page's track id may not use the reserved prefix.
    switch (command.key)
    {
        case K::track: return arg_track_id (args);
        case K::native_master: return std::string (NATIVE_MASTER_STREAM);
        case K::master_broadcast: return std::string (MASTER_BROADCAST_STREAM);
        // Named instead of covered by a default, so that a compiler can warn when a new StreamKey
        // has no case here.
        case K::none: break;
    }
    // Reached for K::none. With the table as it stands dispatch does not get here, since rows
    // without a key also have no ownership call.
    return std::string();
}
} // namespace

// The span views the constant table itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const Command> command_table() { return COMMAND_TABLE; }

// The returned pointer leads into the constant table, so callers may keep it and must not free it.
const Command* find_command (std::string_view name)
{
    // A plain scan in table order that compares whole names: "vst3_master_record" does not match
    // the row "vst3_master_record_arm", although one begins with the other.
    for (const auto& command : COMMAND_TABLE)
        if (command.name == name)
            return &command;
    return nullptr;
}

// The order of the steps is the contract: name, stream key, ownership, handler, release. A failure
// in one of the first three returns before the handler runs, so a refused command has no effect on
// an engine. The row's rate class is not looked at here.
Result<json> dispatch (std::string_view name, const json& args, std::uint64_t connection)
{
    const auto* command = find_command (name);
    // An unknown name is answered before any argument is read. The name is copied into a string
    // because a string_view cannot be joined to the literal directly.
    if (! command)
        return error ("unknown command: " + std::string (name));

    // Declared outside the block because the release after the handler needs the same key. It
    // stays empty for rows without an ownership call, and those never use it.
    std::string key;
    // Rows without an ownership call skip the whole block, so for a command like vst3_load a bad
    // id is left for the handler to deal with, not reported from here.
    if (command->call != S::none)
    {
        // The key is read before the owner table is touched, so an invalid track id can neither
        // claim nor test a stream.
        auto read = stream_key (*command, args);
        if (! read.ok())
            return error (read.error());
        key = std::move (*read);
        // Only S::claim passes true; check and check_and_release just test. For example, when
        // connection 7 sends vst3_enable_broadcast for track "a", the table gets a = 7. A
        // vst3_pull_audio for "a" from connection 9 is then refused, while one from connection 7
        // passes. A track nobody has claimed passes the check for every connection and stays free.
        if (auto owned = guard_stream_owner (key, connection, command->call == S::claim); ! owned.ok())
            return error (owned.error());
    }

    // The owner table's lock is no longer held here, so a slow handler does not hold up the
    // ownership checks of other connections. A claim made above is not undone when the handler
    // fails: the caller can try again, and the key becomes free through the releasing command or
    // when the connection ends.
    auto result = command->handler (args, connection);
    // Ownership ends only after the handler has succeeded. If stopping fails, the stream may still
    // be running, and the caller keeps it so that it can try again before another tab takes it. In
    // the example above, a successful vst3_disable_broadcast from connection 7 removes "a", and
    // connection 9 may then claim it. On a stream that was free all along, the release changes
    // nothing.
    if (result.ok() && command->call == S::check_and_release)
        release_stream_owner (key, connection);
    // The handler's result goes back unchanged, whether data or error; releasing the stream has no
    // failure of its own to report.
    return result;
}
} // namespace bridge::server
