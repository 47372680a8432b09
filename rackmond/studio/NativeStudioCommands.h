#pragma once

#include "rackmond/studio/NativeStudioDriver.h"

#include <cstdint>
#include <ostream>
#include <string>

class NativeStudioRecordingSession;

/** Applies one Studio request ("configure", "activate", "stop", "release", "status", ...): the
    engine actions of the studio_engine family. Message thread. An error text, empty on success;
    any other action gives "unknown native Studio action". */
std::string applyNativeStudioCommand (NativeStudioDriver& driver, const std::string& request, double sampleRate,
                                      uint64_t deviceGeneration, NativeStudioRecordingSession* session,
                                      NativeStudioDriver::SendEffectsFactory sendEffectsFactory);

/** Appends the engine's part of the studio_engine reply: members of the reply object, each
    preceded by a comma. */
void writeNativeStudioStatus (std::ostream& out, const NativeStudioDriver& driver, uint64_t deviceGeneration,
                              uint64_t deviceFrame, uint64_t meterWindowFrames, bool pluginMeters);
