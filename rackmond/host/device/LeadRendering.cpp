#include "rackmond/host/device/LeadRendering.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/track/PluginAudioCallback.h"
#include "rackmond/host/track/TrackStatistics.h"

#include <chrono>
#include <thread>

namespace
{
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

// ---- The lead thread ---------------------------------------------------------------------------------

void runLeadThread (MultiDeviceCallback& callback, std::atomic<bool>& run)
{
    // It renders the tracks ahead of the device, on its behalf.
    const NativeAudioThreadScope audioThread;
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
                    track->lead.resumeDirectAtLead();
                track->lead.leadOn.store (false);
            }
            else if (qualifies && ! track->lead.leadOn.load())
            {
                track->requestLeadReset (LeadResetCause::leadEngaged, track->lead.directRenderPosition());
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
                    if (! track->lead.produce (blockFrames, aheadFrames, 1))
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
