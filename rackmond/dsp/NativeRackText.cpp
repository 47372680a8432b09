/*
 * Parses a rack from plain numbers into a NativeChainSettings and gives up at the first field that
 * does not fit. readRack handles the count and the end of the text and calls a reader for each
 * device, which the two public functions supply as lambdas. The body readers take their fields in
 * a fixed order and finish with the validity check of their kind. The text has no field names, so
 * the order of the reads is the format: moving one changes what existing text means.
 */
#include "rackmond/dsp/NativeRackText.h"

#include "rackmond/dsp/NativeCompressor.h"
#include "rackmond/dsp/NativeMonitorEq.h"

#include <cstdint>

namespace
{
// Exclusive limit for device ids and sidechain sources.
constexpr std::uint64_t g_idLimit = std::uint64_t { 1 } << 53;

// The stream's own extraction follows the rule: whitespace skipped, longest prefix, overflow fails,
// and a minus sign on an unsigned value wraps.
template <typename T>
bool readNumber (std::istream& text, T& value)
{
    text >> value;
    return ! text.fail();
}

// Accepts 0 and 1 only; on failure the flag keeps its value.
bool readFlag (std::istream& text, bool& flag)
{
    std::int32_t value = 0;
    if (! readNumber (text, value) || (value != 0 && value != 1))
        return false;
    flag = value == 1;
    return true;
}

// Allows trailing whitespace but nothing else: after a count of 0, a blank passes and another
// number fails.
bool atEnd (std::istream& text)
{
    if (text.eof())
        return true;
    text >> std::ws;
    return text.eof();
}

// The id at index must already be read; only the devices before it are compared.
bool idUsedBefore (const NativeChainSettings& out, std::uint32_t index)
{
    for (std::uint32_t j = 0; j < index; ++j)
        if (out.devices[j].id == out.devices[index].id)
            return true;
    return false;
}

// Output gain, bypass, solo band, eight bands, then the validity rule.
bool readEqBody (std::istream& text, MonitorEqSettings& eq)
{
    if (! readNumber (text, eq.outputGainDb) || ! readFlag (text, eq.bypass) || ! readNumber (text, eq.soloBand))
        return false;
    for (auto& band : eq.bands)
    {
        if (! readNumber (text, band.type) || ! readNumber (text, band.frequency) || ! readNumber (text, band.gainDb)
            || ! readNumber (text, band.q) || ! readNumber (text, band.slope) || ! readFlag (text, band.enabled))
            return false;
    }
    return NativeMonitorEq::valid (eq);
}

bool readCompressorBody (std::istream& text, NativeChainDevice& device, bool allowSidechain)
{
    auto& c = device.compressor;
    // The order of these lists is the order of the numbers in the text, not just a grouping.
    for (double* number : { &c.thresholdDb, &c.ratio, &c.kneeDb, &c.attackMs, &c.releaseMs, &c.makeupDb,
                            &c.mixPercent, &c.stereoLinkPercent, &c.lookaheadMs, &c.sidechainFilterHz })
        if (! readNumber (text, *number))
            return false;
    for (bool* flag : { &c.rmsDetection, &c.programRelease, &c.sidechainFilter, &c.externalSidechain, &c.bypass,
                        &c.sidechainListen })
        if (! readFlag (text, *flag))
            return false;
    // The source is present in the text even when the external sidechain is off, and must then be
    // 0.
    if (allowSidechain)
    {
        if (! readNumber (text, device.sidechainSource) || device.sidechainSource >= g_idLimit)
            return false;
        if (! c.externalSidechain && device.sidechainSource != 0)
            return false;
    }
    else if (c.externalSidechain)
    {
        // Without the source field there is nothing to name the key signal, so a compressor that
        // asks for one is refused.
        return false;
    }
    return NativeCompressor::valid (c);
}

bool readUnsignedLimit (std::istream& text, std::uint32_t limit, std::int32_t& value)
{
    // The cast makes one comparison cover both ends: -1 becomes 4294967295 and fails any small
    // limit.
    return readNumber (text, value) && static_cast<std::uint32_t> (value) <= limit;
}

bool readTuneBody (std::istream& text, NativeTuneSettings& t)
{
    if (! readNumber (text, t.key) || ! readUnsignedLimit (text, 3, t.scale) || ! readUnsignedLimit (text, 2, t.range)
        || ! readFlag (text, t.quality))
        return false;
    for (double* number : { &t.retuneMs, &t.amountPercent, &t.humanizePercent, &t.toleranceCents,
                            &t.formantShiftSemitones })
        if (! readNumber (text, *number))
            return false;
    if (! readFlag (text, t.formantCompensation))
        return false;
    for (double* number : { &t.pitchOffsetSemitones, &t.vibratoPercent, &t.sensitivity, &t.referenceHz, &t.outputDb })
        if (! readNumber (text, *number))
            return false;
    if (! readFlag (text, t.bypass))
        return false;
    for (auto& note : t.notes)
        if (! readFlag (text, note))
            return false;
    return NativeTuneSettings::valid (t);
}

// Count, reset, per-device reader, nothing left over.
template <typename ReadDevice>
bool readRack (std::istream& text, NativeChainSettings& out, ReadDevice readDevice)
{
    // A negative count wraps to a large one and is refused like 9 would be. Either way out is
    // still untouched, since it is reset only after this check.
    std::uint32_t count = 0;
    if (! readNumber (text, count) || count > 8)
        return false;
    out = NativeChainSettings {};
    out.count = count;
    for (std::uint32_t i = 0; i < count; ++i)
        if (! readDevice (i))
            return false;
    return atEnd (text);
}
} // namespace

bool readNativeChain (std::istream& text, NativeChainSettings& out)
{
    return readRack (text, out, [&] (std::uint32_t i) {
        auto& device = out.devices[i];
        auto& eq = device.eq;
        if (! readNumber (text, device.id) || device.id == 0 || device.id >= g_idLimit)
            return false;
        // The duplicate check needs only the id, so running it after the body does not change the
        // result.
        return readEqBody (text, eq) && ! idUsedBefore (out, i);
    });
}

bool readNativeRack (std::istream& text, NativeChainSettings& out, bool allowTune, bool allowSidechain)
{
    return readRack (text, out, [&] (std::uint32_t i) {
        auto& device = out.devices[i];
        std::int32_t kind = 0;
        // Both numbers are read before either is judged, because the kind decides how the rest of
        // the device is laid out.
        if (! readNumber (text, device.id) || ! readNumber (text, kind) || device.id == 0 || device.id >= g_idLimit)
            return false;
        if (kind != 0 && kind != 1 && ! (kind == 2 && allowTune))
            return false;
        if (idUsedBefore (out, i))
            return false;
        device.kind = static_cast<std::uint32_t> (kind);
        switch (kind)
        {
            case 0: return readEqBody (text, device.eq);
            case 1: return readCompressorBody (text, device, allowSidechain);
            // Only kind 2 gets here, as the check above refused all others.
            default: return readTuneBody (text, device.tune);
        }
    });
}
