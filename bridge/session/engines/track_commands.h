#pragma once
// The track words the bridge writes without waiting for a reply, the words every engine takes,
// scheduled notes, and taking tracks out of the engines.

#include "bridge/session/core/result.h"

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tovel_session_lib::vst3_host
{
/** One scheduled note, in the positions the engine's "sched" word takes. */
struct ScheduledNote
{
    int64_t on = 0;
    int64_t off = 0;
    uint8_t note = 0;
    uint8_t velocity = 0;
};

// Per-track words: each writes one line to the track through `send` and returns its error.

/** "gain <gain>". */
Status set_gain (const std::string& id, float gain);
/** "pan <pan>". */
Status set_pan (const std::string& id, float pan);
/** "send_a <level>". */
Status send_a (const std::string& id, float level);
/** "send_b <level>". */
Status send_b (const std::string& id, float level);
/** "monitor 1" or "monitor 0". */
Status set_monitor (const std::string& id, bool on);
/** "on <note> <velocity>". */
Status note_on (const std::string& id, uint8_t note, uint8_t velocity);
/** "off <note>". */
Status note_off (const std::string& id, uint8_t note);
/** "panic". */
Status panic (const std::string& id);
/** "set_effect <path>"; returns once the engine has reported the track's latency after it, which
    it does once the effect is in (up to EFFECT_CHAIN_WAIT), so that an engine that dies loading
    the effect is told as gone ("multi daemon vanished", or the track's engine ended). */
Status set_effect (const std::string& id, const std::string& path);
/** "set_effects " and the paths joined by '|', waited for as set_effect; a path holding '|' is refused. */
Status set_effects (const std::string& id, const std::vector<std::string>& paths);

/** How long set_effect and set_effects wait for the engine to have put the chain in. */
inline constexpr std::chrono::milliseconds EFFECT_CHAIN_WAIT { 30000 };
/** "clear_effect". */
Status clear_effect (const std::string& id);
/** "set_state <state>". */
Status set_state (const std::string& id, const std::string& state);
/** "set_effect_states " and the states joined by '|'; a state holding '|' is refused. */
Status set_effect_states (const std::string& id, const std::vector<std::string>& states);
/** "show_editor". */
Status show_editor (const std::string& id);
/** "hide_editor". */
Status hide_editor (const std::string& id);
/** "show_effect_editor". */
Status show_effect_editor (const std::string& id);
/** "hide_effect_editor". */
Status hide_effect_editor (const std::string& id);
/** "editor_prewarm". */
Status editor_prewarm (const std::string& id);
/** "editor_prewarm_end". */
Status editor_prewarm_end (const std::string& id);
/** "eq_on" or "eq_off". */
Status eq_set_enabled (const std::string& id, bool on);
/** "eq_bypass 1" or "eq_bypass 0". */
Status eq_set_bypass (const std::string& id, bool bypassed);
/** "eq_band <index> <freq> <gain>". */
Status eq_set_band (const std::string& id, int32_t band, double freq, double gain_db);
/** "comp_on 1" or "comp_on 0". */
Status comp_set_enabled (const std::string& id, bool on);
/** "comp_bypass 1" or "comp_bypass 0". */
Status comp_set_bypass (const std::string& id, bool bypassed);
/** "comp_set <threshold> <ratio> <attack> <release> <makeup>". */
Status comp_set_params (const std::string& id, double threshold, double ratio, double attack, double release, double makeup);
/** "verb_on 1" or "verb_on 0". */
Status verb_set_enabled (const std::string& id, bool on);
/** "verb_bypass 1" or "verb_bypass 0". */
Status verb_set_bypass (const std::string& id, bool bypassed);
/** "verb_set <size> <decay> <mix> <time> <damping> <width>". */
Status verb_set_params (const std::string& id, double size, double decay, double mix, double time, double damping, double width);
/** "nfx_order <a> <b> <c>". */
Status nfx_set_order (const std::string& id, int32_t a, int32_t b, int32_t c);
/** "start_recording <path>". */
Status start_recording (const std::string& id, const std::string& path);
/** "start_recording_at <start> <end> <path>". */
Status start_recording_at (const std::string& id, int64_t start, int64_t end, const std::string& path);
/** "stop_recording". */
Status stop_recording (const std::string& id);

// Words for every engine of the current mode, through `broadcast`; write failures are silent.

/** "transport play" or "transport stop". */
void transport (bool play);
/** "bpm <bpm>". */
void set_bpm (double bpm);
/** "setpos <seconds>". */
void set_position (double seconds);
/** "gen <generation> <lead>", or "gen <generation>" for a lead of 0. */
void sched_gen (uint32_t generation, uint32_t lead_ms);
/** "output_device <name>"; a name holding a line feed or carriage return is refused. */
Status set_output_device (const std::string& name);

/** Writes one "sched" line per note in order, as one run no other line of this library splits;
    stops at the first failed write, which evicts nothing. An empty list succeeds at once. */
Status sched_notes (const std::string& id, uint32_t generation, const std::vector<ScheduledNote>& notes);

/** Takes the track out of its engine and the tables; a track that is not loaded is no error.
    Per-track mode stops the track's engine (up to 2 s). */
Status unload (const std::string& id);

/** Switches off the broadcast of, and unloads, every loaded track; how many there were. */
size_t unload_all();
} // namespace tovel_session_lib::vst3_host
