/*
 * Builds insert-rack settings in memory and prints them as space-separated text. The device makers
 * each fill one NativeChainDevice, rack gathers them into settings, and writeChain or writeRack
 * turns those into a line. Nothing in the text names a value, so the order in which the writers
 * print the fields is the format, and its reader must change along with it.
 */
#pragma once
// Rack descriptions for tests and benchmarks of everything that runs insert racks.

#include "rackmond/dsp/NativeChainSettings.h"

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace rack_fixtures
{
/** An EQ with one peaking band at 1 kHz. */
inline NativeChainDevice eqDevice (std::uint64_t id, double bandGainDb = 0)
{
    NativeChainDevice d;
    d.id = id;
    d.kind = 0;
    d.eq.bypass = false;
    // At the default gain of 0 dB the peaking band is enabled but flat; the other bands keep their
    // defaults.
    d.eq.bands[0] = { 0, 1000, bandGainDb, 1, 12, true };
    return d;
}

/** A compressor that leaves a quiet signal at unity. */
inline NativeChainDevice compressorDevice (std::uint64_t id, double lookaheadMs = 0)
{
    NativeChainDevice d;
    d.id = id;
    d.kind = 1;
    d.compressor.makeupDb = 0;
    // A quiet signal stays below a 0 dB threshold, and with no makeup it gains nothing either.
    d.compressor.thresholdDb = 0;
    d.compressor.lookaheadMs = lookaheadMs;
    return d;
}

// Sets just the quality flag; the rest of the tune settings, bypass among them, stay at their
// defaults, whereas eqDevice clears its bypass itself.
inline NativeChainDevice tuneDevice (std::uint64_t id, bool quality = false)
{
    NativeChainDevice d;
    d.id = id;
    d.kind = 2;
    d.tune.quality = quality;
    return d;
}

// Keeps the vector's order, first device in slot 0. Neither writer prints the revision, so racks
// that differ in it alone give the same text.
inline NativeChainSettings rack (std::uint64_t revision, const std::vector<NativeChainDevice>& devices)
{
    NativeChainSettings s;
    s.revision = revision;
    s.count = static_cast<std::uint32_t> (devices.size());
    for (std::size_t i = 0; i < devices.size() && i < 8; ++i)
        s.devices[i] = devices[i];
    return s;
}

/** The rack text a control page would send: an EQ-only rack, or a mixed rack (with each
    compressor's key source when `withSidechain`). */
inline void writeEq (std::ostream& out, const MonitorEqSettings& eq)
{
    // Each value brings its own leading space, so this can follow an id or a kind directly.
    // Disabled bands are written too, which keeps the number of values the same whatever the
    // settings.
    out << ' ' << eq.outputGainDb << ' ' << (eq.bypass ? 1 : 0) << ' ' << eq.soloBand;
    for (const auto& b : eq.bands)
        out << ' ' << b.type << ' ' << b.frequency << ' ' << b.gainDb << ' ' << b.q << ' ' << b.slope << ' '
            << (b.enabled ? 1 : 0);
}

// Leaves out the kind and prints the EQ settings of whatever device it meets, so it suits racks
// made of EQs alone. One EQ with id 7 begins "1 7", then its output gain.
inline std::string writeChain (const NativeChainSettings& s)
{
    std::ostringstream out;
    // Seventeen significant digits bring a double back exactly when it is read; 0.1 goes out as
    // 0.10000000000000001.
    out.precision (17);
    out << s.count;
    for (std::uint32_t i = 0; i < s.count; ++i)
    {
        out << ' ' << s.devices[i].id;
        writeEq (out, s.devices[i].eq);
    }
    return out.str();
}

inline std::string writeRack (const NativeChainSettings& s, bool withSidechain)
{
    std::ostringstream out;
    out.precision (17);
    out << s.count;
    for (std::uint32_t i = 0; i < s.count; ++i)
    {
        const auto& d = s.devices[i];
        // The kind comes before the settings because it decides which values follow and how many.
        out << ' ' << d.id << ' ' << d.kind;
        if (d.kind == 0)
            writeEq (out, d.eq);
        else if (d.kind == 1)
        {
            const auto& c = d.compressor;
            for (double v : { c.thresholdDb, c.ratio, c.kneeDb, c.attackMs, c.releaseMs, c.makeupDb, c.mixPercent,
                              c.stereoLinkPercent, c.lookaheadMs, c.sidechainFilterHz })
                out << ' ' << v;
            for (bool f : { c.rmsDetection, c.programRelease, c.sidechainFilter, c.externalSidechain, c.bypass,
                            c.sidechainListen })
                out << ' ' << (f ? 1 : 0);
            // Follows the compressor's ten numbers and six flags as a seventeenth value. Nothing
            // in the text marks its presence, so the reader must expect the same form.
            if (withSidechain)
                out << ' ' << d.sidechainSource;
        }
        else
        {
            // Any kind other than 0 or 1 is written as a tune. Numbers and flags alternate here,
            // so merging the loops would change the order.
            const auto& t = d.tune;
            out << ' ' << t.key << ' ' << t.scale << ' ' << t.range << ' ' << (t.quality ? 1 : 0);
            for (double v : { t.retuneMs, t.amountPercent, t.humanizePercent, t.toleranceCents, t.formantShiftSemitones })
                out << ' ' << v;
            out << ' ' << (t.formantCompensation ? 1 : 0);
            for (double v : { t.pitchOffsetSemitones, t.vibratoPercent, t.sensitivity, t.referenceHz, t.outputDb })
                out << ' ' << v;
            out << ' ' << (t.bypass ? 1 : 0);
            for (bool n : t.notes)
                out << ' ' << (n ? 1 : 0);
        }
    }
    return out.str();
}

} // namespace rack_fixtures
