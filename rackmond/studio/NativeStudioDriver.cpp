/*
 * Passes a prepared engine session from the message thread to the audio thread and renders device
 * blocks through it. The normal order is configure, activate, process for each block, stop, then
 * release. A session is attached at most once, so rendering again after a stop needs a new
 * configure. The first failure latched into a session silences its later blocks. The threads meet
 * in the atomics: the attached pointer says who renders, and the callback count tells the message
 * thread when a block may still be using it.
 */
#include "rackmond/studio/NativeStudioDriver.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativeStudioDriverSession.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace
{
// A block beyond either bound is not written to at all; with a session attached it also latches
// bufferLayout.
constexpr int maxOutputs = 64;
constexpr int maxDeviceFrames = 32768;

// Null channels are skipped. Callers must have ruled out negative frames, which the cast would
// turn into a huge size.
void zeroOutputs (float* const* outputs, int outputCount, int frames)
{
    for (int ch = 0; ch < outputCount; ++ch)
        if (outputs[ch] != nullptr)
            std::memset (outputs[ch], 0, sizeof (float) * (size_t) frames);
}
} // namespace

// Defined here, where Session is a complete type, because the owned pointer has to be able to
// delete it.
NativeStudioDriver::NativeStudioDriver() = default;
NativeStudioDriver::~NativeStudioDriver() = default;

// Swaps only from 0, so the first cause is kept: after a frame gap (2), a device change (1)
// returns false and the code stays 2.
bool NativeStudioDriver::Session::latchFailure (NativeStudioFailure code)
{
    int32_t expected = 0;
    return failure.compare_exchange_strong (expected, (int32_t) code);
}

// ---- Message thread ---------------------------------------------------------------------------------

bool NativeStudioDriver::configure (double sampleRate, uint64_t deviceGeneration, const std::vector<uint64_t>& laneIds,
                                    uint32_t historyFrames, SendEffectsFactory sendEffectsFactory)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // A request the engine would not accept is refused here, before a used session is let go.
    if (attached.load() != nullptr || inCallback.load() != 0
        || ! NativeStudioEngine::accepts (sampleRate, laneIds, historyFrames))
        return false;
    // A used session can never render again; letting it go first keeps a large configure from
    // needing the memory of two engines.
    if (owned != nullptr && owned->used)
        owned.reset();
    // Until the move at the end, the new session belongs to a local pointer, so a failed prepare
    // or allocation frees it and owned does not see it half built.
    try
    {
        auto session = std::make_unique<Session>();
        if (! session->engine.prepare (sampleRate, laneIds, historyFrames, sendEffectsFactory))
            return false;
        session->sampleRate = sampleRate;
        session->deviceGeneration = deviceGeneration;
        session->laneCount = (uint32_t) laneIds.size();
        session->laneIds = laneIds;
        owned = std::move (session);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // Selects the Studio engine, but the device output is not taken until activate.
    selected.store (true);
    return true;
}

bool NativeStudioDriver::activate()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (owned == nullptr || attached.load() != nullptr || inCallback.load() != 0 || owned->used)
        return false;
    // Written before the session is published, and not reset: this is what limits a session to one
    // activation.
    owned->used = true;
    selected.store (true);
    outputOwned.store (true);
    // Comes last. A block that runs between these stores finds the output owned but no session and
    // plays silence, not the host's mix.
    attached.exchange (owned.get());
    return true;
}

void NativeStudioDriver::stop()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Does not wait. A block that already loaded the pointer runs on and finds out at its end;
    // until then configure and release refuse.
    attached.exchange (nullptr);
}

bool NativeStudioDriver::release()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (attached.load() != nullptr || inCallback.load() != 0)
        return false;
    outputOwned.store (false);
    selected.store (false);
    return true;
}

// ---- Audio thread -----------------------------------------------------------------------------------

int32_t NativeStudioDriver::process (const float* const* inputs, int inputCount, uint64_t activeInputMask,
                                     float* const* outputs, int outputCount, int frames, double sampleRate,
                                     uint64_t deviceGeneration, uint64_t deviceFrame,
                                     const NativeStudioRecorderHook* recorder)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // Must precede the load of the pointer, or the message thread could read 0 while this block is
    // about to use the session.
    inCallback.fetch_add (1);
    const bool usable = outputs != nullptr && outputCount >= 1 && outputCount <= maxOutputs && frames >= 0
                     && frames <= maxDeviceFrames;
    Session* session = attached.load();
    if (session == nullptr)
    {
        // Read once, so the zeroing and the returned code agree even if ownership changes
        // meanwhile.
        const bool owns = outputOwned.load();
        if (owns && usable && frames != 0)
            zeroOutputs (outputs, outputCount, frames);
        inCallback.fetch_sub (1);
        return owns ? 2 : 0;
    }

    // Null inputs are fine with a count of 0, and output 1 may be null, but output 0 is required.
    // Zeroing up front also silences the channels that the engine does not fill.
    if (! usable || inputCount < 0 || inputCount > (int) NativeStudioEngine::maxInputs || outputs[0] == nullptr
        || (inputs == nullptr && inputCount != 0))
        session->latchFailure (NativeStudioFailure::bufferLayout);
    else if (frames != 0)
        zeroOutputs (outputs, outputCount, frames);
    // The same double on both sides: the rate the device published when it started.
    if (sampleRate != session->sampleRate || deviceGeneration != session->deviceGeneration)
        session->latchFailure (NativeStudioFailure::deviceChanged);
    const uint64_t count = (uint64_t) std::max (0, frames);
    // Testing against the maximum minus count avoids a sum that wraps. Otherwise blocks must join:
    // one at frame 1000 with 256 frames expects the next at 1256. A session's first block may
    // start anywhere.
    if (deviceFrame > std::numeric_limits<uint64_t>::max() - count
        || (session->firstCallbackDone && deviceFrame != session->expectedDeviceFrame))
        session->latchFailure (NativeStudioFailure::frameDiscontinuity);

    if (session->failure.load() == 0)
    {
        auto& engine = session->engine;
        // Lines the transport up with the device's frame counter before the first chunk. If the
        // transport is unusable, the latched failure keeps the loop below from running.
        if (! session->firstCallbackDone)
        {
            auto& transport = engine.transport();
            if (! transport.isPrepared() || transport.hasRendered())
                session->latchFailure (NativeStudioFailure::engineFailed);
            else
                transport.setDeviceFrame (deviceFrame);
            session->firstCallbackDone = true;
        }
        std::array<const float*, NativeStudioEngine::maxInputs> chunkInputs {};
        // Splits the block to fit the engine: if the limit were 256, 600 frames would run as 256,
        // 256 and 88. The failure is read again for each chunk because the host may latch one
        // meanwhile.
        for (int offset = 0; offset < frames && session->failure.load() == 0; offset += (int) NativeStudioEngine::maxChunkFrames)
        {
            const int chunk = std::min ((int) NativeStudioEngine::maxChunkFrames, frames - offset);
            // Moves each channel on to the chunk's start; an absent channel stays null instead of
            // becoming a bogus offset.
            for (int c = 0; c < inputCount; ++c)
                chunkInputs[(size_t) c] = inputs[c] != nullptr ? inputs[c] + offset : nullptr;
            const NativeStudioEngine::Input input { chunkInputs.data(), (uint32_t) inputCount, activeInputMask };
            if (! engine.process (input, (uint32_t) chunk, deviceGeneration, recorder))
            {
                session->latchFailure (NativeStudioFailure::engineFailed);
                break;
            }
            session->appliedTransportRevision.store (engine.appliedTransportRevision());
            // A chunk without mixer output counts as rendered silence, not as a failure.
            const bool mixed = engine.mixerRendered();
            if (mixed)
                std::copy_n (engine.outputLeft(), chunk, outputs[0] + offset);
            else
                std::fill_n (outputs[0] + offset, chunk, 0.0f);
            if (outputCount > 1 && outputs[1] != nullptr)
            {
                if (mixed)
                    std::copy_n (engine.outputRight(), chunk, outputs[1] + offset);
                else
                    std::fill_n (outputs[1] + offset, chunk, 0.0f);
            }
        }
        session->expectedDeviceFrame = deviceFrame + count;
    }

    // A stop during the block detached the session: the block then does not count.
    const bool rendered = session->failure.load() == 0 && attached.load() == session;
    // Wipes chunks already copied, so a block that failed or was stopped halfway is silent as a
    // whole.
    if (! rendered && usable && frames != 0)
        zeroOutputs (outputs, outputCount, frames);
    // Follows the last use of the session; once the count is back to 0 the message thread may free
    // it.
    inCallback.fetch_sub (1);
    return rendered ? 1 : 2;
}
