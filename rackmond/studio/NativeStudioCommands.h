#pragma once

#include "rackmond/studio/NativeStudioDriver.h"
#include "rackmond/studio/NativeTransport.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

class HostJsonWriter;
class NativeStudioRecordingSession;

// The engine's part of the studio_engine family: the action text after the request id, and the
// status members of every reply. Message thread only, one request at a time. Numbers are read by
// stream extraction, except that an unsigned field refuses a leading minus sign (which the stream
// would wrap to a huge value); wherever a form ends only white space may follow.

/** Reads the request id that leads the text after "studio_engine": 0 when it is missing, unreadable
    or negative, and then the stream is left ready to read the action. */
uint64_t readNativeStudioRequestId (std::istream& in);

/** Applies one action ("configure", "activate", "stop", "release", "status", "analysis_status",
    "analysis", "sends", "limit", "routes", "routes_mix", "transport", "mix", "rack",
    "rack_graph"): an error sentence, empty on success. A refused action changes nothing. */
std::string applyNativeStudioCommand (NativeStudioDriver& driver, const std::string& request, double sampleRate,
                                      uint64_t deviceGeneration, NativeStudioRecordingSession* session,
                                      NativeStudioDriver::SendEffectsFactory sendEffectsFactory);

/** Reads revision, playing, locate, position, loop, loop start, loop end, tempo, beats per bar,
    beat unit and recording (flags as 0 or 1), and then the end of the text; false, leaving the
    command as it was, when a field is missing or unreadable or anything else follows. The
    recording delay and timing key keep the caller's values. */
bool readNativeStudioTransport (std::istream& in, NativeTransport::Command& command);

/** Appends the engine's status members to the reply object, each preceded by a comma: transport,
    revisions, recording timing, the meters of the lanes, sends, master and output, and with
    `pluginMeters` the analysis telemetry of every rack that has it enabled. Reading a meter
    consumes its frames. */
void writeNativeStudioStatus (std::ostream& out, NativeStudioDriver& driver, uint64_t deviceGeneration,
                              uint64_t deviceFrame, uint64_t meterWindowFrames, bool pluginMeters);
/** The same members written into the open object of `w`, as the reply that carries them builds it. */
void writeNativeStudioStatus (HostJsonWriter& w, NativeStudioDriver& driver, uint64_t deviceGeneration,
                              uint64_t deviceFrame, uint64_t meterWindowFrames, bool pluginMeters);
