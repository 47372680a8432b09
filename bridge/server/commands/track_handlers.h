#pragma once
// The page's track commands: loading instruments into tracks, their effects, state, editors,
// notes, mix and built-in effects, queries, monitoring, recording and broadcast. Each reads its
// arguments in the listed order and calls one operation of the engine client; the router has made
// the stream-ownership call of its row before it runs.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace bridge::server
{
/** The compressor's attack when a page names none, in the engine's milliseconds. */
inline constexpr double COMP_DEFAULT_ATTACK_MS = 10.0;
/** The compressor's release when a page names none, in the engine's milliseconds. */
inline constexpr double COMP_DEFAULT_RELEASE_MS = 150.0;
} // namespace bridge::server

namespace bridge::server::commands
{
using tovel_session_lib::Result;
using nlohmann::json;

// Loading and unloading.

/** `path` (an admitted plug-in path, made canonical), `id`, `sampleRate` = 0: the LoadResult object. */
Result<json> vst3_load (const json& args, std::uint64_t connection);
/** `id`: takes the track out of its engine; an unknown id is no error. */
Result<json> vst3_unload (const json& args, std::uint64_t connection);
/** Unloads every track, releases the caller's streams: {"released": count}. Never fails. */
Result<json> vst3_release_all (const json& args, std::uint64_t connection);

// Effects.

/** `path` (admitted plug-in path), `id`: one effect for the track. */
Result<json> vst3_set_effect (const json& args, std::uint64_t connection);
/** `paths` (each an admitted plug-in path), `id`: the track's effect chain in list order. */
Result<json> vst3_set_effects (const json& args, std::uint64_t connection);
/** `id`: removes the track's effects. */
Result<json> vst3_clear_effect (const json& args, std::uint64_t connection);
/** `id`: the effects' states as a list of texts, in chain order. */
Result<json> vst3_get_effect_states (const json& args, std::uint64_t connection);
/** `states`, `id`: restores the effects' states. */
Result<json> vst3_set_effect_states (const json& args, std::uint64_t connection);
/** `id`, `a` = 0, `b` = 1, `c` = 2: the order of the three built-in effects. */
Result<json> vst3_nfx_order (const json& args, std::uint64_t connection);

// Instrument state and editors.

/** `id`: the instrument's state text. */
Result<json> vst3_get_state (const json& args, std::uint64_t connection);
/** `id`, `state`: restores the instrument's state. */
Result<json> vst3_set_state (const json& args, std::uint64_t connection);
/** `id`: opens the instrument's editor window. */
Result<json> vst3_show_editor (const json& args, std::uint64_t connection);
/** `id`: closes the instrument's editor window. */
Result<json> vst3_hide_editor (const json& args, std::uint64_t connection);
/** `id`: opens the effect's editor window (no slot is named). */
Result<json> vst3_show_effect_editor (const json& args, std::uint64_t connection);
/** `id`: closes the effect's editor window. */
Result<json> vst3_hide_effect_editor (const json& args, std::uint64_t connection);
/** `id`: prepares the editor before it is shown. */
Result<json> vst3_editor_prewarm (const json& args, std::uint64_t connection);
/** `id`: ends the editor's preparation. */
Result<json> vst3_editor_prewarm_end (const json& args, std::uint64_t connection);
/** `id`: the engine's editor-snapshot reply text. */
Result<json> vst3_editor_snapshot (const json& args, std::uint64_t connection);

// Notes and scheduling.

/** `id`, `note` = 60, `velocity` = 100, each sent as its low 8 bits. */
Result<json> vst3_note_on (const json& args, std::uint64_t connection);
/** `id`, `note` = 60. */
Result<json> vst3_note_off (const json& args, std::uint64_t connection);
/** `id`: every note of the track off. */
Result<json> vst3_panic (const json& args, std::uint64_t connection);
/** `gen` = 0, `leadMs` = 0: the schedule generation for every engine. Never fails. */
Result<json> vst3_sched_gen (const json& args, std::uint64_t connection);
/** `gen` = 0, `notes` (read before the id), `id`: one scheduled line per note. */
Result<json> vst3_sched_notes (const json& args, std::uint64_t connection);
/** `id`: the scheduler's statistics reply text. */
Result<json> vst3_sched_stats (const json& args, std::uint64_t connection);

// Mixing and built-in effects.

/** `id`, `gain` = 1.0 as a 32-bit float. */
Result<json> vst3_set_gain (const json& args, std::uint64_t connection);
/** `id`, `pan` = 0 as a 32-bit float. */
Result<json> vst3_set_pan (const json& args, std::uint64_t connection);
/** `id`, `value` = 0 as a 32-bit float: the reverb send level. */
Result<json> vst3_send_a (const json& args, std::uint64_t connection);
/** `id`, `value` = 0 as a 32-bit float: the delay send level. */
Result<json> vst3_send_b (const json& args, std::uint64_t connection);
/** `id`, `enabled` flag: the built-in EQ on or off. */
Result<json> vst3_eq_set_enabled (const json& args, std::uint64_t connection);
/** `id`, `enabled` flag: the built-in compressor on or off. */
Result<json> vst3_comp_set_enabled (const json& args, std::uint64_t connection);
/** `id`, `enabled` flag: the built-in reverb on or off. */
Result<json> vst3_verb_set_enabled (const json& args, std::uint64_t connection);
/** `id`, `bypassed` flag: the built-in EQ bypassed. */
Result<json> vst3_eq_set_bypass (const json& args, std::uint64_t connection);
/** `id`, `bypassed` flag: the built-in compressor bypassed. */
Result<json> vst3_comp_set_bypass (const json& args, std::uint64_t connection);
/** `id`, `bypassed` flag: the built-in reverb bypassed. */
Result<json> vst3_verb_set_bypass (const json& args, std::uint64_t connection);
/** `id`, `index` = 0, `freq` = 1000, `gainDb` = 0. */
Result<json> vst3_eq_set_band (const json& args, std::uint64_t connection);
/** `id`, `threshold` = -18, `ratio` = 4, `attack` = 10 ms, `release` = 150 ms, `makeup` = 0. */
Result<json> vst3_comp_set_params (const json& args, std::uint64_t connection);
/** `id`, `size` = 0.5, `decay` = 0.5, `mix` = 0.3, `time` = 0, `damping` = 0.5, `width` = 1.0. */
Result<json> vst3_verb_set_params (const json& args, std::uint64_t connection);

// Queries.

/** `id`: the latency the track last reported, as an integer (-1 before any report). */
Result<json> vst3_get_latency (const json& args, std::uint64_t connection);
/** `id`: the track's meters reply text. */
Result<json> vst3_track_meters (const json& args, std::uint64_t connection);
/** `ids`: one text holding a compact object of each answering id's meters; ids whose query fails
    or whose reply is not JSON are left out. */
Result<json> vst3_track_meters_batch (const json& args, std::uint64_t connection);

// Monitoring, recording and streaming (ownership already checked or claimed by the router).

/** `id`, `on` flag: whether the track is heard on the device. */
Result<json> vst3_set_monitor (const json& args, std::uint64_t connection);
/** `id`, `framed` flag: streams the track's audio to a new loopback listener. */
Result<json> vst3_enable_broadcast (const json& args, std::uint64_t connection);
/** `id`: stops the track's stream. */
Result<json> vst3_disable_broadcast (const json& args, std::uint64_t connection);
// Recording and pulls: recording_commands.h and pull_frame.h.
} // namespace bridge::server::commands
