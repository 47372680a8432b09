#include "rackmond/host/device/LeadRendering.h"

#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/track/PluginAudioCallback.h"
#include "rackmond/host/track/TrackStatistics.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
constexpr int64_t ringFrames = PluginAudioCallback::leadRingFrames;
constexpr uint32_t liveNoteHoldMs = 2000;
constexpr double leadSeconds = 0.3;

template <typename T>
void raiseTo (std::atomic<T>& target, T value)
{
    T seen = target.load (std::memory_order_relaxed);
    while (value > seen && ! target.compare_exchange_weak (seen, value, std::memory_order_relaxed))
    {
    }
}

void sleepMs (int ms)
{
    std::this_thread::sleep_for (std::chrono::milliseconds (ms));
}
} // namespace

// ---- Lead thread ----------------------------------------------------------------------------------
// The ring: the lead thread writes frames, then publishes leadBuilt (release); the device reads only
// positions below leadBuilt (acquire) and publishes leadConsumed (release) after reading, and the
// lead never writes a ring frame whose previous position the device may still read.

bool PluginAudioCallback::leadProduce (int blockFrames, long long aheadFrames, int maxBlocks)
{
    const bool wasProducing = lead.leadProducing.exchange (true);
    int32_t expected = ownerFree;
    if (! renderOwner.compare_exchange_strong (expected, ownerLead))
    {
        lead.leadProducing.store (wasProducing);
        return false;
    }

    const int64_t reset = resets.leadResetRequest.exchange (-1);
    if (reset >= 0)
    {
        lead.leadStart.store (reset, std::memory_order_relaxed);
        lead.leadBuilt.store (reset, std::memory_order_release);
        resets.pendingReadyGen.store (resets.leadResetGen.load());
    }

    // Never more than the lead block holds: the block size may have grown before prepare ran.
    const int frames = juce::jmin (blockFrames, lead.leadBlock.getNumSamples());
    const long long target = head.position.load() + aheadFrames;
    int rendered = 0;
    if (frames > 0 && lead.leadBlock.getNumChannels() >= 2 && ! lead.leadRing.empty())
    {
        float* const* planes = lead.leadBlock.getArrayOfWritePointers();
        while (rendered < maxBlocks)
        {
            const int64_t c = lead.leadBuilt.load (std::memory_order_relaxed);
            if (c >= target || c + frames > lead.leadConsumed.load (std::memory_order_acquire) + ringFrames)
                break;
            juce::AudioBuffer<float> view (planes, 2, frames);
            // Tempo-synced plug-ins see the block's own position, not the live one.
            head.renderPosition.store (c);
            renderInto (view, c);
            head.renderPosition.store (-1);
            pushBroadcast (view, c);
            const float* left = view.getReadPointer (0);
            const float* right = view.getReadPointer (1);
            for (int i = 0; i < frames; ++i)
            {
                const auto index = (size_t) ((c + i) % ringFrames) * 2;
                lead.leadRing[index] = left[i];
                lead.leadRing[index + 1] = right[i];
            }
            lead.leadBuilt.store (c + frames, std::memory_order_release);
            ++rendered;
        }
    }
    if (rendered > 0)
        raiseTo (resets.leadReadyGen, resets.pendingReadyGen.load());
    renderOwner.store (ownerFree);
    lead.leadProducing.store (wasProducing);
    return rendered > 0;
}

// ---- Device thread ----------------------------------------------------------------------------------

void PluginAudioCallback::readLead (juce::AudioBuffer<float>& buffer, long long position, int frames)
{
    frames = juce::jmin (frames, buffer.getNumSamples());
    buffer.clear();
    if (lead.leadRing.empty() || frames <= 0)
        return;
    const int64_t built = lead.leadBuilt.load (std::memory_order_acquire);
    const int64_t oldest = juce::jmax (lead.leadStart.load (std::memory_order_relaxed), built - ringFrames);
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;
    float s = lead.lastLeadSample.load (std::memory_order_relaxed);
    float seam = 0.0f;
    int missing = 0;
    int64_t firstMissing = -1;
    for (int i = 0; i < frames; ++i)
    {
        const int64_t p = position + i;
        if (p >= 0 && p < built && p >= oldest)
        {
            const auto index = (size_t) (p % ringFrames) * 2;
            left[i] = lead.leadRing[index];
            if (right != nullptr)
                right[i] = lead.leadRing[index + 1];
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
    lead.lastLeadSample.store (s, std::memory_order_relaxed);
    lead.leadConsumed.store (position + frames, std::memory_order_release);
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

void PluginAudioCallback::renderDirect (juce::AudioBuffer<float>& buffer)
{
    const long long position = head.position.load();
    const int64_t gen = resets.leadResetGen.load();
    if (const int64_t resumeAt = directResumeAt.exchange (-1); resumeAt >= 0)
    {
        directAhead.store (directResumeGen.load() == gen ? juce::jmax<int64_t> (0, resumeAt - position) : 0);
        directAheadGen.store (gen);
    }
    // A reset since (transport, setpos, prepare) puts the track back at its play head, and so does
    // monitoring, which plays it from the device.
    const int64_t ahead = directAheadGen.load() == gen && head.playing.load() && ! monitor.load() ? directAhead.load() : 0;
    if (ahead <= 0)
    {
        renderInto (buffer, -1);
        pushBroadcast (buffer, position);
        return;
    }
    const long long at = position + ahead;
    head.renderPosition.store (at);
    renderInto (buffer, at);
    head.renderPosition.store (-1);
    pushBroadcast (buffer, at);
    head.position.fetch_add (buffer.getNumSamples());
}

// ---- The lead thread ---------------------------------------------------------------------------------

void PluginAudioCallback::resumeDirectAtLead()
{
    // A reset the lead has not taken yet is where the lead would have begun. A reset requested
    // after the generation is read makes the device drop this resume.
    directResumeGen.store (resets.leadResetGen.load());
    const int64_t pending = resets.leadResetRequest.load();
    // Published before leadOn is cleared: the device's first direct block sees it.
    directResumeAt.store (pending >= 0 ? pending : lead.leadBuilt.load (std::memory_order_relaxed));
}

long long PluginAudioCallback::directRenderPosition()
{
    const long long position = juce::jmax (0LL, head.position.load());
    const int64_t gen = resets.leadResetGen.load();
    // A resume the device has not taken yet counts as well.
    if (const int64_t resumeAt = directResumeAt.exchange (-1); resumeAt >= 0 && directResumeGen.load() == gen)
        return juce::jmax<long long> (position, resumeAt);
    if (directAheadGen.load() == gen && head.playing.load() && ! monitor.load())
        return position + juce::jmax<int64_t> (0, directAhead.load());
    return position;
}

void runLeadThread (MultiDeviceCallback& callback, std::atomic<bool>& run)
{
    while (run.load())
    {
        // A device start holds the thread off the renderers while it prepares them: it raises
        // leadPause and then waits for leadInPass to clear (both sequentially consistent).
        callback.leadHandOver.leadInPass.store (true);
        if (callback.leadHandOver.leadPause.load() > 0)
        {
            callback.leadHandOver.leadInPass.store (false);
            sleepMs (1);
            continue;
        }
        const double rate = callback.sampleRate.load();
        const int blockFrames = juce::jlimit (64, PluginAudioCallback::maxRenderFrames, callback.blockSize.load());
        const auto aheadFrames = (long long) (rate * leadSeconds);
        callback.leadFrames.store (aheadFrames);

        const auto startTicks = juce::Time::getHighResolutionTicks();
        uint32_t renderedTracks = 0;
        for (int i = 0; i < MultiDeviceCallback::slotCount; ++i)
        {
            auto* track = callback.slot (i);
            if (track == nullptr)
                continue;
            // Every access below is covered by leadProducing, which unload waits on after it has
            // emptied the slot; re-reading the slot after raising the flag closes the gap.
            track->lead.leadProducing.store (true);
            if (callback.slot (i) != track)
            {
                track->lead.leadProducing.store (false);
                continue;
            }
            const uint32_t lastLive = track->lead.lastLiveNoteMs.load();
            const bool liveQuiet = lastLive == 0 || juce::Time::getMillisecondCounter() - lastLive >= liveNoteHoldMs;
            const bool qualifies = track->broadcast.isBroadcasting() && track->head.playing.load() && liveQuiet;
            if (! qualifies && track->lead.leadOn.load())
            {
                // A live note on a track that only its broadcast carries: the positions up to what
                // the lead rendered have been sent already, so the note is rendered after them.
                if (track->broadcast.isBroadcasting() && track->head.playing.load() && ! track->monitor.load())
                    track->resumeDirectAtLead();
                track->lead.leadOn.store (false);
            }
            else if (qualifies && ! track->lead.leadOn.load())
            {
                track->requestLeadReset (LeadResetCause::leadEngaged, track->directRenderPosition());
                track->lead.leadOn.store (true);
            }
            if (track->lead.leadOn.load())
            {
                // One block at a time, up to eight: a track unpublished meanwhile (an unload, a
                // quit) is left after the block in hand, not after eight blocks of a plug-in that
                // may take seconds for each.
                bool rendered = false;
                for (int block = 0; block < 8 && run.load() && callback.slot (i) == track; ++block)
                {
                    if (! track->leadProduce (blockFrames, aheadFrames, 1))
                        break;
                    rendered = true;
                }
                if (rendered)
                    ++renderedTracks;
            }
            track->lead.leadProducing.store (false);
        }
        callback.leadHandOver.leadInPass.store (false);
        callback.leadHandOver.leadPasses.fetch_add (1);

        if (renderedTracks == 0)
        {
            sleepMs (2);
            continue;
        }
        const double seconds = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks);
        const auto us = (uint64_t) juce::jmax (0.0, seconds * 1.0e6);
        g_leadLoopLastUs.store (us);
        g_leadLoopTracks.store (renderedTracks);
        g_leadLoopCount.fetch_add (1);
        g_leadLoopSumUs.fetch_add (us);
        raiseTo (g_leadLoopMaxUs, us);
    }
}
