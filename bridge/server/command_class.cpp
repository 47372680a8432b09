/*
 * Sorts command names into four classes and limits how many commands of each class are let through
 * per second. A caller looks up the class with classify, asks RateLimiter::check whether the
 * command may run, and reports a refusal through note_refusal, which keeps the log readable. The
 * class is also the index into the name, budget and counter arrays, so the enumeration and these
 * arrays have to change together. A limiter holds its own window, counters and warning time, and
 * its refusal total is worded as that of one connection.
 */
#include "bridge/server/command_class.h"

#include "bridge/base/log.h"

#include <string>

namespace bridge::server
{
using tovel_session_lib::error;
using tovel_session_lib::Status;

namespace
{
// Searched from the top, so if a name were listed twice the first entry would win. The names are
// sorted within each group for the reader only; the lookup does not depend on it. A new command
// needs an entry here, or classify finds no class and so no budget for it.
constexpr ClassifiedName CLASSIFIED_NAMES[] = {
    // Cheap: control messages of the mixer and the transport.
    { "audio_insert_state", Class::Cheap },
    { "bridge_set_project", Class::Cheap },
    { "vst3_audio_devices", Class::Cheap },
    { "vst3_bus_delay_set", Class::Cheap },
    { "vst3_bus_verb_set", Class::Cheap },
    { "vst3_comp_set_bypass", Class::Cheap },
    { "vst3_comp_set_enabled", Class::Cheap },
    { "vst3_comp_set_params", Class::Cheap },
    { "vst3_eq_set_band", Class::Cheap },
    { "vst3_eq_set_bypass", Class::Cheap },
    { "vst3_eq_set_enabled", Class::Cheap },
    { "vst3_get_buffer_size", Class::Cheap },
    { "vst3_get_effect_states", Class::Cheap },
    { "vst3_get_latency", Class::Cheap },
    { "vst3_get_state", Class::Cheap },
    { "vst3_master_gain", Class::Cheap },
    { "vst3_master_hello", Class::Cheap },
    { "vst3_master_limit", Class::Cheap },
    { "vst3_master_map", Class::Cheap },
    { "vst3_master_meters", Class::Cheap },
    { "vst3_master_offset", Class::Cheap },
    { "vst3_master_on", Class::Cheap },
    { "vst3_master_stats", Class::Cheap },
    { "vst3_nfx_order", Class::Cheap },
    { "vst3_note_off", Class::Cheap },
    { "vst3_note_on", Class::Cheap },
    { "vst3_output_owner", Class::Cheap },
    { "vst3_panic", Class::Cheap },
    { "vst3_sched_gen", Class::Cheap },
    { "vst3_sched_notes", Class::Cheap },
    { "vst3_sched_stats", Class::Cheap },
    { "vst3_send_a", Class::Cheap },
    { "vst3_send_b", Class::Cheap },
    { "vst3_set_bpm", Class::Cheap },
    { "vst3_set_buffer_size", Class::Cheap },
    { "vst3_set_effect_states", Class::Cheap },
    { "vst3_set_engine_mode", Class::Cheap },
    { "vst3_set_gain", Class::Cheap },
    { "vst3_set_monitor", Class::Cheap },
    { "vst3_set_pan", Class::Cheap },
    { "vst3_set_position", Class::Cheap },
    { "vst3_set_state", Class::Cheap },
    { "vst3_track_meters", Class::Cheap },
    { "vst3_track_meters_batch", Class::Cheap },
    { "vst3_transport", Class::Cheap },
    { "vst3_verb_set_bypass", Class::Cheap },
    { "vst3_verb_set_enabled", Class::Cheap },
    { "vst3_verb_set_params", Class::Cheap },
    // Audio: streams and blocks of rendered audio.
    { "audio_insert_request", Class::Audio },
    { "vst3_disable_broadcast", Class::Audio },
    { "vst3_enable_broadcast", Class::Audio },
    { "vst3_master_broadcast_disable", Class::Audio },
    { "vst3_master_broadcast_enable", Class::Audio },
    { "vst3_master_broadcast_pull", Class::Audio },
    { "vst3_master_broadcast_supported", Class::Audio },
    { "vst3_pull_audio", Class::Audio },
    // Fs: reads of the disk on the page's behalf.
    { "local_library_browse", Class::Fs },
    { "local_library_list", Class::Fs },
    { "local_library_read", Class::Fs },
    { "pick_folder_poll", Class::Fs },
    { "plugin_folder_add_poll", Class::Fs },
    { "plugin_folder_inventory", Class::Fs },
    // Expensive: engine starts, editors, recordings, dialogs and the bridge's own state.
    { "audio_insert_control", Class::Expensive },
    { "audio_insert_load", Class::Expensive },
    { "audio_insert_unload", Class::Expensive },
    { "bridge_open_manager", Class::Expensive },
    { "bridge_pairings", Class::Expensive },
    { "bridge_record_arm", Class::Expensive },
    { "bridge_record_stop", Class::Expensive },
    { "bridge_revoke_all_pairings", Class::Expensive },
    { "bridge_revoke_pairing", Class::Expensive },
    { "bridge_set_audio_pref", Class::Expensive },
    { "bridge_uninstall", Class::Expensive },
    { "pick_folder_cancel", Class::Expensive },
    { "pick_folder_start", Class::Expensive },
    { "plugin_folder_add_cancel", Class::Expensive },
    { "plugin_folder_add_start", Class::Expensive },
    { "plugin_folder_remove", Class::Expensive },
    { "scan_vst_dirs", Class::Expensive },
    { "vst3_bounce_temp_path", Class::Expensive },
    { "vst3_clear_effect", Class::Expensive },
    { "vst3_editor_prewarm", Class::Expensive },
    { "vst3_editor_prewarm_end", Class::Expensive },
    { "vst3_editor_snapshot", Class::Expensive },
    { "vst3_hide_editor", Class::Expensive },
    { "vst3_hide_effect_editor", Class::Expensive },
    { "vst3_inspect", Class::Expensive },
    { "vst3_load", Class::Expensive },
    { "vst3_master_record", Class::Expensive },
    { "vst3_master_record_arm", Class::Expensive },
    { "vst3_master_record_stop", Class::Expensive },
    { "vst3_master_start", Class::Expensive },
    { "vst3_master_stop", Class::Expensive },
    { "vst3_read_bounce", Class::Expensive },
    { "vst3_read_wav", Class::Expensive },
    { "vst3_release_all", Class::Expensive },
    { "vst3_set_audio_device", Class::Expensive },
    { "vst3_set_effect", Class::Expensive },
    { "vst3_set_effects", Class::Expensive },
    { "vst3_set_output_device", Class::Expensive },
    { "vst3_show_editor", Class::Expensive },
    { "vst3_show_effect_editor", Class::Expensive },
    { "vst3_start_recording", Class::Expensive },
    { "vst3_start_recording_at", Class::Expensive },
    { "vst3_stop_recording", Class::Expensive },
    { "vst3_temp_freeze_path", Class::Expensive },
    { "vst3_track_freeze_temp_path", Class::Expensive },
    { "vst3_unload", Class::Expensive },
};

// Relies on the enumerators having the values 0 to 3 in the order Cheap, Audio, Fs, Expensive.
// Reordering them would silently give classes each other's names and budgets.
std::size_t index_of (Class kind) { return static_cast<std::size_t> (kind); }
} // namespace

// The name used in the log. The view points at a string literal, so it stays valid after the local
// array is gone.
std::string_view class_name (Class kind)
{
    constexpr std::string_view NAMES[] = { "Cheap", "Audio", "Fs", "Expensive" };
    return NAMES[index_of (kind)];
}

// The name used in the refusal text, which differs from the class name: Cheap appears there as
// "control" and Expensive as "native".
std::string_view budget_name (Class kind)
{
    constexpr std::string_view NAMES[] = { "control", "audio", "filesystem", "native" };
    return NAMES[index_of (kind)];
}

// Commands allowed per window of one second, in enumerator order: 400 Cheap, 1500 Audio, 20 Fs and
// 5 Expensive.
std::uint32_t budget (Class kind)
{
    constexpr std::uint32_t BUDGETS[] = { 400, 1500, 20, 5 };
    return BUDGETS[index_of (kind)];
}

// Matches the whole name, case included. "vst3_set_gain" gives Cheap and with it a budget of 400,
// while a name not in the table gives nullopt, and the caller has to decide what that means.
std::optional<Class> classify (std::string_view name)
{
    for (const auto& entry : CLASSIFIED_NAMES)
        if (entry.name == name)
            return entry.kind;
    return std::nullopt;
}

// The table has static storage, so the span stays valid for the life of the program.
std::span<const ClassifiedName> classified_names() { return CLASSIFIED_NAMES; }

// An empty clock is replaced by the steady one, which does not jump when the system time is
// changed; passing a clock lets a caller control time. windowStart calls the clock member, so
// clock must stay declared before it in the class.
RateLimiter::RateLimiter (Clock c)
    : clock (c ? std::move (c) : Clock ([] { return std::chrono::steady_clock::now(); })), windowStart (clock())
{
}

// Counts the command in the current window and returns an error once its class is over budget.
// Refused commands count as well. Each class has its own counter, so a flood of one does not use
// up the budget of another.
Status RateLimiter::check (Class kind)
{
    const auto now = clock();
    // The window restarts at the first check that comes a second or more after its start, not on a
    // fixed beat. With a start at 0.0 s and checks at 0.9 s and 1.3 s, the second check clears all
    // counters and the new window runs from 1.3 s.
    if (now - windowStart >= std::chrono::seconds (1))
    {
        windowStart = now;
        counts.fill (0);
    }
    auto& count = counts[index_of (kind)];
    // Stops at the largest value instead of wrapping to 0, which would let commands through again
    // in the middle of a window.
    if (count < UINT32_MAX)
        ++count;
    // The counter already includes this command, so exactly the budget passes: of six Expensive
    // commands in one window the first five are accepted and the sixth is refused.
    if (count > budget (kind))
        return error ("rate limit: too many " + std::string (budget_name (kind)) + " commands (max "
                      + std::to_string (budget (kind)) + "/s)");
    return {};
}

// Counts a refusal and logs at most one warning a second, whatever the class. Returns true only
// when a line was written.
bool RateLimiter::note_refusal (Class kind, std::string_view name)
{
    // Counted before the early return, so silent refusals still show in the next warning. With
    // refusals at 0.0, 0.3, 0.6 and 1.2 s, the first logs a total of 1 and the last a total of 4.
    ++refusedTotal;
    const auto now = clock();
    // lastWarning is empty until the first warning, so the first refusal is logged at once. A
    // suppressed refusal does not move the time, so a steady flood still gets a line about every
    // second.
    if (lastWarning && now - *lastWarning < std::chrono::seconds (1))
        return false;
    lastWarning = now;
    const char* outage = kind == Class::Audio
                             ? "  <- this is an AUDIO OUTAGE: the page asked for rendered audio and was refused"
                             : "";
    base::log_line ("[bridge] warning: refused " + std::string (name) + " (class " + std::string (class_name (kind))
              + ") - over budget; " + std::to_string (refusedTotal) + " refused on this connection so far" + outage);
    return true;
}
} // namespace bridge::server
