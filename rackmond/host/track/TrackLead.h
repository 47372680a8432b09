#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

class PluginAudioCallback;

/** Why the lead was restarted; statistics count resets and misses by it. */
enum class LeadResetCause : uint32_t
{
    /** The lead was ready. */
    none = 0,
    prepare = 1,
    transportChange = 2,
    /** "setpos" snapped the playhead while playing. */
    setposWhilePlaying = 3,
    setposWhileStopped = 4,
    /** The lead thread took the track over. */
    leadEngaged = 5,
};

/** One track's lead: the ring the shared engine's lead thread renders the track ahead into, the
    restarts of that ring, the misses of the device that plays from it, and the device's direct
    rendering while the lead is off. Renders through its track, whose render owner flag lets one
    thread at a time in. Storage is made by the track's constructor and prepare. */
class TrackLead
{
public:
    static constexpr int ringFrames = 32768;
    static constexpr int missTraceSize = 16;

    explicit TrackLead (PluginAudioCallback& track);

    // ---- Lead thread ------------------------------------------------------------------------------
    /** Renders up to maxBlocks blocks ahead into the ring; true when one was rendered. */
    bool produce (int blockFrames, long long aheadFrames, int maxBlocks);
    /** Giving the track back to the device for a live note: its direct rendering continues at the
        end of what the lead rendered. */
    void resumeDirectAtLead();
    /** Taking the track over: where its direct rendering has got to. */
    long long directRenderPosition();

    // ---- Device thread ----------------------------------------------------------------------------
    /** Fills frames from the ring for the block at position (missing frames silent). */
    void read (juce::AudioBuffer<float>& buffer, long long position, int frames);
    /** Lead off: renders the block live and queues it for the broadcast. A track the device does
        not play (monitor off) that a live note took from the lead goes on from where the lead had
        got to, so its broadcast never re-covers positions already sent. */
    void renderDirect (juce::AudioBuffer<float>& buffer);

    // ---- Any control thread -----------------------------------------------------------------------
    /** Asks the lead to restart at position (max 0) and records why. */
    void requestReset (LeadResetCause cause, long long position);

    // ---- The ring ---------------------------------------------------------------------------------
    // The lead thread writes frames, then publishes leadBuilt (release); the device reads only
    // positions below it (acquire) and publishes leadConsumed (release) after reading. leadOn and
    // leadProducing are the lead thread's (an unload waits on leadProducing); lastLiveNoteMs is set
    // by the reader at a live note.
    std::atomic<bool> leadOn { false };
    std::atomic<uint32_t> lastLiveNoteMs { 0 };
    std::atomic<int64_t> leadBuilt { 0 };
    std::atomic<bool> leadProducing { false };
    /** End of the last block the device read from the ring: the lead never overwrites past it. */
    std::atomic<int64_t> leadConsumed { 0 };
    /** Position of the last reset the lead took: frames before it are never played from the ring. */
    std::atomic<int64_t> leadStart { 0 };
    std::atomic<float> lastLeadSample { 0.0f };
    std::vector<float> leadRing;
    juce::AudioBuffer<float> leadBlock;

    /** Restarts of the lead: any control thread requests one (each with its own generation and
        cause), the lead thread takes the request and marks the generation ready once it has
        rendered from there. */
    struct LeadResets
    {
        std::atomic<int64_t> leadResetRequest { -1 };
        std::atomic<int64_t> leadResetGen { 0 };
        std::atomic<int64_t> leadReadyGen { 0 };
        std::atomic<int64_t> pendingReadyGen { 0 };
        std::array<std::atomic<uint32_t>, 64> resetCauseRing {};
        std::atomic<uint32_t> lastResetCause { 0 };
        std::array<std::atomic<uint64_t>, 6> resetByCause {};
    };
    LeadResets resets;

    /** One traced miss: when, where, how much of the lead there was and the reset cause. */
    struct MissTraceEntry
    {
        std::atomic<int64_t> ticks { 0 }, pos { 0 }, built { 0 };
        std::atomic<int32_t> frames { 0 };
        std::atomic<uint32_t> cause { 0 };
        std::atomic<float> seam { 0.0f };
    };
    /** Misses of the lead: written where the ring is read (the device thread), reported and reset
        by sched_stats on the reader. */
    struct LeadMisses
    {
        std::atomic<uint64_t> leadMiss { 0 }, leadMissFrames { 0 }, leadMissEngage { 0 }, leadMissSteady { 0 };
        std::atomic<uint64_t> leadMissMaxFrames { 0 };
        std::atomic<int64_t> lastMissTicks { 0 }, lastMissPos { 0 }, lastMissBuilt { 0 };
        std::atomic<int32_t> lastMissFrames { 0 };
        std::atomic<uint32_t> lastMissEngage { 0 }, lastMissCause { 0 };
        std::atomic<float> lastMissSeam { 0.0f }, leadMissMaxSeam { 0.0f };
        std::array<std::atomic<uint64_t>, 6> leadMissByCause {}, leadMissFramesByCause {};
        std::array<MissTraceEntry, missTraceSize> missTrace;
        std::atomic<uint32_t> missTraceCount { 0 };
    };
    LeadMisses misses;

private:
    PluginAudioCallback& track;

    // Direct rendering ahead of the play head after a live note took the track from the lead: the
    // lead thread leaves the position to go on from (and the reset generation it belongs to); the
    // device takes it as a distance ahead, which lasts until the next reset request.
    std::atomic<int64_t> directResumeAt { -1 };
    std::atomic<int64_t> directResumeGen { 0 };
    std::atomic<int64_t> directAhead { 0 };
    std::atomic<int64_t> directAheadGen { 0 };
};
