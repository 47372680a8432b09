#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct ServeState;

/** Master anchor offset in samples, which "sched_stats" reports. */
extern std::atomic<int64_t> g_masterAnchorOffset;

/** The control operations of a track's words: what each parsed word does to the track's
    renderer and its lead-arming fields. Command reader thread only; they touch the renderer
    through single-word stores, atomic read-modify-writes, the live ring and the schedule queue,
    so the render thread never waits. Range checks of note numbers are the callers'. */

// ---- Live notes and mix -------------------------------------------------------------------------
/** "on": note-on with velocity clamped to 1..127; notes outside 0..127 are ignored. */
void trackNoteOn (ServeState& track, int note, int velocity);
/** "off": note-off with velocity 0; notes outside 0..127 are ignored. */
void trackNoteOff (ServeState& track, int note);
/** "panic": note-off for every note 0..127. */
void trackPanic (ServeState& track);
/** "gain": clamped to 0..1.5; NaN changes nothing. */
void setTrackGain (ServeState& track, float gain);
/** "pan": clamped to -1..1; NaN changes nothing. */
void setTrackPan (ServeState& track, float pan);
/** "send_a" / "send_b": clamped to 0..1; NaN changes nothing. */
void setTrackSend (ServeState& track, bool sendB, double level);
/** "monitor": turning it off asks the broadcast thread to drop what is queued. */
void setTrackMonitor (ServeState& track, bool on);

// ---- Transport, generations and the sprint ------------------------------------------------------
/** "transport": a change restarts the lead (cause 2); stopping also takes back the sprint. */
void setTrackTransport (ServeState& track, bool play);
/** "bpm": applied when finite and above 0. */
void setTrackTempo (ServeState& track, double bpm);
/** "gen": sets the generation and the armed generation; a lead below 1 ms takes back the
    sprint, otherwise it is the lead requested for the next scheduled note. */
void setTrackGeneration (ServeState& track, uint32_t generation, int64_t leadMs);
/** "sched" with its five fields read: queues the note (end at least start + 1, velocity
    1..127) and arms the requested sprint; start below 0 or a note outside 0..127 is ignored. */
void scheduleTrackNote (ServeState& track, uint32_t generation, int64_t start, int64_t end, int note, int velocity);
/** Moves the position back by the sprint frames already rendered and clears the sprint. */
void takeBackSprint (ServeState& track);
/** "setpos": position resync to a time in seconds; negative, infinite or NaN is ignored. */
void resyncTrackPosition (ServeState& track, double seconds);

// ---- Statistics ---------------------------------------------------------------------------------
/** The "sched_stats" payload: the renderer's object extended with leadArmed, leadReal, pend,
    topups and snaps. */
std::string trackSchedStats (ServeState& track);
