#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class NativeSendEffects;
struct NativeStudioRecorderHook;

/** Why a session's engine stopped rendering, as the status reply reports it. */
enum class NativeStudioFailure : int32_t
{
    none = 0,
    /** Device restart, stop or error, or a rate or device-generation change. */
    deviceChanged = 1,
    /** A device-frame gap. */
    frameDiscontinuity = 2,
    /** Unusable buffers. */
    bufferLayout = 3,
    /** The engine cannot run (unprepared transport or a failed block). */
    engineFailed = 4,
    /** Reported by the host, never latched: the output is owned but no session is attached. */
    detached = 5,
};

/** The shared engine's hold on the native Studio engine, a member of its device callback: at most
    one prepared engine allocation, handed to the audio thread by activate and taken back by stop.
    Its process runs first in every device block; while a Studio engine owns the device output the
    host skips its own mixing.

    Hand-over: the attached session pointer is exchanged atomically (sequentially consistent) and
    the audio thread raises the callbacks-in-progress count before it loads the pointer and lowers
    it after its last use, so the message thread, which clears the pointer first, knows no block
    still holds a session once the count reads 0. Configure and release refuse rather than wait. */
class NativeStudioDriver
{
public:
    using SendEffectsFactory = std::unique_ptr<NativeSendEffects> (*)();

    /** One configured engine allocation, made and freed on the message thread only
        (NativeStudioDriverSession.h). */
    struct Session;

    NativeStudioDriver();
    ~NativeStudioDriver();

    // ---- Message thread -------------------------------------------------------------------------
    /** Builds and prepares a fresh session that replaces the owned one, and sets selected; false
        while an engine is attached or a callback runs, or when the engine cannot be prepared for
        the rate and lanes (then the owned session stays, unless it was used: a used session is
        freed before the new one is built, so the two never need memory at once). */
    bool configure (double sampleRate, uint64_t deviceGeneration, const std::vector<uint64_t>& laneIds,
                    uint32_t historyFrames, SendEffectsFactory sendEffectsFactory);
    /** Attaches the owned, unused session and takes the device output; false without one, while
        one is attached or a callback runs. */
    bool activate();
    /** Detaches the engine; output ownership and the owned session stay. */
    void stop();
    /** Hands the output back to the host (the owned session is kept); false while an engine is
        attached or a callback runs. */
    bool release();

    // ---- Audio thread ---------------------------------------------------------------------------
    /** 0: no engine owns the output (the host renders); 1: the engine rendered the block into
        outputs 0 and 1; 2: the output is owned but the block is silent (outputs zeroed). Latches
        failures into the attached session. */
    int32_t process (const float* const* inputs, int inputCount, uint64_t activeInputMask, float* const* outputs,
                     int outputCount, int frames, double sampleRate, uint64_t deviceGeneration, uint64_t deviceFrame,
                     const NativeStudioRecorderHook* recorder);

    // ---- Shared with the message and reader threads ---------------------------------------------
    /** While set the shared engine ignores master_input, master and master_gain. */
    std::atomic<bool> selected { false };
    /** The session that renders; null when none. */
    std::atomic<Session*> attached { nullptr };
    /** Raised around every access to the attached session (by process, and by the host while it
        latches a failure). */
    std::atomic<int32_t> inCallback { 0 };
    /** While set the Studio owns the device output. */
    std::atomic<bool> outputOwned { false };
    /** The configured allocation, attached or not. */
    std::unique_ptr<Session> owned;
};
