#pragma once

#include "rackmond/studio/NativePcmTimeline.h"
#include "rackmond/studio/NativeSendEffects.h"
#include "rackmond/studio/NativeTransport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

/** The native Studio engine's types that the host hands blocks to. */
struct NativeStudioEngine
{
    /** One device block as the recorder sees it. */
    struct RawBlock
    {
        uint64_t laneId = 0;
        const float* const* channels = nullptr;
        int channelCount = 0;
        int frames = 0;
        uint64_t deviceFrame = 0;
    };

    /** Where the engine pushes recorded blocks: the host's studio lane table and its callback,
        which finds the block's lane and queues the block; false when no lane matches. */
    struct Recorder
    {
        void* context = nullptr;
        bool (*callback) (void* context, const RawBlock& block) = nullptr;
    };
};

/** The shared engine's hold on the native Studio engine: whether it is selected, which session
    renders, and whether the Studio owns the device output. */
class NativeStudioDriver
{
public:
    /** One configured Studio engine. */
    struct Session
    {
        /** First failure: 1 device restart/stop/error or rate/generation change, 2 frame gap,
            3 buffer layout, 4 unprepared or failed block; 0 none. Set only from 0. */
        std::atomic<int32_t> failure { 0 };
        uint32_t laneCount = 0;
        std::vector<uint64_t> laneIds;
        /** Bit 63 valid, bit 62 settled, bits 32-61 a counter, bits 0-31 frames. */
        std::atomic<uint64_t> latencyWord { 0 };
        bool limiterEnabled = false;
        uint32_t limiterLookaheadFrames = 0;
        uint32_t historyFrames = 0;
        int32_t processingLatencyFrames = 0;
        NativePcmTimeline timeline;
        /** The last transport command published to the engine (message thread). */
        NativeTransport::Command transport;
        /** The revision of the last transport command the audio thread applied. */
        std::atomic<uint64_t> appliedTransportRevision { 0 };
        /** Configured lanes (bit i = lane index i) whose take recording was lost. */
        std::atomic<uint64_t> lostLaneMask { 0 };

        /** Hands a transport command to the engine; false when it is refused. */
        bool publishTransport (const NativeTransport::Command& command);

        /** Latches a failure code when none is set yet; true when this one was stored. */
        bool latchFailure (int32_t code);
    };

    // ---- Audio thread ---------------------------------------------------------------------------
    /** 0: no engine and the output not owned (the host renders); 1: the engine rendered the block;
        2: the output is owned but silent (outputs zeroed). */
    int32_t process (const float* const* inputs, int numInputs, uint64_t routedInputMask, float* const* outputs,
                     int numOutputs, int frames, double rate, uint64_t deviceGeneration, uint64_t deviceFrame,
                     NativeStudioEngine::Recorder* recorder);

    // ---- Shared with the message and reader threads ---------------------------------------------
    /** While set the shared engine ignores master_input, master and master_gain. */
    std::atomic<bool> selected { false };
    /** The session that renders; null when none. */
    std::atomic<Session*> attached { nullptr };
    /** Raised around an access to the attached session from outside the audio thread. */
    std::atomic<int32_t> inCallback { 0 };
    /** While set the Studio owns the device output. */
    std::atomic<bool> outputOwned { false };
    std::unique_ptr<Session> owned;
};

/** Applies one Studio request ("configure", "activate", "stop", "release", "status", ...); an
    error text, empty on success; any other action gives "unknown native Studio action". */
std::string applyNativeStudioCommand (NativeStudioDriver& driver, const std::string& request, double rate,
                                      uint64_t deviceGeneration, class NativeStudioRecordingSession* session,
                                      const std::function<std::unique_ptr<NativeSendEffects>()>& sendEffects);

/** Appends the engine's part of the studio_engine reply: members of the reply object, each
    preceded by a comma (none while no engine is built in). */
void writeNativeStudioStatus (std::ostream& out, const NativeStudioDriver& driver, uint64_t deviceGeneration,
                              uint64_t deviceFrame, uint64_t meterWindowFrames, bool pluginMeters);
