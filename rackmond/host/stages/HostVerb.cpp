#include "rackmond/host/stages/HostVerb.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/HostSampleGuard.h"

#include <cmath>

namespace
{
// NaN stays NaN, so a setting that cannot be used is noticed.
float clamp01 (float v) noexcept
{
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

bool usable (const juce::Reverb::Parameters& p) noexcept
{
    return std::isfinite (p.roomSize) && std::isfinite (p.damping) && std::isfinite (p.wetLevel)
        && std::isfinite (p.dryLevel) && std::isfinite (p.width);
}
} // namespace

juce::Reverb::Parameters HostVerb::mapSettings (const Settings& s) noexcept
{
    juce::Reverb::Parameters p;
    p.roomSize = clamp01 (0.5f * s.size + 0.3f * s.secondSize + 0.2f * clamp01 (s.decaySeconds / 6.0f));
    p.damping = clamp01 (s.damping);
    p.wetLevel = clamp01 (s.mix);
    // juce::Reverb doubles the dry level; halving it here makes a mix of 0 pass the input unchanged.
    p.dryLevel = 0.5f * (1.0f - p.wetLevel);
    p.width = clamp01 (s.width);
    p.freezeMode = 0.0f;
    return p;
}

void HostVerb::prepare (double sampleRate)
{
    rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    const auto p = mapSettings (settings());
    if (usable (p))
        reverb.setParameters (p);
    // A second setSampleRate snaps the gain ramps to the new parameters and clears the memory.
    reverb.setSampleRate (rate);
    clearRequested.store (false);
    clearAtNextBlock = false;
    pending.store (true);
}

void HostVerb::setEnabled (bool on) noexcept
{
    enabled.store (on);
    if (! on)
        clearRequested.store (true, std::memory_order_release);
}

void HostVerb::store (const Settings& s) noexcept
{
    size.store (s.size);
    secondSize.store (s.secondSize);
    mix.store (s.mix);
    decaySeconds.store (s.decaySeconds);
    damping.store (s.damping);
    width.store (s.width);
    pending.store (true, std::memory_order_release);
}

void HostVerb::setParameters (double sz, double second, double mx, double decay, double damp, double wd) noexcept
{
    store ({ (float) sz, (float) second, (float) mx, (float) decay, (float) damp, (float) wd });
}

void HostVerb::setBusParameters (double sz, double second, double damp, double wd) noexcept
{
    store ({ (float) sz, (float) second, 1.0f, 2.5f, (float) damp, (float) wd });
}

void HostVerb::storeBusDefaults() noexcept
{
    store (busDefaults);
    enabled.store (true);
}

HostVerb::Settings HostVerb::settings() const noexcept
{
    return { size.load(), secondSize.load(), mix.load(), decaySeconds.load(), damping.load(), width.load() };
}

bool HostVerb::applyPending() noexcept
{
    if (! pending.exchange (false, std::memory_order_acquire))
        return false;
    const auto p = mapSettings (settings());
    if (usable (p))
        reverb.setParameters (p);
    return true;
}

void HostVerb::process (juce::AudioBuffer<float>& buffer) noexcept
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // The reader never touches the reverb's memory: a switch-off is carried out here, before the
    // reverb can run again, so it never overlaps a block under way.
    if (clearRequested.exchange (false, std::memory_order_acquire))
        reverb.reset();
    if (! enabled.load (std::memory_order_relaxed) || bypass.load (std::memory_order_relaxed))
        return;
    const int channels = buffer.getNumChannels();
    if (channels < 1)
        return;

    if (clearAtNextBlock)
    {
        reverb.reset();
        clearAtNextBlock = false;
    }
    applyPending();

    const int frames = buffer.getNumSamples();
    float* left = buffer.getWritePointer (0);
    if (channels == 1)
    {
        reverb.processMono (left, frames);
        clearAtNextBlock = zeroNonFinite (left, frames);
    }
    else
    {
        float* right = buffer.getWritePointer (1);
        reverb.processStereo (left, right, frames);
        const bool leftBad = zeroNonFinite (left, frames);
        const bool rightBad = zeroNonFinite (right, frames);
        clearAtNextBlock = leftBad || rightBad;
    }
}
