#pragma once

#include <cstdint>
#include <ostream>

class HostJsonWriter;
class NativeDeviceChain;

/** Appends a rack's "deviceAnalysis", "compressorMeters" and "tuneMeters" arrays, each preceded by
    a comma, to a JSON object the caller has opened. Fresh items (generation as given, end frame at
    or before now and at most maxAge before it) are written; every waiting window and meter frame
    is consumed. Status thread only, one caller at a time (a shared static window and analyser). */
void writeNativeChainTelemetry (std::ostream& out, NativeDeviceChain& chain, std::uint64_t generation,
                                std::uint64_t now, std::uint64_t maxAge);

/** As above, as members of the object the writer is in, with one age limit for analysis windows
    and another for compressor and tune meter frames (a tune frame's pitch frame must not be after
    now either). */
void writeNativeChainTelemetry (HostJsonWriter& w, NativeDeviceChain& chain, std::uint64_t generation,
                                std::uint64_t now, std::uint64_t analysisMaxAge, std::uint64_t meterMaxAge);
