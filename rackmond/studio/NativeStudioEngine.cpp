/*
 * Turns one chunk of device input into limited stereo output and, during a record pass, hands the
 * raw input of armed lanes to a recorder callback. The message thread prepares the engine first
 * and then sends routes through a ring. On the audio thread, process takes the newest routes,
 * renders the transport, files its frames on the recording timeline and looks up which of them are
 * recorded, then builds the lanes, mixes, limits and meters. A chunk that fails while recording
 * marks the armed lanes lost, because later chunks cannot fill the hole in their takes.
 */
#include "rackmond/studio/NativeStudioEngine.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativePanLaw.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace
{
constexpr double sampleLimit = 1000000.0;

double cleanSample (float x)
{
    // The finite test has to come first, since std::clamp would pass a NaN through. One NaN or
    // infinity from the device would otherwise spread through the mix.
    return std::isfinite (x) ? std::clamp ((double) x, -sampleLimit, sampleLimit) : 0.0;
}

/** The channel a route names, when it exists and the mask allows it; else null. */
const float* routedChannel (int32_t channel, const NativeStudioEngine::Input& input)
{
    // The sign is tested before the cast and the shift, both of which need a channel of 0 or more.
    // process limits count to 64, which keeps the shift below the mask's width.
    if (channel < 0 || (uint32_t) channel >= input.count || (input.activeMask >> channel & 1u) == 0)
        return nullptr;
    // May still be null, as a device can leave single channel entries empty.
    return input.channels[channel];
}

void routedPair (const NativeStudioEngine::Route& route, const NativeStudioEngine::Input& input, const float*& left,
                 const float*& right)
{
    left = routedChannel (route.left, input);
    // A right of -1 makes the lane mono by giving both sides the same pointer. A named right
    // channel that is unavailable stays null instead of falling back to the left, and buildLane
    // then treats the whole pair as absent.
    right = route.right == -1 ? left : routedChannel (route.right, input);
}
} // namespace

NativeStudioEngine::NativeStudioEngine() = default;

bool NativeStudioEngine::accepts (double rate, const std::vector<uint64_t>& ids, uint32_t history)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (! isNativeSourceRate (rate) || ids.empty() || ids.size() > maxLanes)
        return false;
    // The set drops repeats, so a smaller size than the list's reveals a duplicate id. Id 0 is
    // refused as well.
    const std::set<uint64_t> distinct (ids.begin(), ids.end());
    return distinct.size() == ids.size() && distinct.count (0) == 0
        && std::max<uint64_t> ((uint64_t) std::ceil (5.25 * rate), history) <= NativeRecordingTimeline::maxHistoryFrames;
}

// ---- Message thread ---------------------------------------------------------------------------------

bool NativeStudioEngine::prepare (double rate, const std::vector<uint64_t>& ids, uint32_t history,
                                  std::unique_ptr<NativeSendEffects> (*factory)())
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Cleared first and set again only at the end, so a refusal at any step leaves an engine that
    // rejects publishRoutes and process.
    prepared = false;
    mixerResult = false;
    recordingRoutes = Routes {};
    passInForce = lastPassSeen = appliedTransport = keyInForce = 0;
    historyFrames = history;
    *block = NativeTransport::Block {};
    meter.reset();

    if (! songClock.prepare (rate))
        return false;
    if (! clips.prepare (rate, ids) || ! graph.prepare (rate, ids, factory) || ! outputLimiter.prepare (rate))
        return false;
    const uint64_t capacity = std::max<uint64_t> ((uint64_t) std::ceil (5.25 * rate), history);
    if (capacity > NativeRecordingTimeline::maxHistoryFrames || ! recording.prepare (rate, history))
        return false;

    lanes = (uint32_t) ids.size();
    laneIds.fill (0);
    std::copy (ids.begin(), ids.end(), laneIds.begin());

    applied = Routes {};
    Routes drained;
    // Popping here takes the audio thread's role as the ring's consumer, so process must not run
    // during prepare. With the ring empty and the last revision 0, numbering may start again at 1.
    while (routesRing.pop (drained)) {}
    lastPublishedRoutes = 0;
    appliedRoutesRevision.store (0);
    lostLaneMask.store (0);
    lostLanes = 0;

    laneStates.assign (lanes, LaneState {});
    // A gain or pan change glides over 30 ms, for example 1440 frames at 48,000 Hz. The lower
    // bound of 1 keeps the ramp from having no length.
    inputMixRampFrames = std::max<uint32_t> (1, (uint32_t) std::lround (0.03 * rate));
    // Level change per frame for a full fade in 10 ms: 1/480 at 48,000 Hz.
    monitorFadeStep = (float) (1.0 / std::max (0.01 * rate, 1.0));
    prepared = true;
    return true;
}

bool NativeStudioEngine::publishRoutes (const Routes& routes)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Revision 0 is refused too, because the last published revision starts at 0.
    if (! prepared || routes.revision <= lastPublishedRoutes)
        return false;
    // Only configured lanes are checked; entries beyond them are never read. The finite tests are
    // needed because a NaN would pass the range comparisons.
    for (uint32_t l = 0; l < lanes; ++l)
    {
        const auto& r = routes.lanes[l];
        if (r.left < -1 || r.left > 63 || r.right < -1 || r.right > 63 || (r.left < 0 && r.right >= 0)
            || ! std::isfinite (r.gain) || r.gain < 0.0f || r.gain > 1.5f || ! std::isfinite (r.pan)
            || std::abs (r.pan) > 1.0f || r.monitor >= 3)
            return false;
    }
    // A full ring leaves lastPublishedRoutes as it was, so the caller can publish the same
    // revision again later.
    if (! routesRing.push (routes))
        return false;
    lastPublishedRoutes = routes.revision;
    return true;
}

// ---- Audio thread -----------------------------------------------------------------------------------

void NativeStudioEngine::loseArmedLanes()
{
    // Both snapshots count: a lane disarmed since the pass began is still being recorded under the
    // frozen routes.
    for (uint32_t l = 0; l < lanes; ++l)
        if (applied.lanes[l].armed || recordingRoutes.lanes[l].armed)
            lostLanes |= uint64_t (1) << l;
    lostLaneMask.store (lostLanes, std::memory_order_relaxed);
}

bool NativeStudioEngine::failChunk()
{
    loseArmedLanes();
    return false;
}

// Looks up where each device frame of the chunk falls on the recording timeline. False when frames
// of two passes still in force meet in one chunk, since routes, delay and timing key are held for
// a single pass.
bool NativeStudioEngine::placeFrames (uint32_t frames, bool& anyRecording, uint64_t& recordingPass)
{
    anyRecording = false;
    recordingPass = 0;
    for (uint32_t i = 0; i < frames; ++i)
    {
        auto& p = placements[i];
        p = Placement {};
        const auto* slot = recording.lookup (block->deviceFrame + i);
        if (slot == nullptr)
            continue;
        p = { slot->position, slot->revision, slot->recordPassGeneration, slot->positioned, slot->recording, true };
        // Frames of an earlier pass still in the delay line belong to a take that has ended.
        if (p.recording && p.pass < passInForce)
            p.placed = false;
        if (! p.placed || ! p.recording)
            continue;
        if (anyRecording && p.pass != recordingPass)
            return false;
        anyRecording = true;
        recordingPass = p.pass;
    }
    return true;
}

// Splits the recorded frames wherever the position jumps. Positions 100, 101, 102, 500, 501 give
// one run of 3 frames at 100 and one of 2 frames at 500. Frames with a negative position are left
// out.
void NativeStudioEngine::findRuns (uint32_t frames)
{
    runCount = 0;
    for (uint32_t i = 0; i < frames;)
    {
        const auto& first = placements[i];
        if (! first.placed || ! first.recording || first.position < 0)
        {
            ++i;
            continue;
        }
        uint32_t n = 1;
        while (i + n < frames)
        {
            const auto& p = placements[i + n];
            if (! p.placed || ! p.recording || p.pass != first.pass || p.position != first.position + (int64_t) n)
                break;
            ++n;
        }
        // Each run uses up at least one frame, so the array of maxChunkFrames entries cannot
        // overflow.
        runs[runCount++] = { i, n, first.position, first.pass };
        i += n;
    }
}

void NativeStudioEngine::buildLane (uint32_t l, const Input& input, uint32_t frames, uint64_t deviceGeneration,
                                    const Recorder* recorder)
{
    const Route& route = applied.lanes[l];
    // Frozen when the pass began, so rerouting or disarming during a take changes what is
    // monitored but not what is recorded.
    const Route& recordRoute = recordingRoutes.lanes[l];
    const float* liveLeft = nullptr;
    const float* liveRight = nullptr;
    routedPair (route, input, liveLeft, liveRight);
    const uint64_t bit = uint64_t (1) << l;

    if (recordRoute.armed && frames != 0 && (lostLanes & bit) == 0 && runCount > 0)
    {
        const float* recordLeft = nullptr;
        const float* recordRight = nullptr;
        routedPair (recordRoute, input, recordLeft, recordRight);
        for (uint32_t k = 0; k < runCount; ++k)
        {
            const auto& run = runs[k];
            // The recorder gets pointers into the device input itself, before cleaning, gain and
            // pan. A missing channel or recorder counts as a failed delivery, and the lane then
            // stays lost for the pass.
            const bool delivered
                = recorder != nullptr && recorder->callback != nullptr && recordLeft != nullptr && recordRight != nullptr
                  && recorder->callback (recorder->context,
                                         { laneIds[l], deviceGeneration, run.pass, block->deviceFrame + run.start,
                                           run.position, recordLeft + run.start, recordRight + run.start, run.frames });
            if (! delivered)
            {
                lostLanes |= bit;
                break;
            }
        }
    }

    // In mode 1 an armed lane plays its clips during plain playback and its input when stopped or
    // recording.
    const float target = route.monitor == 2 || (route.monitor == 1 && route.armed && (! block->playing || block->recording))
                           ? 1.0f
                           : 0.0f;
    const bool live = liveLeft != nullptr && liveRight != nullptr;
    auto& state = laneStates[l];
    const auto& clip = clips.lanes()[l];

    const auto matrix = nativePanMatrix (route.gain, route.pan);
    auto& ramp = state.mix;
    if (! ramp.initialised)
    {
        ramp.start = ramp.target = matrix;
        ramp.initialised = true;
    }
    else if (matrix != ramp.target)
    {
        // The current value must be read before the target is replaced. Starting from it keeps a
        // change in mid-ramp from jumping.
        ramp.start = ramp.at (block->deviceFrame);
        ramp.target = matrix;
        ramp.startFrame = block->deviceFrame;
        ramp.frames = inputMixRampFrames;
    }

    if (state.monitorLevel == 0.0f && target == 0.0f)
    {
        // Clips only: clip + 0 × (live - clip) is the clip.
        std::copy_n (clip.left.begin(), frames, state.left.begin());
        std::copy_n (clip.right.begin(), frames, state.right.begin());
    }
    else
    {
        float level = state.monitorLevel;
        for (uint32_t i = 0; i < frames; ++i)
        {
            // Clamping to the target makes the level land exactly on 0 or 1, which the test for
            // the clips-only path relies on.
            if (level < target)
                level = std::min (target, level + monitorFadeStep);
            else if (level > target)
                level = std::max (target, level - monitorFadeStep);
            // The ramp is read by device frame, so it keeps moving through chunks that take the
            // clips-only path.
            const auto m = ramp.at (block->deviceFrame + i);
            const double x = live ? cleanSample (liveLeft[i]) : 0.0;
            const double y = live ? cleanSample (liveRight[i]) : 0.0;
            const double cl = clip.left[i], cr = clip.right[i];
            // With level 0.25, clip 0.4 and live input 0.8 this gives 0.4 + 0.25 × 0.4 = 0.5.
            state.left[i] = (float) (cl + level * (m[0] * x + m[1] * y - cl));
            state.right[i] = (float) (cr + level * (m[2] * x + m[3] * y - cr));
        }
        state.monitorLevel = level;
    }
    // The last value is false only when the lane should be heard from its input and a channel is
    // missing.
    sources[l] = { laneIds[l], state.left.data(), state.right.data(), target == 0.0f || live };
}

bool NativeStudioEngine::process (const Input& input, uint32_t frames, uint64_t deviceGeneration, const Recorder* recorder)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    mixerResult = false;
    // The transport has not advanced here, so the block still describes the last rendered chunk
    // and tells whether a take was running.
    if (frames > maxChunkFrames || ! prepared)
    {
        if (block->recording)
            loseArmedLanes();
        return false;
    }

    Routes queued;
    bool any = false;
    // Snapshots are complete, so only the newest one matters and those queued before it are
    // skipped.
    while (routesRing.pop (queued))
    {
        applied = queued;
        any = true;
    }
    if (any)
        appliedRoutesRevision.store (applied.revision, std::memory_order_relaxed);

    if (! songClock.render (frames, *block))
        return failChunk();

    // Puts a new pass in force before its first frames are filed. If the delay is refused,
    // passInForce stays unchanged and the next chunk tries again.
    if (block->recording && block->recordPassGeneration != passInForce)
    {
        const int64_t delay = block->recordingDelayFrames >= 0 ? block->recordingDelayFrames : (int64_t) historyFrames;
        if (! recording.isValid() || delay + NativeRecordingTimeline::chunkMargin > recording.slotCount()
            || ! recording.setDelay ((uint32_t) delay))
            return failChunk();
        keyInForce = block->recordingTimingKey;
        recordingRoutes = applied;
        passInForce = block->recordPassGeneration;
    }
    // Filed before the lookup, because with a delay of 0 a frame is looked up in the same chunk
    // that filed it.
    if (! recording.append (*block, 0))
        return failChunk();

    bool anyRecording = false;
    uint64_t recordingPass = 0;
    if (! placeFrames (frames, anyRecording, recordingPass))
        return failChunk();
    if (anyRecording)
    {
        if (recordingPass != passInForce)
            return failChunk();
        if (recordingPass != lastPassSeen)
        {
            // A new pass starts with every lane in good standing.
            lostLanes = 0;
            lastPassSeen = recordingPass;
        }
    }

    if (input.count > maxInputs || (input.channels == nullptr && input.count != 0))
        return failChunk();
    if (! clips.render (*block))
        return failChunk();

    if (anyRecording)
        findRuns (frames);
    else
        runCount = 0;
    for (uint32_t l = 0; l < lanes; ++l)
        buildLane (l, input, frames, deviceGeneration, recorder);
    lostLaneMask.store (lostLanes, std::memory_order_relaxed);
    // Only the last frame is examined. The maximum keeps the value from going backwards; a take
    // that is stopping waits for it to reach the stop's revision before its lanes are collected.
    if (frames > 0 && placements[frames - 1].placed && ! placements[frames - 1].recording)
        appliedTransport = std::max (appliedTransport, placements[frames - 1].revision);

    mixerResult = graph.process (sources.data(), lanes, (int) frames, deviceGeneration, block->deviceFrame + frames);
    // The key was stored without the settled bit, so the bit is masked out here too. A changed
    // latency means the pass's fixed delay no longer matches playback, so the armed lanes are lost
    // while the chunk still sounds.
    if (keyInForce != 0 && (graph.recordingTimingWord() & ~NativeMixerGraph::timingSettledBit) != keyInForce)
        loseArmedLanes();
    if (! mixerResult)
        return failChunk();

    std::copy_n (graph.outputLeft(), frames, outLeft.begin());
    std::copy_n (graph.outputRight(), frames, outRight.begin());
    // Limits the engine's own copy in place, and the meter then measures what is really sent out.
    outputLimiter.process (outLeft.data(), outRight.data(), frames);
    meter.publish (outLeft.data(), outRight.data(), (int) frames, deviceGeneration, block->deviceFrame + frames);
    return true;
}
