/*
 * Turns one chunk of lane inputs into a stereo output in a fixed order: capture every lane's
 * sidechain history, run the lane racks and faders, align and sum them, run the two send buses,
 * then the master. The message-thread calls validate mixes and settings and queue them on rings;
 * process empties those rings before it renders, so new values take effect at chunk starts. Only
 * the lane stage may leave the audio thread, and it writes to per-node buffers that the audio
 * thread sums afterwards. Each stage measures the rack latencies it has just seen and sets its
 * delays from them, and the last step condenses latency changes into one timing word. A successful
 * prepare must come first, since without it both the publish calls and process refuse.
 */
#include "rackmond/studio/NativeMixerGraph.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativePanLaw.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

namespace
{
constexpr double sampleLimit = 1000000.0;

bool within (float value, float low, float high)
{
    // Both bounds are inside the range; NaN and infinities fail, so no accepted setting can poison
    // the fader maths.
    return std::isfinite (value) && value >= low && value <= high;
}

// One NaN or infinity from a rack would otherwise spread through the bus sums to every lane
// sharing them.
double finiteOrZero (float x)
{
    return std::isfinite (x) ? (double) x : 0.0;
}

// The sum is formed in double because two large finite floats can overflow a float before the
// clamp sees them. Clamping before the cast keeps the result finite.
float mixed (double a, double x, double b, double y)
{
    return (float) std::clamp (a * x + b * y, -sampleLimit, sampleLimit);
}

// Covers the ranges only: the enabled flag needs no check, and publishSends tests the revision
// itself.
bool validSends (const NativeSendSettings& s)
{
    return within (s.reverbSize, 0.0f, 1.0f) && within (s.reverbDecay, 0.0f, 1.0f)
        && within (s.reverbDamping, 0.0f, 1.0f) && within (s.reverbWidth, 0.0f, 1.0f)
        && within (s.delayTime, 0.05f, 1.0f) && within (s.delayFeedback, 0.0f, 0.85f)
        && within (s.delayTone, 500.0f, 12000.0f);
}

// Narrowing to float here lets retarget compare matrices exactly: the same gain and pan give the
// same four floats.
NativeMixerGraph::Ramp::Matrix faderMatrix (float gain, float pan)
{
    const auto m = nativePanMatrix (gain, pan);
    return { (float) m[0], (float) m[1], (float) m[2], (float) m[3] };
}
} // namespace

// ---- Ramp -------------------------------------------------------------------------------------------

void NativeMixerGraph::Ramp::tick (float& left, float& right)
{
    // Each step covers the remaining distance divided by the remaining frames, which makes the
    // glide linear. From 0 to 1 over 4 frames the values are 0.25, 0.5, 0.75 and then the target,
    // so the first frame has already moved.
    if (framesRemaining > 1)
    {
        const float n = (float) framesRemaining;
        for (size_t k = 0; k < 4; ++k)
            matrix[k] += (targetMatrix[k] - matrix[k]) / n;
        sendA += (targetSendA - sendA) / n;
        sendB += (targetSendB - sendB) / n;
        --framesRemaining;
    }
    else if (framesRemaining == 1)
    {
        // The last step lands on the target itself: m + (t - m) need not round to t.
        matrix = targetMatrix;
        sendA = targetSendA;
        sendB = targetSendB;
        framesRemaining = 0;
    }
    // Both inputs are read before either output is written, because the right output also needs
    // the original left sample.
    const double l = finiteOrZero (left), r = finiteOrZero (right);
    left = mixed (matrix[0], l, matrix[1], r);
    right = mixed (matrix[2], l, matrix[3], r);
}

bool NativeMixerGraph::Ramp::process (const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                      uint32_t frames, float* levelA, float* levelB)
{
    // Taken before the loop, since the ramp may end inside this block and the caller must still be
    // told to read the per-frame levels.
    const bool moving = framesRemaining > 0;
    uint32_t i = 0;
    for (; i < frames && framesRemaining > 0; ++i)
    {
        float l = inLeft[i], r = inRight[i];
        tick (l, r);
        outLeft[i] = l;
        outRight[i] = r;
        levelA[i] = sendA;
        levelB[i] = sendB;
    }
    // The ramp is finished or the block is used up here, so the matrix is constant for the
    // remaining frames and can be held in locals.
    const double m0 = matrix[0], m1 = matrix[1], m2 = matrix[2], m3 = matrix[3];
    for (uint32_t j = i; j < frames; ++j)
    {
        const double l = finiteOrZero (inLeft[j]), r = finiteOrZero (inRight[j]);
        outLeft[j] = mixed (m0, l, m1, r);
        outRight[j] = mixed (m2, l, m3, r);
    }
    // Completes the level arrays when the ramp ends early. With 100 ramp frames left in a
    // 480-frame block, entries 0..99 hold the glide and 100..479 the final level. A block that
    // starts without a ramp leaves the arrays stale, so callers must then use sendA and sendB.
    if (moving)
    {
        std::fill (levelA + i, levelA + frames, sendA);
        std::fill (levelB + i, levelB + frames, sendB);
    }
    return moving;
}

void NativeMixerGraph::Ramp::retarget (const Matrix& newMatrix, float newSendA, float newSendB, uint32_t frames)
{
    // Compared with the targets, not the current values: repeating a mix in mid-glide lets the
    // glide run on instead of starting it again. A different target starts from wherever the
    // values are now and takes the full length.
    if (newMatrix == targetMatrix && newSendA == targetSendA && newSendB == targetSendB)
        return;
    targetMatrix = newMatrix;
    targetSendA = newSendA;
    targetSendB = newSendB;
    // At least one frame, because tick moves nothing at a count of 0 and the new target would not
    // be reached.
    framesRemaining = std::max<uint32_t> (1, frames);
}

// ---- Message thread ---------------------------------------------------------------------------------

std::unique_ptr<NativeMixerGraph::Node> NativeMixerGraph::makeNode (double rate, uint64_t laneId, bool withHistory) const
{
    auto node = std::make_unique<Node>();
    node->laneId = laneId;
    node->rack.prepare (rate);
    node->delay.prepare (rate);
    if (withHistory)
        node->history.prepare (rate);
    // Every node gets taps, the buses and master included, as their racks can also be keyed from a
    // lane; only lanes have a history to be read.
    for (auto& tap : node->taps)
        tap.prepare (rate);
    node->meter.reset();
    return node;
}

bool NativeMixerGraph::prepare (double rate, const std::vector<uint64_t>& laneIds,
                                std::unique_ptr<NativeSendEffects> (*factory)())
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Cleared first, so each early return below leaves the graph unprepared, even if it was
    // running before.
    prepared = false;
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0 || laneIds.empty() || laneIds.size() > maxLanes)
        return false;
    // Lane id 0 is reserved: the bus and master nodes carry it, and the sidechain lookup takes it
    // as no key.
    const std::set<uint64_t> distinct (laneIds.begin(), laneIds.end());
    if (distinct.size() != laneIds.size() || distinct.count (0) != 0)
        return false;

    sendEffects.reset();
    if (factory != nullptr)
    {
        sendEffects = factory();
        if (sendEffects == nullptr || ! sendEffects->prepare (rate))
        {
            sendEffects.reset();
            return false;
        }
    }
    // Popping is normally the audio thread's side of the ring; it is allowed here only because no
    // chunk is being processed. Stale settings must go, and with the last revision back at 0 the
    // caller may number from 1 again.
    NativeSendSettings drained;
    while (sendsRing.pop (drained)) {}
    lastPublishedSends = 0;
    sendsEnabled = false;

    // The old nodes go first, so that a graph is never held twice.
    tracks.clear();
    sendANode.reset();
    sendBNode.reset();
    masterNode.reset();
    for (const uint64_t id : laneIds)
        tracks.push_back (makeNode (rate, id, true));
    sendANode = makeNode (rate, 0, false);
    sendBNode = makeNode (rate, 0, false);
    masterNode = makeNode (rate, 0, false);
    // A pool that already has workers keeps its count over a new prepare.
    if (lanePool.workerCount() == 0)
        lanePool.start (NativeStudioRenderPool::defaultWorkers());
    sidechainMaxDelay = (uint32_t) std::ceil (3.2 * rate);

    // Faders glide for 30 ms, which is 1440 frames at 48,000 Hz.
    rampFrames = std::max<uint32_t> (1, (uint32_t) (0.03 * rate));
    Mix drainedMix;
    while (mixRing.pop (drainedMix)) {}
    appliedMix.store (0);
    lastPublishedMix = 0;
    latencyFrames.store (0);
    // A word of 0 has neither flag set, so readers see no usable timing until the first chunk has
    // been mixed.
    timingWord.store (0);
    changeCounter = 0;
    timingValid = true;
    settleCountdown = 0;
    // 50 ms, rounded up: 2400 frames at 48,000 Hz, added to the latency-based hold in
    // updateTiming.
    settleMargin = (uint32_t) std::ceil (0.05 * rate);
    // With no measurement yet, the first chunk renders its lanes on the audio thread.
    laneNanoseconds = 0;
    prepared = true;
    return true;
}

bool NativeMixerGraph::publishMix (const Mix& mix)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Revisions must rise strictly from 0, so a mix with revision 0 is refused.
    if (! prepared || mix.revision <= lastPublishedMix)
        return false;
    // Only strips that have a track are checked; receiveMix does not read the others, so their
    // contents do not matter.
    for (size_t i = 0; i < tracks.size(); ++i)
    {
        const auto& s = mix.strips[i];
        if (! within (s.gain, 0.0f, 1.5f) || ! within (s.pan, -1.0f, 1.0f) || ! within (s.sendA, 0.0f, 1.0f)
            || ! within (s.sendB, 0.0f, 1.0f))
            return false;
    }
    for (const uint32_t bus : { sendAStrip, sendBStrip, masterStrip })
    {
        const auto& s = mix.strips[bus];
        if (! within (s.gain, 0.0f, 1.5f) || ! within (s.pan, -1.0f, 1.0f) || s.sendA != 0.0f || s.sendB != 0.0f
            || s.solo)
            return false;
    }
    if (! mixRing.push (mix))
        return false;
    // Recorded only after the push succeeded, so a mix refused by a full ring can be sent again
    // under the same revision.
    lastPublishedMix = mix.revision;
    return true;
}

bool NativeMixerGraph::publishSends (const NativeSendSettings& settings)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // The push stands last in the chain, so settings that fail an earlier test do not enter the
    // ring.
    if (! prepared || sendEffects == nullptr || ! validSends (settings) || settings.revision == 0
        || settings.revision <= lastPublishedSends || ! sendsRing.push (settings))
        return false;
    lastPublishedSends = settings.revision;
    return true;
}

bool NativeMixerGraph::setTrackChain (uint64_t laneId, const NativeChainSettings& settings)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    auto* node = prepared ? findTrack (laneId) : nullptr;
    return node != nullptr && settings.count <= NativeDeviceChain::slotCount && node->rack.publish (settings);
}

NativeMixerGraph::Node* NativeMixerGraph::findTrack (uint64_t laneId)
{
    for (auto& node : tracks)
        if (node->laneId == laneId)
            return node.get();
    return nullptr;
}

// ---- Audio thread -----------------------------------------------------------------------------------

void NativeMixerGraph::receiveMix()
{
    NATIVE_ASSERT_AUDIO_THREAD();
    Mix mix;
    bool any = false;
    // Each pop overwrites the previous mix. Intermediate mixes can be dropped because every one is
    // a complete snapshot.
    while (mixRing.pop (mix))
        any = true;
    if (! any)
        return;

    // Solo is judged over the tracks alone. The buses below ignore it, so a soloed lane is still
    // heard through its sends.
    bool anySolo = false;
    for (size_t i = 0; i < tracks.size(); ++i)
        anySolo = anySolo || mix.strips[i].solo;
    for (size_t i = 0; i < tracks.size(); ++i)
    {
        const auto& s = mix.strips[i];
        // Mute wins over solo: a track with both is silent, and its solo still silences the
        // others. Silence goes in as gain 0, so it fades over the ramp, and the post-fader sends
        // fade with it.
        const bool silent = s.mute || (anySolo && ! s.solo);
        tracks[i]->ramp.retarget (faderMatrix (silent ? 0.0f : s.gain, s.pan), s.sendA, s.sendB, rampFrames);
    }
    const std::array<std::pair<Node*, uint32_t>, 3> buses { { { sendANode.get(), sendAStrip },
                                                              { sendBNode.get(), sendBStrip },
                                                              { masterNode.get(), masterStrip } } };
    for (const auto& [node, index] : buses)
    {
        const auto& s = mix.strips[index];
        node->ramp.retarget (faderMatrix (s.mute ? 0.0f : s.gain, s.pan), s.sendA, s.sendB, rampFrames);
    }
    // Tells that the glides towards this mix have begun, not that they have arrived.
    appliedMix.store (mix.revision, std::memory_order_relaxed);
}

bool NativeMixerGraph::resolveSidechain (void* context, uint32_t slot, uint64_t deviceId, uint64_t keyLaneId,
                                         uint32_t latency, int frames, const float*& left, const float*& right)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    auto& c = *static_cast<ResolverContext*> (context);
    auto& graph = *c.graph;
    // Cleared before any check, so a refused lookup cannot leave the caller with old pointers.
    left = right = nullptr;
    if (slot >= NativeDeviceChain::slotCount || frames < 0 || frames > (int) maxFrames)
        return false;
    const NativeSidechainHistory* history = nullptr;
    // Reading another lane's history while lanes render in parallel relies on process having
    // captured all of them before the first rack runs.
    if (keyLaneId != 0 && keyLaneId != c.node->laneId && graph.prepared)
        if (const auto* key = graph.findTrack (keyLaneId); key != nullptr && key->history.isActive())
            history = &key->history;
    // Added in 64 bits so that the sum cannot wrap past the limit check; it is narrowed only after
    // passing. A device 64 frames into a send rack, with the tracks aligned to 256, needs its key
    // 320 frames late.
    const uint64_t delay = (uint64_t) latency + c.extraLatency;
    if (delay > c.node->taps[slot].maximumDelay())
        return false;
    // The tap is called even without a history, so it also learns of chunks in which the key is
    // absent.
    if (! c.node->taps[slot].render (history, deviceId, keyLaneId, (uint32_t) frames, (uint32_t) delay,
                                     c.node->keyLeft.data(), c.node->keyRight.data()))
        return false;
    if (history != nullptr)
    {
        left = c.node->keyLeft.data();
        right = c.node->keyRight.data();
    }
    // A missing key counts as success with null pointers; only a bad request or a failing tap
    // returns false.
    return true;
}

bool NativeMixerGraph::runRack (Node& node, const float* left, const float* right, int frames, uint64_t generation,
                                uint64_t endFrame, uint32_t extraLatency)
{
    // The context lives on this stack frame, so the resolver is valid only during the rack call
    // below.
    ResolverContext context { this, &node, extraLatency };
    const NativeDeviceChain::SidechainResolver resolver { &context, &NativeMixerGraph::resolveSidechain };
    return node.rack.process (left, right, frames, generation, endFrame, &resolver);
}

// Used for the send returns. The caller sets the delay's target first, as the delay runs here
// right after the fader.
void NativeMixerGraph::stripNode (Node& node, uint32_t frames, bool& sendsMove)
{
    sendsMove = node.ramp.process (node.rack.outputLeft(), node.rack.outputRight(), node.busLeft.data(),
                                   node.busRight.data(), frames, node.levelA.data(), node.levelB.data());
    node.delay.process (node.busLeft.data(), node.busRight.data(), frames);
}

void NativeMixerGraph::renderLane (void* context, int index)
{
    // Touches only lane `index`'s node; other lanes' histories are read, never written.
    const auto start = std::chrono::steady_clock::now();
    auto& graph = *static_cast<NativeMixerGraph*> (context);
    auto& node = *graph.tracks[(size_t) index];
    const auto& chunk = graph.laneChunk;
    // A lane without a source still runs its rack, with null inputs, so its state and latency
    // advance with the others.
    const Source* source = graph.nodeSources[(size_t) index];
    const float* left = source != nullptr ? source->left : nullptr;
    const float* right = source != nullptr ? (source->right != nullptr ? source->right : source->left) : nullptr;
    // The extra latency is 0 because lane inputs and the histories are on the same timeline;
    // nothing has delayed the signal yet.
    node.rackRan = graph.runRack (node, left, right, chunk.frames, chunk.generation, chunk.endFrame, 0);
    // The fader does not depend on the alignment, which waits for every lane's latency.
    if (node.rackRan)
        node.sendsMove = node.ramp.process (node.rack.outputLeft(), node.rack.outputRight(), node.busLeft.data(),
                                            node.busRight.data(), (uint32_t) chunk.frames, node.levelA.data(),
                                            node.levelB.data());
    node.renderNanoseconds = (std::chrono::steady_clock::now() - start) / std::chrono::nanoseconds (1);
}

bool NativeMixerGraph::process (const Source* sources, uint32_t count, int frames, uint64_t generation, uint64_t endFrame)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // The output is cleared before validation, with the count held within the buffers even for a
    // bad frame count. Nothing writes it again until the master fader, after the last possible
    // failure, so each false return leaves silence.
    const uint32_t cleared = frames > 0 ? std::min ((uint32_t) frames, maxFrames) : 0;
    std::fill_n (outLeft.begin(), cleared, 0.0f);
    std::fill_n (outRight.begin(), cleared, 0.0f);
    // An end frame smaller than the chunk would put the chunk's start before device frame 0.
    if (frames < 0 || frames > (int) maxFrames || ! prepared || count > tracks.size() || (sources == nullptr && count != 0)
        || endFrame < (uint64_t) frames)
        return false;
    const size_t trackNodes = tracks.size();
    std::fill_n (nodeSources.begin(), trackNodes, nullptr);
    for (uint32_t k = 0; k < count; ++k)
    {
        const auto& source = sources[k];
        // The engine lists its lanes in configuration order, so the search is rarely needed.
        size_t index = k < trackNodes && tracks[k]->laneId == source.laneId ? k : trackNodes;
        for (size_t i = 0; index == trackNodes && i < trackNodes; ++i)
            if (tracks[i]->laneId == source.laneId)
                index = i;
        // An unknown or repeated lane is refused here, before any ring, history or ramp has moved.
        if (index == trackNodes || nodeSources[index] != nullptr)
            return false;
        nodeSources[index] = &source;
    }

    receiveMix();
    NativeSendSettings settings, newest;
    bool sendsArrived = false;
    // Empties the ring and keeps only the newest settings, so the effects are updated at most once
    // per chunk.
    while (sendsRing.pop (settings))
    {
        newest = settings;
        sendsArrived = true;
    }
    if (sendsArrived && sendEffects != nullptr)
    {
        sendEffects->update (newest);
        sendsEnabled = newest.enabled;
    }

    const uint32_t n = (uint32_t) frames;
    // Every lane captures n frames, absent ones as inactive, so that the histories stay in step
    // with each other. This must come before the racks, which may read any lane's history.
    for (size_t i = 0; i < trackNodes; ++i)
    {
        const Source* source = nodeSources[i];
        if (source != nullptr)
            tracks[i]->history.capture (source->left, source->right, n, source->active);
        else
            tracks[i]->history.capture (nullptr, nullptr, n, false);
    }
    auto& master = *masterNode;
    for (Node* bus : { sendANode.get(), sendBNode.get(), masterNode.get() })
    {
        std::fill_n (bus->busLeft.begin(), n, 0.0f);
        std::fill_n (bus->busRight.begin(), n, 0.0f);
    }

    // Lanes render on the pool; everything after reads their results in lane order, so the sums
    // come out as on one thread.
    laneChunk = { frames, generation, endFrame };
    // Decided from the previous chunk's time, as this one's is not known yet.
    if (laneNanoseconds >= handOutNanoseconds)
        lanePool.run ((int) trackNodes, &NativeMixerGraph::renderLane, this);
    else
        for (size_t i = 0; i < trackNodes; ++i)
            renderLane (this, (int) i);
    // Sums the work of all lanes, not the elapsed time. Spreading them over threads therefore does
    // not by itself push the figure below the threshold and pull them back.
    laneNanoseconds = 0;
    for (size_t i = 0; i < trackNodes; ++i)
        laneNanoseconds += tracks[i]->renderNanoseconds;
    uint32_t trackLatency = 0;
    for (size_t i = 0; i < trackNodes; ++i)
    {
        if (! tracks[i]->rackRan)
            return false;
        trackLatency = std::max (trackLatency, tracks[i]->rack.latencyFrames());
    }

    uint64_t trackStage = 0;
    float* masterLeft = master.busLeft.data();
    float* masterRight = master.busRight.data();
    float* aLeft = sendANode->busLeft.data();
    float* aRight = sendANode->busRight.data();
    float* bLeft = sendBNode->busLeft.data();
    float* bRight = sendBNode->busRight.data();
    for (size_t i = 0; i < trackNodes; ++i)
    {
        auto& node = *tracks[i];
        const uint32_t rackLatency = node.rack.latencyFrames();
        // The subtraction cannot wrap, as trackLatency is the largest of these values. Rack
        // latencies of 0, 64 and 256 give delays of 256, 192 and 0.
        if (trackLatency - rackLatency > node.delay.maximumDelay())
            return false;
        node.delay.setTarget (trackLatency - rackLatency);
        node.delay.process (node.busLeft.data(), node.busRight.data(), n);
        const bool sendsMove = node.sendsMove;
        const float* levelA = node.levelA.data();
        const float* levelB = node.levelB.data();
        const float* l = node.busLeft.data();
        const float* r = node.busRight.data();
        for (uint32_t j = 0; j < n; ++j)
        {
            masterLeft[j] += l[j];
            masterRight[j] += r[j];
        }
        // The level arrays are valid only when the fader reported a moving ramp for this chunk;
        // otherwise the node's constant levels apply.
        if (sendsMove)
        {
            for (uint32_t j = 0; j < n; ++j)
            {
                aLeft[j] += l[j] * levelA[j];
                aRight[j] += r[j] * levelA[j];
                bLeft[j] += l[j] * levelB[j];
                bRight[j] += r[j] * levelB[j];
            }
        }
        else
        {
            // A send at 0 adds nothing: skipping it leaves the sums as they are.
            if (const float a = node.ramp.sendA; a != 0.0f)
                for (uint32_t j = 0; j < n; ++j)
                {
                    aLeft[j] += l[j] * a;
                    aRight[j] += r[j] * a;
                }
            if (const float b = node.ramp.sendB; b != 0.0f)
                for (uint32_t j = 0; j < n; ++j)
                {
                    bLeft[j] += l[j] * b;
                    bRight[j] += r[j] * b;
                }
        }
        // Takes the delay the line reports in effect rather than the target just set, since a
        // change of delay is crossfaded and the two can differ meanwhile.
        trackStage = std::max<uint64_t> (trackStage, (uint64_t) node.delay.largestInEffect() + rackLatency);
        node.meter.publish (l, r, (int) n, generation, endFrame);
    }

    // The effect works in place on the bus sum ahead of the bus's rack. The rack gets trackLatency
    // as extra because the aligned lanes reach it that much late, and its keys must be equally
    // late.
    for (const uint32_t bus : { 0u, 1u })
    {
        auto& node = bus == 0 ? *sendANode : *sendBNode;
        if (sendsEnabled && sendEffects != nullptr)
            sendEffects->process (bus, node.busLeft.data(), node.busRight.data(), n);
        if (! runRack (node, node.busLeft.data(), node.busRight.data(), frames, generation, endFrame, trackLatency))
            return false;
    }
    const uint32_t sendLatency = std::max (sendANode->rack.latencyFrames(), sendBNode->rack.latencyFrames());

    // The dry sum waits for the send returns.
    if (sendLatency > master.delay.maximumDelay())
        return false;
    master.delay.setTarget (sendLatency);
    master.delay.process (masterLeft, masterRight, n);

    // Starts from the dry path's delay, so the stage covers the dry sum as well as both returns.
    uint64_t sendStage = master.delay.largestInEffect();
    for (Node* send : { sendANode.get(), sendBNode.get() })
    {
        auto& node = *send;
        const uint32_t rackLatency = node.rack.latencyFrames();
        // Same alignment as for the tracks: the send with the shorter rack waits for the longer
        // one, so both returns meet the dry sum.
        if (sendLatency - rackLatency > node.delay.maximumDelay())
            return false;
        node.delay.setTarget (sendLatency - rackLatency);
        bool sendsMove = false;
        stripNode (node, n, sendsMove);
        for (uint32_t j = 0; j < n; ++j)
        {
            masterLeft[j] += node.busLeft[j];
            masterRight[j] += node.busRight[j];
        }
        sendStage = std::max<uint64_t> (sendStage, (uint64_t) node.delay.largestInEffect() + rackLatency);
        node.meter.publish (node.busLeft.data(), node.busRight.data(), (int) n, generation, endFrame);
    }

    // Keys for the master's devices must trail by both earlier stages, as its input does.
    if (! runRack (master, masterLeft, masterRight, frames, generation, endFrame, trackLatency + sendLatency))
        return false;
    // The returned flag is not needed, since the master has no sends; the level arrays must still
    // be passed because a moving ramp writes to them.
    master.ramp.process (master.rack.outputLeft(), master.rack.outputRight(), outLeft.data(), outRight.data(), n,
                         master.levelA.data(), master.levelB.data());
    master.meter.publish (outLeft.data(), outRight.data(), (int) n, generation, endFrame);

    // The stages run one after another, so their latencies add up: 256 for the tracks, 64 for the
    // sends and 32 for the master give 352.
    const uint64_t total = trackStage + sendStage + master.rack.latencyFrames();
    latencyFrames.store ((uint32_t) std::min<uint64_t> (total, UINT32_MAX), std::memory_order_relaxed);
    // Runs last, as it reads the latency stored just above and the delays this chunk has set.
    updateTiming (n);
    return true;
}

void NativeMixerGraph::updateTiming (uint32_t frames)
{
    bool moving = false, bumped = false;
    uint32_t trackMax = 0;
    const auto look = [&] (Node& node) {
        auto& rack = node.rack;
        const uint64_t revision = rack.runningRevision(), installs = rack.installs();
        const uint32_t latency = rack.latencyFrames();
        const bool latencyChanged = latency != node.seenRackLatency;
        const bool installsChanged = installs != node.seenInstallCount;
        if (revision != node.seenRackRevision || latencyChanged || node.delay.targetDelay() != node.delay.currentDelay()
            || node.delay.crossfading())
            moving = true;
        if (latencyChanged || installsChanged)
            bumped = true;
        // The first install of a rack only fills it; later ones may change what a take was aligned for.
        if (installs >= 2 && installsChanged)
            timingValid = false;
        // Remembered for the next chunk, so each change is noticed once.
        node.seenRackRevision = revision;
        node.seenInstallCount = installs;
        node.seenRackLatency = latency;
    };
    for (auto& node : tracks)
    {
        look (*node);
        trackMax = std::max (trackMax, node->rack.maxLatencyFrames());
    }
    look (*sendANode);
    look (*sendBNode);
    look (*masterNode);

    const uint64_t sendMax = std::max (sendANode->rack.maxLatencyFrames(), sendBNode->rack.maxLatencyFrames());
    // Counts the largest possible track and send latencies twice and the master's once. Maxima of
    // 256, 64 and 32 give 32 + 2 * 320 = 672, and with the 2400-frame margin at 48,000 Hz the
    // countdown starts at 3072.
    const uint64_t hold = (uint64_t) masterNode->rack.maxLatencyFrames() + 2 * ((uint64_t) trackMax + sendMax);
    // Restarted on each moving chunk, so the hold counts from the last movement.
    if (moving)
        settleCountdown = (uint32_t) std::min<uint64_t> (hold + settleMargin, UINT32_MAX);
    // Tested before this chunk is subtracted, so validity returns on the chunk after the countdown
    // ran out.
    if (settleCountdown == 0)
        timingValid = true;
    // Rises by at most one per chunk, however many nodes changed, and stops at its limit rather
    // than wrapping to a count already used.
    if (bumped && changeCounter < maxChangeCounter)
        ++changeCounter;

    uint64_t word = ((uint64_t) changeCounter << 32) | latencyFrames.load (std::memory_order_relaxed);
    // At the limit the counter can no longer show a change, so the word stays invalid until the
    // next prepare. Settled is set only together with valid.
    if (timingValid && changeCounter < maxChangeCounter)
    {
        word |= timingValidBit;
        if (settleCountdown == 0)
            word |= timingSettledBit;
    }
    // Published before the countdown is reduced. From 3072, with 512-frame chunks and no further
    // movement, the moving chunk and the five after it are unsettled and the next one is settled.
    timingWord.store (word, std::memory_order_relaxed);
    // Unsigned: a chunk longer than what is left ends the countdown at 0, never wraps it.
    settleCountdown = settleCountdown > frames ? settleCountdown - frames : 0;
}
