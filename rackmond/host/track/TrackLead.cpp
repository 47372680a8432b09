#include "rackmond/host/track/TrackLead.h"

#include "rackmond/host/track/PluginAudioCallback.h"

#include <cmath>

namespace
{
constexpr int64_t ringFrames = TrackLead::ringFrames;

template <typename T>
void raiseTo (std::atomic<T>& target, T value)
{
    T seen = target.load (std::memory_order_relaxed);
    while (value > seen && ! target.compare_exchange_weak (seen, value, std::memory_order_relaxed))
    {
    }
}
} // namespace

TrackLead::TrackLead (PluginAudioCallback& owner) : track (owner)
{
}

// ---- Lead thread ----------------------------------------------------------------------------------
// The ring: the lead thread writes frames, then publishes leadBuilt (release); the device reads only
// positions below leadBuilt (acquire) and publishes leadConsumed (release) after reading, and the
// lead never writes a ring frame whose previous position the device may still read.

bool TrackLead::produce (int blockFrames, long long aheadFrames, int maxBlocks)
{
    const bool wasProducing = leadProducing.exchange (true);
    int32_t expected = PluginAudioCallback::ownerFree;
    if (! track.renderOwner.compare_exchange_strong (expected, PluginAudioCallback::ownerLead))
    {
        leadProducing.store (wasProducing);
        return false;
    }

    const int64_t reset = resets.leadResetRequest.exchange (-1);
    if (reset >= 0)
    {
        leadStart.store (reset, std::memory_order_relaxed);
        leadBuilt.store (reset, std::memory_order_release);
        resets.pendingReadyGen.store (resets.leadResetGen.load());
    }

    // Never more than the lead block holds: the block size may have grown before prepare ran.
    const int frames = juce::jmin (blockFrames, leadBlock.getNumSamples());
    const long long target = track.head.position.load() + aheadFrames;
    int rendered = 0;
    if (frames > 0 && leadBlock.getNumChannels() >= 2 && ! leadRing.empty())
    {
        float* const* planes = leadBlock.getArrayOfWritePointers();
        while (rendered < maxBlocks)
        {
            const int64_t c = leadBuilt.load (std::memory_order_relaxed);
            if (c >= target || c + frames > leadConsumed.load (std::memory_order_acquire) + ringFrames)
                break;
            juce::AudioBuffer<float> view (planes, 2, frames);
            // Tempo-synced plug-ins see the block's own position, not the live one.
            track.head.renderPosition.store (c);
            track.renderInto (view, c);
            track.head.renderPosition.store (-1);
            track.pushBroadcast (view, c);
            const float* left = view.getReadPointer (0);
            const float* right = view.getReadPointer (1);
            for (int i = 0; i < frames; ++i)
            {
                const auto index = (size_t) ((c + i) % ringFrames) * 2;
                leadRing[index] = left[i];
                leadRing[index + 1] = right[i];
            }
            leadBuilt.store (c + frames, std::memory_order_release);
            ++rendered;
        }
    }
    if (rendered > 0)
        raiseTo (resets.leadReadyGen, resets.pendingReadyGen.load());
    track.renderOwner.store (PluginAudioCallback::ownerFree);
    leadProducing.store (wasProducing);
    return rendered > 0;
}

// ---- Device thread ----------------------------------------------------------------------------------

void TrackLead::read (juce::AudioBuffer<float>& buffer, long long position, int frames)
{
    frames = juce::jmin (frames, buffer.getNumSamples());
    buffer.clear();
    if (leadRing.empty() || frames <= 0)
        return;
    const int64_t built = leadBuilt.load (std::memory_order_acquire);
    const int64_t oldest = juce::jmax (leadStart.load (std::memory_order_relaxed), built - ringFrames);
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;
    float s = lastLeadSample.load (std::memory_order_relaxed);
    float seam = 0.0f;
    int missing = 0;
    int64_t firstMissing = -1;
    for (int i = 0; i < frames; ++i)
    {
        const int64_t p = position + i;
        if (p >= 0 && p < built && p >= oldest)
        {
            const auto index = (size_t) (p % ringFrames) * 2;
            left[i] = leadRing[index];
            if (right != nullptr)
                right[i] = leadRing[index + 1];
            s = left[i];
            continue;
        }
        if (firstMissing < 0)
            firstMissing = p;
        // s is 0 when the previous frame was missing as well, so only a real seam counts.
        seam = juce::jmax (seam, std::abs (s));
        s = 0.0f;
        ++missing;
    }
    lastLeadSample.store (s, std::memory_order_relaxed);
    leadConsumed.store (position + frames, std::memory_order_release);
    if (missing == 0)
        return;

    misses.leadMiss.fetch_add (1, std::memory_order_relaxed);
    misses.leadMissFrames.fetch_add ((uint64_t) missing, std::memory_order_relaxed);
    const int64_t resetGen = resets.leadResetGen.load();
    const uint32_t cause = (resetGen < 1 || resetGen == resets.leadReadyGen.load())
                               ? 0u
                               : resets.resetCauseRing[(size_t) (resetGen % 64)].load();
    if (cause < misses.leadMissByCause.size())
    {
        misses.leadMissByCause[cause].fetch_add (1, std::memory_order_relaxed);
        misses.leadMissFramesByCause[cause].fetch_add ((uint64_t) missing, std::memory_order_relaxed);
    }
    (cause != 0 ? misses.leadMissEngage : misses.leadMissSteady).fetch_add (1, std::memory_order_relaxed);
    const int64_t ticks = juce::Time::getHighResolutionTicks();
    const uint32_t n = misses.missTraceCount.load (std::memory_order_relaxed);
    auto& entry = misses.missTrace[n % misses.missTrace.size()];
    entry.ticks.store (ticks);
    entry.pos.store (firstMissing);
    entry.built.store (built - position);
    entry.frames.store (missing);
    entry.cause.store (cause);
    entry.seam.store (seam);
    misses.missTraceCount.store (n + 1, std::memory_order_release);
    raiseTo (misses.leadMissMaxFrames, (uint64_t) missing);
    raiseTo (misses.leadMissMaxSeam, seam);
    misses.lastMissTicks.store (ticks);
    misses.lastMissPos.store (firstMissing);
    misses.lastMissBuilt.store (built - position);
    misses.lastMissFrames.store (missing);
    misses.lastMissEngage.store (cause != 0 ? 1u : 0u);
    misses.lastMissCause.store (cause);
    misses.lastMissSeam.store (seam);
}

void TrackLead::renderDirect (juce::AudioBuffer<float>& buffer)
{
    const long long position = track.head.position.load();
    const int64_t gen = resets.leadResetGen.load();
    if (const int64_t resumeAt = directResumeAt.exchange (-1); resumeAt >= 0)
    {
        directAhead.store (directResumeGen.load() == gen ? juce::jmax<int64_t> (0, resumeAt - position) : 0);
        directAheadGen.store (gen);
    }
    // A reset since (transport, setpos, prepare) puts the track back at its play head, and so does
    // monitoring, which plays it from the device.
    const int64_t ahead = directAheadGen.load() == gen && track.head.playing.load() && ! track.monitor.load() ? directAhead.load() : 0;
    if (ahead <= 0)
    {
        track.renderInto (buffer, -1);
        track.pushBroadcast (buffer, position);
        return;
    }
    const long long at = position + ahead;
    track.head.renderPosition.store (at);
    track.renderInto (buffer, at);
    track.head.renderPosition.store (-1);
    track.pushBroadcast (buffer, at);
    track.head.position.fetch_add (buffer.getNumSamples());
}

// ---- The lead thread ---------------------------------------------------------------------------------

void TrackLead::resumeDirectAtLead()
{
    // A reset the lead has not taken yet is where the lead would have begun. A reset requested
    // after the generation is read makes the device drop this resume.
    directResumeGen.store (resets.leadResetGen.load());
    const int64_t pending = resets.leadResetRequest.load();
    // Published before leadOn is cleared: the device's first direct block sees it.
    directResumeAt.store (pending >= 0 ? pending : leadBuilt.load (std::memory_order_relaxed));
}

long long TrackLead::directRenderPosition()
{
    const long long position = juce::jmax (0LL, track.head.position.load());
    const int64_t gen = resets.leadResetGen.load();
    // A resume the device has not taken yet counts as well.
    if (const int64_t resumeAt = directResumeAt.exchange (-1); resumeAt >= 0 && directResumeGen.load() == gen)
        return juce::jmax<long long> (position, resumeAt);
    if (directAheadGen.load() == gen && track.head.playing.load() && ! track.monitor.load())
        return position + juce::jmax<int64_t> (0, directAhead.load());
    return position;
}

// ---- Any control thread -------------------------------------------------------------------------

void TrackLead::requestReset (LeadResetCause why, long long position)
{
    const auto cause = (uint32_t) why;
    if (cause < resets.resetByCause.size())
        resets.resetByCause[cause].fetch_add (1);
    resets.lastResetCause.store (cause);
    // Several threads request resets: each takes its own generation.
    const auto gen = resets.leadResetGen.fetch_add (1) + 1;
    resets.resetCauseRing[(size_t) (gen % 64)].store (cause);
    resets.leadResetRequest.store (juce::jmax (0LL, position));
}
