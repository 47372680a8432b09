/*
 * Maps a command name to its handler and keeps commands that act on an owned stream to the
 * connection entitled to it. dispatch looks the name up in one constant table, works out the
 * stream key if the row asks for an ownership step, has guard_stream_owner check or claim that
 * key, runs the handler, and gives the stream up after a successful stop. The table itself never
 * changes; the ownership record lives behind guard_stream_owner and release_stream_owner. Errors
 * are returned as Result values, and the first failing step ends the call before later steps run.
 */
#include "bridge/server/router.h"

#include "bridge/server/bridge_actions.h"
#include "bridge/server/command_args.h"
#include "bridge/server/engine_commands.h"
#include "bridge/server/folder_commands.h"
#include "bridge/server/insert_commands.h"
#include "bridge/server/library_commands.h"
#include "bridge/server/master_commands.h"
#include "bridge/server/project_name.h"
#include "bridge/server/pull_frame.h"
#include "bridge/server/recording_commands.h"
#include "bridge/server/stream_owners.h"
#include "bridge/server/temp_files.h"
#include "bridge/server/track_handlers.h"

#include <algorithm>

namespace bridge::server
{
using nlohmann::json;
using tovel_session_lib::error;
using tovel_session_lib::Result;
using K = StreamKey;
using S = StreamCall;

namespace
{
// A row holds the name, the stream key, the ownership step and the handler. Key and step go
// together: rows with K::none have S::none, and rows with a key have a step. The master shows the
// pattern: vst3_master_start claims the stream, vst3_master_gain needs a check, and
// vst3_master_stop checks and then releases. vst3_master_hello, vst3_master_meters and
// vst3_master_stats have no step, so dispatch lets a tab that does not own the master call them. A
// new command that changes an owned stream needs both columns filled in, or dispatch runs it for
// whichever connection asks.
constexpr Command COMMAND_TABLE[] = {
    // Track commands.
    { "vst3_load", K::none, S::none, commands::vst3_load },
    { "vst3_unload", K::none, S::none, commands::vst3_unload },
    { "vst3_release_all", K::none, S::none, commands::vst3_release_all },
    { "vst3_set_effect", K::none, S::none, commands::vst3_set_effect },
    { "vst3_set_effects", K::none, S::none, commands::vst3_set_effects },
    { "vst3_clear_effect", K::none, S::none, commands::vst3_clear_effect },
    { "vst3_get_effect_states", K::none, S::none, commands::vst3_get_effect_states },
    { "vst3_set_effect_states", K::none, S::none, commands::vst3_set_effect_states },
    { "vst3_nfx_order", K::none, S::none, commands::vst3_nfx_order },
    { "vst3_get_state", K::none, S::none, commands::vst3_get_state },
    { "vst3_set_state", K::none, S::none, commands::vst3_set_state },
    { "vst3_show_editor", K::none, S::none, commands::vst3_show_editor },
    { "vst3_hide_editor", K::none, S::none, commands::vst3_hide_editor },
    { "vst3_show_effect_editor", K::none, S::none, commands::vst3_show_effect_editor },
    { "vst3_hide_effect_editor", K::none, S::none, commands::vst3_hide_effect_editor },
    { "vst3_editor_prewarm", K::none, S::none, commands::vst3_editor_prewarm },
    { "vst3_editor_prewarm_end", K::none, S::none, commands::vst3_editor_prewarm_end },
    { "vst3_editor_snapshot", K::none, S::none, commands::vst3_editor_snapshot },
    { "vst3_note_on", K::none, S::none, commands::vst3_note_on },
    { "vst3_note_off", K::none, S::none, commands::vst3_note_off },
    { "vst3_panic", K::none, S::none, commands::vst3_panic },
    { "vst3_sched_gen", K::none, S::none, commands::vst3_sched_gen },
    { "vst3_sched_notes", K::none, S::none, commands::vst3_sched_notes },
    { "vst3_sched_stats", K::none, S::none, commands::vst3_sched_stats },
    { "vst3_set_gain", K::none, S::none, commands::vst3_set_gain },
    { "vst3_set_pan", K::none, S::none, commands::vst3_set_pan },
    { "vst3_send_a", K::none, S::none, commands::vst3_send_a },
    { "vst3_send_b", K::none, S::none, commands::vst3_send_b },
    { "vst3_eq_set_enabled", K::none, S::none, commands::vst3_eq_set_enabled },
    { "vst3_eq_set_bypass", K::none, S::none, commands::vst3_eq_set_bypass },
    { "vst3_eq_set_band", K::none, S::none, commands::vst3_eq_set_band },
    { "vst3_comp_set_enabled", K::none, S::none, commands::vst3_comp_set_enabled },
    { "vst3_comp_set_bypass", K::none, S::none, commands::vst3_comp_set_bypass },
    { "vst3_comp_set_params", K::none, S::none, commands::vst3_comp_set_params },
    { "vst3_verb_set_enabled", K::none, S::none, commands::vst3_verb_set_enabled },
    { "vst3_verb_set_bypass", K::none, S::none, commands::vst3_verb_set_bypass },
    { "vst3_verb_set_params", K::none, S::none, commands::vst3_verb_set_params },
    { "vst3_get_latency", K::none, S::none, commands::vst3_get_latency },
    { "vst3_track_meters", K::none, S::none, commands::vst3_track_meters },
    { "vst3_track_meters_batch", K::none, S::none, commands::vst3_track_meters_batch },
    { "vst3_set_monitor", K::track, S::check, commands::vst3_set_monitor },
    { "vst3_start_recording", K::none, S::none, commands::vst3_start_recording },
    { "vst3_start_recording_at", K::none, S::none, commands::vst3_start_recording_at },
    { "vst3_stop_recording", K::none, S::none, commands::vst3_stop_recording },
    { "vst3_enable_broadcast", K::track, S::claim, commands::vst3_enable_broadcast },
    { "vst3_disable_broadcast", K::track, S::check_and_release, commands::vst3_disable_broadcast },
    { "vst3_pull_audio", K::track, S::check, commands::vst3_pull_audio },
    // Engine-wide, native master and master broadcast commands.
    { "vst3_set_bpm", K::none, S::none, commands::vst3_set_bpm },
    { "vst3_transport", K::none, S::none, commands::vst3_transport },
    { "vst3_set_position", K::none, S::none, commands::vst3_set_position },
    { "vst3_set_engine_mode", K::none, S::none, commands::vst3_set_engine_mode },
    { "vst3_set_buffer_size", K::none, S::none, commands::vst3_set_buffer_size },
    { "vst3_get_buffer_size", K::none, S::none, commands::vst3_get_buffer_size },
    { "vst3_audio_devices", K::none, S::none, commands::vst3_audio_devices },
    { "vst3_set_audio_device", K::none, S::none, commands::vst3_set_audio_device },
    { "vst3_set_output_device", K::none, S::none, commands::vst3_set_output_device },
    { "vst3_output_owner", K::none, S::none, commands::vst3_output_owner },
    { "vst3_bus_delay_set", K::none, S::none, commands::vst3_bus_delay_set },
    { "vst3_bus_verb_set", K::none, S::none, commands::vst3_bus_verb_set },
    { "vst3_master_start", K::native_master, S::claim, commands::vst3_master_start },
    { "vst3_master_on", K::native_master, S::check, commands::vst3_master_on },
    { "vst3_master_stop", K::native_master, S::check_and_release, commands::vst3_master_stop },
    { "vst3_master_gain", K::native_master, S::check, commands::vst3_master_gain },
    { "vst3_master_limit", K::native_master, S::check, commands::vst3_master_limit },
    { "vst3_master_map", K::native_master, S::check, commands::vst3_master_map },
    { "vst3_master_offset", K::native_master, S::check, commands::vst3_master_offset },
    { "vst3_master_record", K::native_master, S::check, commands::vst3_master_record },
    { "vst3_master_record_arm", K::native_master, S::check, commands::vst3_master_record_arm },
    { "vst3_master_record_stop", K::native_master, S::check, commands::vst3_master_record_stop },
    { "vst3_master_hello", K::none, S::none, commands::vst3_master_hello },
    { "vst3_master_meters", K::none, S::none, commands::vst3_master_meters },
    { "vst3_master_stats", K::none, S::none, commands::vst3_master_stats },
    { "vst3_master_broadcast_supported", K::none, S::none, commands::vst3_master_broadcast_supported },
    { "vst3_master_broadcast_enable", K::master_broadcast, S::claim, commands::vst3_master_broadcast_enable },
    { "vst3_master_broadcast_disable", K::master_broadcast, S::check_and_release, commands::vst3_master_broadcast_disable },
    { "vst3_master_broadcast_pull", K::master_broadcast, S::check, commands::vst3_master_broadcast_pull },
    // Temporary files, recordings and pulled audio.
    { "vst3_bounce_temp_path", K::none, S::none, commands::vst3_bounce_temp_path },
    { "vst3_temp_freeze_path", K::none, S::none, commands::vst3_temp_freeze_path },
    { "vst3_track_freeze_temp_path", K::none, S::none, commands::vst3_track_freeze_temp_path },
    { "vst3_read_bounce", K::none, S::none, commands::vst3_read_bounce },
    { "vst3_read_wav", K::none, S::none, commands::vst3_read_wav },
    // The capture drives the native master's recording, so another tab's master is left alone.
    { "bridge_record_arm", K::native_master, S::check, commands::bridge_record_arm },
    { "bridge_record_stop", K::native_master, S::check, commands::bridge_record_stop },
    // Audio inserts, the local library, plug-in folders, the folder picker and bridge actions.
    { "audio_insert_load", K::none, S::none, commands::audio_insert_load },
    { "audio_insert_unload", K::none, S::none, commands::audio_insert_unload },
    { "audio_insert_state", K::none, S::none, commands::audio_insert_state },
    { "audio_insert_request", K::none, S::none, commands::audio_insert_request },
    { "audio_insert_control", K::none, S::none, commands::audio_insert_control },
    { "local_library_list", K::none, S::none, commands::local_library_list },
    { "local_library_browse", K::none, S::none, commands::local_library_browse },
    { "local_library_read", K::none, S::none, commands::local_library_read },
    { "plugin_folder_inventory", K::none, S::none, commands::plugin_folder_inventory },
    { "scan_vst_dirs", K::none, S::none, commands::scan_vst_dirs },
    { "vst3_inspect", K::none, S::none, commands::vst3_inspect },
    { "plugin_folder_add_start", K::none, S::none, commands::plugin_folder_add_start },
    { "plugin_folder_add_poll", K::none, S::none, commands::plugin_folder_add_poll },
    { "plugin_folder_add_cancel", K::none, S::none, commands::plugin_folder_add_cancel },
    { "plugin_folder_remove", K::none, S::none, commands::plugin_folder_remove },
    { "pick_folder_start", K::none, S::none, commands::pick_folder_start },
    { "pick_folder_poll", K::none, S::none, commands::pick_folder_poll },
    { "pick_folder_cancel", K::none, S::none, commands::pick_folder_cancel },
    { "bridge_set_project", K::none, S::none, commands::bridge_set_project },
    { "bridge_set_audio_pref", K::none, S::none, commands::bridge_set_audio_pref },
    { "bridge_open_manager", K::none, S::none, commands::bridge_open_manager },
    { "bridge_uninstall", K::none, S::none, commands::bridge_uninstall },
};
// dispatch calls the handler of every row it finds.
static_assert (std::ranges::none_of (COMMAND_TABLE, [] (const Command& row) { return row.handler == nullptr; }));

// The stream key of a row, read before any other argument: the track id comes first in every
// track row that has one.
Result<std::string> stream_key (const Command& command, const json& args)
{
    switch (command.key)
    {
        // The one key taken from the arguments, and so the one that can fail; the fixed names
        // below ignore args.
        case K::track: return arg_track_id (args);
        // with_legacy_master guards the same key, so a claim made by vst3_master_start also
        // governs the binary master input, which does not pass through dispatch.
        case K::native_master: return std::string (NATIVE_MASTER_STREAM);
        case K::master_broadcast: return std::string (MASTER_BROADCAST_STREAM);
        case K::none: break;
    }
    // Reached for K::none. dispatch does not ask for the key of a row without an ownership step,
    // so with the table as it stands this empty key is never guarded.
    return std::string();
}
} // namespace

// The span views an array with static storage, so it stays valid for the life of the program and
// lists the rows in table order.
std::span<const Command> command_table() { return COMMAND_TABLE; }

// A linear search by exact, case-sensitive name. The first match wins, so a second row with the
// same name would never be reached. The pointer leads into the constant table: the caller does not
// own it, and it is null for an unknown name.
const Command* find_command (std::string_view name)
{
    for (const auto& command : COMMAND_TABLE)
        if (command.name == name)
            return &command;
    return nullptr;
}

// Example: connection 5 sends vst3_disable_broadcast for track t1. The row gives K::track and
// S::check_and_release, so the key is "t1"; the guard is asked without claiming, the handler runs,
// and if it succeeds connection 5's hold on "t1" is released. vst3_set_gain for the same track has
// S::none and goes straight to its handler. The handler's result is returned unchanged in both
// cases.
Result<json> dispatch (std::string_view name, const json& args, std::uint64_t connection)
{
    const auto* command = find_command (name);
    // An unknown name is refused before args are looked at, and the text repeats the name as it
    // was received.
    if (! command)
        return error ("unknown command: " + std::string (name));

    // Declared outside the block because the release after the handler needs the same key.
    std::string key;
    if (command->call != S::none)
    {
        auto read = stream_key (*command, args);
        // A track id that cannot be read ends the call here, with neither the ownership record nor
        // the handler touched.
        if (! read.ok())
            return error (read.error());
        key = std::move (*read);
        // The last argument is true just for S::claim rows; S::check and S::check_and_release both
        // pass false and leave taking ownership to a claiming command. The guard has to come
        // before the handler: a tab refused here has not yet changed anything in the engine,
        // whereas a check made afterwards would come too late to protect the owner's stream.
        if (auto owned = guard_stream_owner (key, connection, command->call == S::claim); ! owned.ok())
            return error (owned.error());
    }

    auto result = command->handler (args, connection);
    // The release waits for the handler's success. If a stop fails, the stream may still be
    // running, so the connection keeps its ownership and can send the stop again. Releasing before
    // the handler would let another tab claim the stream while it is being stopped.
    if (result.ok() && command->call == S::check_and_release)
        release_stream_owner (key, connection);
    return result;
}
} // namespace bridge::server
