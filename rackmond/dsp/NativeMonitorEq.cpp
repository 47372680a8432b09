/*
 * Checks EQ settings and passes them to one EQ engine. valid needs no engine, so the rack can call
 * it on the control thread before queuing settings that applyAudioSettings later hands over on the
 * audio thread. Both prepare and applyAudioSettings call the setters first and finish with a
 * single commit.
 */
#include "rackmond/dsp/NativeMonitorEq.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <cmath>

namespace
{
// Both limits are allowed; NaN and infinities fail.
bool within (double value, double low, double high)
{
    return std::isfinite (value) && value >= low && value <= high;
}
} // namespace

bool NativeMonitorEq::valid (const MonitorEqSettings& settings)
{
    if (! within (settings.outputGainDb, -24.0, 12.0) || settings.soloBand < -1 || settings.soloBand > 7)
        return false;
    for (const auto& band : settings.bands)
    {
        const bool slopeOk = band.slope == 12 || band.slope == 24 || band.slope == 36 || band.slope == 48;
        if (band.type < 0 || band.type > 5 || ! within (band.frequency, 20.0, 20000.0)
            || ! within (band.gainDb, -24.0, 24.0) || ! within (band.q, 0.1, 18.0) || ! slopeOk)
            return false;
    }
    return true;
}

bool NativeMonitorEq::prepare (double sampleRate)
{
    prepared = eq.tovel_eq_prepare (sampleRate) == 1;
    // The engine is set up only when it reports success with 1, and it then starts bypassed.
    if (prepared)
    {
        eq.setOutputGainDb (0.0);
        eq.setBypass (true);
        eq.setSoloBand (-1);
        eq.commit (true);
    }
    return prepared;
}

void NativeMonitorEq::applyAudioSettings (const MonitorEqSettings& settings, bool reset)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    for (std::uint32_t b = 0; b < tovel::EqEngine::bandCount; ++b)
    {
        const auto& band = settings.bands[b];
        // A skipped band gets no setBand call. Without this test, type -1 would become 4294967295
        // in the unsigned cast.
        if (band.type < 0 || band.type > 5)
            continue;
        eq.setBand (b, static_cast<std::uint32_t> (band.type), band.slope, band.enabled, band.frequency, band.gainDb,
                    band.q);
    }
    eq.setOutputGainDb (settings.outputGainDb);
    eq.setBypass (settings.bypass);
    eq.setSoloBand (settings.soloBand);
    eq.commit (reset);
}
