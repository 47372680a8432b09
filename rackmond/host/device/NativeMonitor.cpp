/*
 * Mixes one input channel, run through an effect chain, into the device outputs while a lease
 * lasts. The message thread steers it through atomics, racks published to the chain and a ring of
 * mix settings, which the device thread picks up as it renders. framesProcessed is the common time
 * base: mix or skipBlock advances it once per block, and the lease and meter positions are
 * measured against it, so captureOutput must run after one of those two. A device start closes the
 * lease and forgets the input, so both must be set again before anything sounds.
 */
#include "rackmond/host/device/NativeMonitor.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/dsp/NativeMonitorEq.h"
#include "rackmond/host/core/HostSampleGuard.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{
constexpr double halfPi = 1.57079632679489661923;

// NaN fails both comparisons and comes back unchanged, so input and device samples go through
// finiteOrZero first.
float limit (float s)
{
    return s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
}

} // namespace

uint64_t NativeMonitor::steadyNowMs()
{
    return (uint64_t) std::chrono::duration_cast<std::chrono::milliseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Device thread ----------------------------------------------------------------------------------

void NativeMonitor::mix (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int frames)
{
    // Generation, position, lease limit and input index are read once, so a lease renewed or ended
    // during this block counts from the next one.
    blockGeneration = generation.load();
    const uint64_t c = framesProcessed.load();
    const uint64_t d = frameLimit.load();
    const int index = inputIndex.load();
    const float* input = (inputs != nullptr && index >= 0 && index < numInputs) ? inputs[index] : nullptr;
    if (outputs == nullptr)
        numOutputs = 0;
    float peak = 0.0f;

    for (int offset = 0; offset < frames; offset += chunkFrames)
    {
        const int n = std::min (chunkFrames, frames - offset);
        for (int i = 0; i < n; ++i)
            inputPlane[(size_t) i] = input != nullptr ? limit (finiteOrZero (input[offset + i])) : 0.0f;
        const bool processed = chain.process (inputPlane.data(), inputPlane.data(), n, blockGeneration,
                                              c + (uint64_t) offset + (uint64_t) n, nullptr);
        const float* u = processed ? chain.outputLeft() : nullptr;
        const float* v = processed ? chain.outputRight() : nullptr;

        for (int i = 0; i < n; ++i)
        {
            const float fadeBefore = fadeLevel;
            // The lease is tested per frame: with c = 95900 and d = 96000, frames 0 to 99 are
            // covered and the fade starts falling at frame 100. The monitor therefore still sounds
            // briefly after the lease ends.
            stepFade (c + (uint64_t) (offset + i) < d && input != nullptr);
            // Measured before limiting and regardless of lease or fade, so the peak can exceed 1
            // and shows input even while nothing is heard.
            if (input != nullptr)
                peak = std::max (peak, std::abs (finiteOrZero (input[offset + i])));
            takeNewestMix();
            stepGains (fadeBefore == 0.0f);

            const float su = u != nullptr ? u[i] : 0.0f;
            const float sv = v != nullptr ? v[i] : 0.0f;
            // The track meter sees gain, pan, mute and fade but not level, which is only in
            // current[2] and current[3].
            leftPlane[(size_t) i] = current[0] * su * fadeLevel;
            rightPlane[(size_t) i] = current[1] * sv * fadeLevel;
            if (fadeLevel > 0.0f && numOutputs > 0)
                addToOutputs (outputs, numOutputs, offset + i, su, sv);
        }
        if (n >= 1)
            trackMeter.publish (leftPlane.data(), rightPlane.data(), n, blockGeneration, c + (uint64_t) offset + (uint64_t) n);
    }
    // The peak is stored before the generation that vouches for it, so peak() cannot match this
    // generation while still reading an older peak.
    inputPeak.store (peak);
    completedGeneration.store (blockGeneration);
    framesProcessed.fetch_add ((uint64_t) std::max (0, frames));
}

void NativeMonitor::stepFade (bool leased)
{
    // Clamping lands the fade exactly on its target; mix relies on an exact 0 to recognise
    // silence.
    const float fadeTarget = leased ? fadeCeiling : 0.0f;
    if (fadeLevel < fadeTarget)
        fadeLevel = std::min (fadeTarget, fadeLevel + fadeStep);
    else if (fadeLevel > fadeTarget)
        fadeLevel = std::max (fadeTarget, fadeLevel - fadeStep);
}

void NativeMonitor::takeNewestMix()
{
    Mix newest;
    if (! mixRing.pop (newest))
        return;
    for (Mix later; mixRing.pop (later);)
        newest = later;
    // Repeating the current setting leaves a running ramp alone instead of restarting it.
    if (newest != target)
    {
        target = newest;
        rampRemaining = (int32_t) rampLength;
    }
}

void NativeMonitor::stepGains (bool wasSilent)
{
    const std::array<float, 4> goal { target.gainL, target.gainR, target.level * target.gainL,
                                      target.level * target.gainR };
    // Silent until now: nothing was heard to ramp from.
    if (wasSilent)
    {
        current = goal;
        rampRemaining = 0;
    }
    else if (rampRemaining > 0)
    {
        // Dividing by the frames left gives a straight line that ends on the goal: from 1 to 0
        // with 4 left, the steps are 0.75, 0.5, 0.25, 0. A new target in mid-ramp starts from the
        // gains reached.
        for (size_t k = 0; k < 4; ++k)
            current[k] += (goal[k] - current[k]) / (float) rampRemaining;
        --rampRemaining;
    }
}

void NativeMonitor::addToOutputs (float* const* outputs, int numOutputs, int frame, float left, float right)
{
    // Limited before the fade, the monitor adds at most 0.25: 0.8 at gain 2 clips to 1 and becomes
    // 0.25, and on top of 0.9 the sum clips to 1.
    if (float* o = outputs[0])
        o[frame] = limit (limit (left * current[2]) * fadeLevel + finiteOrZero (o[frame]));
    if (numOutputs > 1)
        if (float* o = outputs[1])
            o[frame] = limit (limit (right * current[3]) * fadeLevel + finiteOrZero (o[frame]));
}

void NativeMonitor::captureOutput (float* const* outputs, int numOutputs, int frames)
{
    // The block is already counted here, so its first frame lies `frames` back; the check keeps
    // the unsigned subtraction from wrapping.
    const uint64_t processed = framesProcessed.load();
    if (frames <= 0 || processed < (uint64_t) frames)
        return;
    const uint64_t start = processed - (uint64_t) frames;
    const float* left = (outputs != nullptr && numOutputs > 0) ? outputs[0] : nullptr;
    const float* right = (outputs != nullptr && numOutputs > 1) ? outputs[1] : nullptr;
    for (int offset = 0; offset < frames; offset += chunkFrames)
    {
        const int n = std::min (chunkFrames, frames - offset);
        masterMeter.publish (left != nullptr ? left + offset : nullptr, right != nullptr ? right + offset : nullptr, n,
                             blockGeneration, start + (uint64_t) offset + (uint64_t) n);
    }
}

void NativeMonitor::skipBlock (int frames)
{
    blockGeneration = generation.load();
    completedGeneration.store (blockGeneration);
    // Skipped blocks use up the lease too.
    framesProcessed.fetch_add ((uint64_t) std::max (0, frames));
    inputPeak.store (0.0f);
}

bool NativeMonitor::leaseCovers (int frames) const
{
    return framesProcessed.load() + (uint64_t) std::max (0, frames) <= frameLimit.load();
}

// ---- Device start, stop and error ----------------------------------------------------------------------

void NativeMonitor::deviceStarted (double rate)
{
    deviceStopped();
    leaseFrames.store ((uint64_t) (2.0 * std::max (rate, 1.0)));
    fadeStep = 0.25f / (float) std::max (0.01 * rate, 1.0);
    fadeLevel = 0.0f;
    chain.prepare (rate);
    revision = 0;
    // Until a block of the new generation completes, peak() returns 0.
    generation.fetch_add (1);
    if (! std::isfinite (rate))
        rate = 48000.0;
    // About 30 ms: 1440 frames at 48000, at most 5760, and a fixed 240 below 8000.
    rampLength = rate < 8000.0 ? 240u : (uint32_t) std::max (1, (int) (0.03 * std::min (rate, 192000.0)));
    rampRemaining = 0;
    target = {};
    current = { 1.0f, 1.0f, 1.0f, 1.0f };
    // Mixes queued before the start are dropped, so gains begin at unity.
    for (Mix stale; mixRing.pop (stale);) {}
}

void NativeMonitor::deviceStopped()
{
    leaseOff();
    inputIndex.store (-1);
    routedInputMask.store (0);
}

// ---- Message thread ------------------------------------------------------------------------------------

bool NativeMonitor::setEq (const MonitorEqSettings& settings)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (! NativeMonitorEq::valid (settings))
        return false;
    NativeChainSettings rack;
    rack.revision = ++revision;
    rack.count = 1;
    rack.devices[0].id = 1;
    rack.devices[0].kind = 0;
    rack.devices[0].eq = settings;
    return chain.publish (rack);
}

bool NativeMonitor::setMix (double gain, double pan, double level, bool mute)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (! (std::isfinite (gain) && gain >= 0.0 && gain <= 1.5 && std::isfinite (pan) && pan >= -1.0 && pan <= 1.0
           && std::isfinite (level) && level >= 0.0 && level <= 1.5))
        return false;
    // Centre gives 1 and 1, full left 2 and 0, full right 0 and 2; pan -0.5 gives about 1.71 and
    // 0.71.
    const double angle = (pan <= 0.0 ? 1.0 + pan : pan) * halfPi;
    const double left = pan <= 0.0 ? std::cos (angle) + 1.0 : std::cos (angle);
    const double right = pan <= 0.0 ? std::sin (angle) : std::sin (angle) + 1.0;
    const double g = mute ? 0.0 : gain;
    return mixRing.push ({ (float) (g * left), (float) (g * right), (float) level });
}

void NativeMonitor::grantLease()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Two limits run side by side: the deadline in clock time, and a frame count that the device
    // thread can test without a clock.
    leaseDeadline.store (steadyNowMs() + leaseMs);
    frameLimit.store (framesProcessed.load() + leaseFrames.load());
}

bool NativeMonitor::renewLease()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    uint64_t deadline = leaseDeadline.load();
    const uint64_t now = steadyNowMs();
    if (deadline == 0 || now >= deadline || ! isActive())
        return false;
    // Loses against a watchdog that has just ended this lease.
    if (! leaseDeadline.compare_exchange_strong (deadline, now + leaseMs))
        return false;
    frameLimit.store (framesProcessed.load() + leaseFrames.load());
    return true;
}

bool NativeMonitor::publishRack (NativeChainSettings settings)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Replaces the caller's revision; setEq draws on the same counter, so the two never reuse a
    // number between device starts.
    settings.revision = ++revision;
    return chain.publish (settings);
}

void NativeMonitor::leaseOff()
{
    // With a limit of 0 isActive() is false at any position, and a deadline of 0 makes renewLease
    // refuse.
    frameLimit.store (0);
    leaseDeadline.store (0);
    chain.setAnalysisEnabled (false);
}

float NativeMonitor::peak() const
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    return completedGeneration.load() == generation.load() ? inputPeak.load() : 0.0f;
}
