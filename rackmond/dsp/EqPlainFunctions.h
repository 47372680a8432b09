#pragma once

// The plain-function interface of the engine executable: twelve unmangled functions over one
// process-wide tovel::EqEngine, for a host that loads or links the executable's code. Numbers in,
// pointers to the engine's fixed buffers out. Unsynchronised: one thread makes every call.

#define TOVEL_EQ_EXPORT __attribute__ ((visibility ("default")))

extern "C" {
/** Interface version: always 1. */
TOVEL_EQ_EXPORT int tovel_eq_abi();
/** Frames per call: always 2048. */
TOVEL_EQ_EXPORT int tovel_eq_capacity();
/** 1 for a finite rate in 8000..192000 (engine reset, defaults committed, meters and faults cleared), else 0. */
TOVEL_EQ_EXPORT int tovel_eq_prepare (double sampleRate);
/** Sets pending band index; 0, changing nothing, for index >= 8 or type >= 6. */
TOVEL_EQ_EXPORT int tovel_eq_band (unsigned index, unsigned type, unsigned slope, int enabled, double frequency,
                                   double gainDb, double q);
/** Sets the pending output gain, bypass and solo band (8 or more: none) and commits. */
TOVEL_EQ_EXPORT void tovel_eq_commit (int bypass, unsigned soloBand, int reset, double outputDb);
/** The 2048-sample input buffer of channel 0 or 1; null otherwise. */
TOVEL_EQ_EXPORT float* tovel_eq_input (unsigned channel);
/** The 2048-sample output buffer of channel 0 or 1; null otherwise. */
TOVEL_EQ_EXPORT float* tovel_eq_output (unsigned channel);
/** The four peak meters: input left, input right, output left, output right. */
TOVEL_EQ_EXPORT float* tovel_eq_meters();
/** Sets the four meters to 0. */
TOVEL_EQ_EXPORT void tovel_eq_clear_meters();
/** Replaced non-finite or runaway values since the last prepare. */
TOVEL_EQ_EXPORT unsigned tovel_eq_faults();
/** Commits the pending parameters at once, clearing both banks, the filter state and every glide. */
TOVEL_EQ_EXPORT void tovel_eq_reset();
/** Filters frames samples of both inputs into the outputs; 0 for frames outside 0..2048 or unprepared. */
TOVEL_EQ_EXPORT int tovel_eq_process (int frames);
}
