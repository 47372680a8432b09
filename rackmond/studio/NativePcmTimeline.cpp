/*
 * Mixes scheduled audio clips into per-lane stereo buffers, with plans built on the message thread
 * and played on the audio thread. `publish` checks every clip, works out its matrix and lane
 * index, sorts the entries by start and queues the slot; `render` drains the queue, retargets the
 * gain ramps and lets `mixEntry` add each overlapping clip. The ramps outlive single plans: both
 * threads reach them through shared pointers, but only `render` changes their contents. `prepare`
 * has to succeed before either works, and it must not run alongside a render, because it empties
 * the slots and replaces the lanes.
 */
#include "rackmond/studio/NativePcmTimeline.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativePanLaw.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

namespace
{
// Bound on a lane sample, applied after each clip is added. It lies far above full scale (1.0), so
// ordinary mixes pass unchanged.
constexpr double sampleLimit = 1000000.0;
} // namespace

// The matrix reads { left from left, left from right, right from left, right from right }, the
// order in which `mixEntry` applies it. Mode 1 leaves the second and fourth entries at 0, so only
// the source's left channel is heard.
NativeSourceRamp::Matrix NativePcmTimeline::gainMatrix (float gainValue, float panValue, uint8_t panMode)
{
    const double g = gainValue, p = panValue;
    if (panMode != 1)
        return nativePanMatrix (g, p);
    // The ends are returned outright because the cosine of a rounded pi/2 is not exactly 0 and
    // would leave a trace in the far channel.
    if (p <= -1.0)
        return { g, 0.0, 0.0, 0.0 };
    if (p >= 1.0)
        return { 0.0, 0.0, g, 0.0 };
    // Maps -1..1 to 0..pi/2, so the squares of both gains add up to g squared. At p = 0, w is pi/4
    // and each side gets about 0.707 g.
    const double w = (p + 1.0) * std::numbers::pi / 4.0;
    return { g * std::cos (w), 0.0, g * std::sin (w), 0.0 };
}

bool NativePcmTimeline::prepare (double rate, const std::vector<uint64_t>& laneIds)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Cleared first, so a refused configuration leaves the timeline unprepared: `publish` then
    // refuses and `render` only silences the lanes.
    prepared = false;
    if (! isNativeSourceRate (rate) || laneIds.empty() || laneIds.size() > maxLanes)
        return false;
    const std::set<uint64_t> distinct (laneIds.begin(), laneIds.end());
    if (distinct.size() != laneIds.size() || distinct.count (0) != 0)
        return false;

    clipRamps.clear();
    // 30 ms in frames, for example 1440 at 48 kHz.
    rampFrames = std::max<uint32_t> (1, (uint32_t) std::round (0.03 * rate));
    // Queued pointers must go before the plans do: `render` follows `current->plan` without a null
    // check.
    Slot* queued = nullptr;
    while (queue.pop (queued)) {}
    for (auto& slot : slots)
    {
        slot.plan.reset();
        slot.inUse.store (false);
    }
    current = nullptr;
    revisionInUse.store (0);
    // Revisions may start again from 1 after a prepare; 0 is never accepted, since a revision must
    // be above this value.
    lastPublished = 0;

    sampleRate = rate;
    laneBuffers.assign (laneIds.size(), Lane {});
    for (size_t i = 0; i < laneIds.size(); ++i)
        laneBuffers[i].laneId = laneIds[i];
    prepared = true;
    return true;
}

bool NativePcmTimeline::validClip (const Clip& c) const
{
    const bool laneKnown = std::any_of (laneBuffers.begin(), laneBuffers.end(),
                                        [&] (const Lane& lane) { return lane.laneId == c.laneId; });
    // A negative start turns into a huge unsigned number (-1 becomes 2^64 - 1), so the one
    // comparison with `maxPosition` refuses it too.
    const uint64_t start = (uint64_t) c.start;
    // Offsets and lengths come from the page: each sum is checked as a difference so none can wrap.
    return c.clipId != 0 && laneKnown && start <= (uint64_t) maxPosition && c.length >= 1
           && c.length <= (uint64_t) maxPosition - start && c.asset != nullptr && c.asset->sampleRate == sampleRate
           && c.sourceOffset <= c.asset->frames() && c.length <= c.asset->frames() - c.sourceOffset
           && std::isfinite (c.gain) && c.gain >= 0.0f && c.gain <= 4.0f && std::isfinite (c.pan)
           && c.pan >= -1.0f && c.pan <= 1.0f && c.panMode <= 1;
}

bool NativePcmTimeline::publish (uint64_t revision, const std::vector<Clip>& clips)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (! prepared || revision <= lastPublished || clips.size() > maxClips)
        return false;
    // Clip ids must be unique within a plan because ramps are kyed by id: two entries sharing a
    // ramp would retarget each other in every chunk.
    std::set<uint64_t> ids;
    for (const auto& clip : clips)
        if (! validClip (clip) || ! ids.insert (clip.clipId).second)
            return false;
    // Flags are cleared only by `render` or `prepare`, so repeated publishing without a render
    // runs out of room and returns false.
    const auto free = std::find_if (slots.begin(), slots.end(),
                                    [] (const Slot& s) { return ! s.inUse.load (std::memory_order_acquire); });
    if (free == slots.end())
        return false;

    auto plan = std::make_unique<Plan>();
    plan->revision = revision;
    plan->entries.reserve (clips.size());
    std::map<uint64_t, std::shared_ptr<NativeSourceRamp>> ramps;
    for (const auto& clip : clips)
    {
        Entry entry;
        entry.clip = clip;
        // A clip that was in the last published plan keeps its ramp, so a new gain glides from the
        // level now heard. A clip that was left out of that plan starts afresh, directly at its
        // own gain.
        const auto known = clipRamps.find (clip.clipId);
        entry.ramp = known != clipRamps.end() ? known->second : std::make_shared<NativeSourceRamp>();
        entry.matrix = gainMatrix (clip.gain, clip.pan, clip.panMode);
        // The search cannot miss, as `validClip` has already found the lane.
        entry.laneIndex = (uint32_t) (std::find_if (laneBuffers.begin(), laneBuffers.end(),
                                                    [&] (const Lane& lane) { return lane.laneId == clip.laneId; })
                                      - laneBuffers.begin());
        ramps[clip.clipId] = entry.ramp;
        plan->entries.push_back (std::move (entry));
    }
    // `render` stops at the first entry that starts after a segment, so this order is needed for
    // later clips not to be skipped wrongly.
    std::stable_sort (plan->entries.begin(), plan->entries.end(),
                      [] (const Entry& a, const Entry& b) { return a.clip.start < b.clip.start; });

    free->plan = std::move (plan);
    free->inUse.store (true, std::memory_order_relaxed);
    if (! queue.push (&*free))
    {
        free->inUse.store (false, std::memory_order_relaxed);
        return false;
    }
    // Kept until the push has succeeded, so after a full queue the same revision can be published
    // again with the old ramps still known.
    clipRamps = std::move (ramps);
    lastPublished = revision;
    return true;
}

// Segments must be in output order without overlap, though gaps are allowed. Limits are tested as
// differences to avoid wrapping: in a 512-frame block a segment at offset 500 may have 12 frames
// but not 13. Positions may be negative, before the first timeline frame.
bool NativePcmTimeline::validBlock (const NativeTransport::Block& block) const
{
    if (block.sampleRate != sampleRate || block.frames > maxFrames || block.segmentCount > block.frames)
        return false;
    uint32_t end = 0;
    for (uint32_t i = 0; i < block.segmentCount; ++i)
    {
        const auto& s = block.segments[i];
        if (s.frames == 0 || s.outputOffset < end || s.outputOffset > block.frames
            || s.frames > block.frames - s.outputOffset || s.position < -maxPosition
            || s.position > maxPosition - (int64_t) s.frames)
            return false;
        end = s.outputOffset + s.frames;
    }
    return true;
}

bool NativePcmTimeline::render (const NativeTransport::Block& block)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // The block has not been checked yet, so its frame count is capped to what the lane arrays
    // hold.
    const uint32_t cleared = std::min (block.frames, maxFrames);
    for (auto& lane : laneBuffers)
    {
        std::fill_n (lane.left.begin(), cleared, 0.0f);
        std::fill_n (lane.right.begin(), cleared, 0.0f);
    }
    if (! prepared || ! validBlock (block))
        return false;

    // Only the newest plan survives. With A in use and B and C queued, A and B are released in
    // turn and C becomes current.
    Slot* queued = nullptr;
    while (queue.pop (queued))
    {
        if (current != nullptr)
            current->inUse.store (false, std::memory_order_release);
        current = queued;
    }
    if (current == nullptr)
        return true;
    auto& entries = current->plan->entries;
    revisionInUse.store (current->plan->revision, std::memory_order_relaxed);

    // Ramps are retargeted even while the transport is stopped or the clip is muted, so a change
    // made then does not wait for playback to begin its glide.
    for (auto& entry : entries)
    {
        auto& ramp = *entry.ramp;
        if (! ramp.initialised)
        {
            // A ramp's first use has no earlier level to glide from, so it starts at its target.
            ramp.start = ramp.target = entry.matrix;
            ramp.initialised = true;
        }
        else if (ramp.target != entry.matrix)
        {
            // Read before the target and start frame are replaced: a change in the middle of a
            // glide continues from the value reached so far.
            ramp.start = ramp.at (block.deviceFrame);
            ramp.target = entry.matrix;
            ramp.startFrame = block.deviceFrame;
            ramp.frames = rampFrames;
        }
    }
    if (! block.playing)
        return true;

    for (uint32_t i = 0; i < block.segmentCount; ++i)
    {
        const auto& segment = block.segments[i];
        const int64_t segmentEnd = segment.position + (int64_t) segment.frames;
        for (auto& entry : entries)
        {
            // Entries are sorted by start, so all that follow start too late as well. Clips that
            // have already ended are still visited and return early from `mixEntry`.
            if (entry.clip.start >= segmentEnd)
                break;
            if (! entry.clip.muted)
                mixEntry (entry, block, segment.outputOffset, segment.position, segment.frames);
        }
    }
    return true;
}

void NativePcmTimeline::mixEntry (Entry& entry, const NativeTransport::Block& block, uint32_t outputOffset,
                                  int64_t position, uint32_t frames)
{
    const Clip& clip = entry.clip;
    // Ends are exclusive. A segment at position 1000 with 512 frames and a clip at 1200 with
    // length 100 give 1200..1300, which lands on output frames 200..299 when `outputOffset` is 0.
    const int64_t clipEnd = clip.start + (int64_t) clip.length;
    const int64_t from = std::max (position, clip.start);
    const int64_t to = std::min (position + (int64_t) frames, clipEnd);
    if (from >= to)
        return;

    const auto& ramp = *entry.ramp;
    auto& lane = laneBuffers[entry.laneIndex];
    const float* sourceLeft = clip.asset->left.data();
    const float* sourceRight = clip.asset->right.data();
    // Device frames only increase through the loop, so a glide that is over at the first mixed
    // frame is over for the rest, and the fixed target matrix serves the whole run.
    const uint64_t firstDeviceFrame = block.deviceFrame + outputOffset + (uint64_t) (from - position);
    const bool gliding = ramp.frames != 0 && firstDeviceFrame < ramp.startFrame + ramp.frames;
    NativeSourceRamp::Matrix m = ramp.target;
    for (int64_t frame = from; frame < to; ++frame)
    {
        const size_t out = outputOffset + (size_t) (frame - position);
        // Reversed playback walks the same source range from its end. With start 1000, length 100
        // and source offset 50, frame 1000 reads source frame 149 and frame 1099 reads 50.
        const uint64_t source = clip.reversed ? clip.sourceOffset + (uint64_t) (clipEnd - 1 - frame)
                                              : clip.sourceOffset + (uint64_t) (frame - clip.start);
        if (gliding)
            m = ramp.at (block.deviceFrame + out);
        const double l = sourceLeft[source], r = sourceRight[source];
        lane.left[out] = (float) std::clamp (lane.left[out] + m[0] * l + m[1] * r, -sampleLimit, sampleLimit);
        lane.right[out] = (float) std::clamp (lane.right[out] + m[2] * l + m[3] * r, -sampleLimit, sampleLimit);
    }
}
