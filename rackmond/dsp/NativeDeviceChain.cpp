/*
 * Carries rack descriptions from the control thread to the audio thread and runs the installed
 * devices over each block. publish validates a rack, takes its tune references and queues it; at
 * the start of a block receive keeps the newest in held and either applies its parameters at once
 * or marks a structural change as pending. process then fades out, calls install at the start of a
 * later block once the gain is zero, and fades back in. Devices stay in fixed slots while order
 * lists the slots in running order, so a reorder moves no device state. prepare must succeed
 * before publish or process accepts anything.
 */
#include "rackmond/dsp/NativeDeviceChain.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/dsp/NativeCompressor.h"
#include "rackmond/dsp/NativeDeviceAnalysis.h"
#include "rackmond/dsp/NativeTuneMeterTap.h"
#include "rackmond/dsp/NativeTunePoolEntry.h"

#include <algorithm>
#include <cmath>

namespace
{
// publish refuses any kind above g_kindTune, so that must stay the highest value; process runs
// every kind other than compressor and tune as an EQ.
constexpr std::uint32_t g_kindEq = 0;
constexpr std::uint32_t g_kindCompressor = 1;
constexpr std::uint32_t g_kindTune = 2;
} // namespace

NativeDeviceChain::NativeDeviceChain()
    : compressors (std::make_unique<NativeCompressor[]> (slotCount)),
      analyses (std::make_unique<NativeDeviceAnalysis[]> (slotCount)),
      tuneTaps (std::make_unique<NativeTuneMeterTap[]> (slotCount))
{
}

// Defined here because the unique_ptr arrays need the complete device types to delete them, and
// the header only declares those.
NativeDeviceChain::~NativeDeviceChain() = default;

// The index is a slot, not a place in the rack: a device keeps its slot when the order changes.
NativeDeviceAnalysis& NativeDeviceChain::analysis (std::uint32_t slot)
{
    return analyses[slot];
}

NativeCompressor& NativeDeviceChain::compressor (std::uint32_t slot)
{
    return compressors[slot];
}

NativeTuneMeterTap& NativeDeviceChain::tuneTap (std::uint32_t slot)
{
    return tuneTaps[slot];
}

// Drops the tune pointers without lowering their counts, which suits prepare alone, where the
// whole pool is cleared next.
void NativeDeviceChain::resetCommand (Command& command)
{
    command.settings = NativeChainSettings {};
    command.tunes.fill (nullptr);
}

// Gives back the command's references and nulls them, so a second call does nothing; the settings
// stay readable. The release order puts this thread's earlier writes to an entry before the
// decrement for a thread that reads the count with acquire order.
void NativeDeviceChain::release (Command& command)
{
    for (auto& entry : command.tunes)
    {
        if (entry != nullptr)
            entry->references.fetch_sub (1, std::memory_order_release);
        entry = nullptr;
    }
}

void NativeDeviceChain::prepare (double rate)
{
    resetCommand (held);
    // Nothing else runs during prepare; the slots a new publish fills are the only ones read.
    ring.reset();
    // The last pointers into the pool go before clear destroys the entries.
    slotTunes.fill (nullptr);
    tunePool.clear();
    sampleRate = rate;
    prepared = std::isfinite (rate) && rate >= 8000.0 && rate <= 192000.0;
    if (! prepared)
        return;
    for (auto& slot : eqSlots)
        slot.prepare (rate);
    for (std::uint32_t s = 0; s < slotCount; ++s)
    {
        compressors[s].prepare (rate, NativeCompressorSettings {}, true);
        analyses[s].prepare (rate);
    }
    // Analysis is off after each successful prepare, so the owner has to switch it on again.
    analysisEnabled.store (false, std::memory_order_relaxed);
    installedCount = 0;
    clock = 0;
    // Id 0 marks a free slot, which works because publish refuses devices with that id.
    slotIds.fill (0);
    slotKinds.fill (g_kindEq);
    slotSidechainSources.fill (0);
    slotTuneBypass.fill (false);
    order.fill (0);
    fadeGain = 1.0f;
    topologyPending = false;
    // At 48000 Hz this is 1/480 per sample, so a full fade takes 480 samples each way.
    fadeStep = 1.0f / static_cast<float> (std::max (0.01 * rate, 1.0));
    // The first revision publish accepts is therefore 1 or higher.
    publishedRevision = 0;
    installedRevision.store (0, std::memory_order_relaxed);
    installCount.store (0, std::memory_order_relaxed);
    latency.store (0, std::memory_order_relaxed);
    maxLatency.store (0, std::memory_order_relaxed);
}

bool NativeDeviceChain::publish (const NativeChainSettings& settings)
{
    if (! prepared || settings.count > slotCount || settings.revision <= publishedRevision)
        return false;
    for (std::uint32_t i = 0; i < settings.count; ++i)
    {
        const auto& device = settings.devices[i];
        if (device.id == 0 || device.kind > g_kindTune)
            return false;
        if (device.kind == g_kindEq && ! NativeMonitorEq::valid (device.eq))
            return false;
        if (device.kind == g_kindCompressor && ! NativeCompressor::valid (device.compressor))
            return false;
        if (device.kind == g_kindTune && (! NativeTuneSettings::valid (device.tune) || sampleRate < 32000.0))
            return false;
        // install matches devices to slots by id, so ids must differ within a rack.
        for (std::uint32_t j = 0; j < i; ++j)
            if (settings.devices[j].id == device.id)
                return false;
    }
    // Checked before any tune entry is acquired, so a full ring leaves no references to give back.
    if (ring.full())
        return false;
    Command command;
    command.settings = settings;
    for (std::uint32_t i = 0; i < settings.count; ++i)
    {
        const auto& device = settings.devices[i];
        if (device.kind != g_kindTune)
            continue;
        NativeTunePool::Entry* entry = nullptr;
        // A throwing acquire becomes a null entry, so both kinds of failure take the one path that
        // releases the entries already acquired. The revision is not recorded then, and the same
        // one can be published again.
        try
        {
            entry = tunePool.acquire (device.id, sampleRate, device.tune);
        }
        catch (...)
        {
            entry = nullptr;
        }
        if (entry == nullptr)
        {
            release (command);
            return false;
        }
        command.tunes[i] = entry;
    }
    // Only this thread fills slots, so the slot seen free above is still free.
    ring.push (command);
    // The queued copy now carries the references, so the local command ends without a release.
    publishedRevision = settings.revision;
    return true;
}

// Compares place by place, so a reorder counts as structural: with ids 5, 9 installed, a rack of
// 9, 5 already differs at the first place. Settings such as bypass or the key source do not count.
bool NativeDeviceChain::differsFromInstalled (const Command& command) const
{
    if (command.settings.count != installedCount)
        return true;
    for (std::uint32_t j = 0; j < installedCount; ++j)
    {
        const auto slot = order[j];
        const auto& device = command.settings.devices[j];
        if (slotIds[slot] != device.id || slotKinds[slot] != device.kind)
            return true;
        if (device.kind == g_kindTune && slotTunes[slot] != command.tunes[j])
            return true; // another quality is another pool entry
    }
    return false;
}

void NativeDeviceChain::receive()
{
    Command next;
    if (! ring.pop (next))
        return;
    // Skipped racks, including one still waiting in held for its fade, must give back their
    // references here or their tune entries would never reach zero.
    do
    {
        release (held); // only the newest survives
        held = next;
    } while (ring.pop (next));
    // The comparison is with the running rack, not the pending one. If B is pending over A and a
    // new version of A arrives, the pending change is cancelled and the gain climbs back from
    // where it stands.
    if (differsFromInstalled (held))
    {
        // held keeps its references until install has run.
        topologyPending = true;
        return;
    }
    for (std::uint32_t j = 0; j < installedCount; ++j)
        apply (order[j], held.settings.devices[j], false);
    topologyPending = false;
    installedRevision.store (held.settings.revision, std::memory_order_relaxed);
    // The slots hold references of their own, taken by install, so the running tune entries stay
    // counted.
    release (held);
}

// Makes the command the running rack; process calls it only at zero gain. Devices with a known id
// and kind keep their slot and state, and the others take free slots.
void NativeDeviceChain::install (Command& command)
{
    const auto count = command.settings.count;
    std::array<bool, slotCount> used {};
    std::array<bool, slotCount> isNew {};
    std::array<std::uint32_t, slotCount> slotOf {};
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const auto& device = command.settings.devices[i];
        isNew[i] = true;
        for (std::uint32_t s = 0; s < slotCount; ++s)
        {
            if (! used[s] && slotIds[s] != 0 && slotIds[s] == device.id && slotKinds[s] == device.kind)
            {
                used[s] = true;
                slotOf[i] = s;
                isNew[i] = false;
                break;
            }
        }
    }
    // All matches are settled before any free slot is given out. With id 5 in slot 0 and a new
    // rack of 7, 5, the first pass keeps slot 0 for 5 and 7 gets slot 1; in a single pass 7 would
    // have taken slot 0. As count is at most slotCount, a free slot is always found.
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (! isNew[i])
            continue;
        for (std::uint32_t s = 0; s < slotCount; ++s)
        {
            if (! used[s])
            {
                used[s] = true;
                slotOf[i] = s;
                break;
            }
        }
    }
    // Built beside slotTunes, which must still name the old entries for the decrements below.
    // References are added before the old ones are dropped, so an entry that stays is not counted
    // down to zero in between.
    std::array<NativeTunePool::Entry*, slotCount> tunes {};
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const auto& device = command.settings.devices[i];
        const auto s = slotOf[i];
        slotIds[s] = device.id;
        slotKinds[s] = device.kind;
        if (device.kind == g_kindTune)
        {
            auto* entry = command.tunes[i];
            if (entry != nullptr)
            {
                entry->references.fetch_add (1, std::memory_order_relaxed);
                entry->tune.update (device.tune); // ignored unless prepared, valid and of its quality
            }
            tunes[s] = entry;
            slotTuneBypass[s] = device.tune.bypass;
            slotSidechainSources[s] = 0;
        }
        else
        {
            // Only new devices start afresh; a device that kept its slot is updated in place, even
            // if its position changed.
            apply (s, device, isNew[i]);
        }
    }
    for (std::uint32_t s = 0; s < slotCount; ++s)
    {
        if (! used[s])
            slotIds[s] = 0;
        if (slotTunes[s] != nullptr)
            slotTunes[s]->references.fetch_sub (1, std::memory_order_release);
    }
    slotTunes = tunes;
    for (std::uint32_t i = 0; i < count; ++i)
        order[i] = slotOf[i];
    installedCount = count;
    refreshLatency();
    installCount.fetch_add (1, std::memory_order_relaxed);
    installedRevision.store (command.settings.revision, std::memory_order_relaxed);
}

void NativeDeviceChain::apply (std::uint32_t slot, const NativeChainDevice& device, bool fresh)
{
    slotSidechainSources[slot] = device.compressor.externalSidechain ? device.sidechainSource : 0;
    if (device.kind == g_kindEq)
    {
        eqSlots[slot].applyAudioSettings (device.eq, fresh);
    }
    else if (device.kind == g_kindCompressor)
    {
        auto& compressor = compressors[slot];
        if (compressor.isPrepared() && NativeCompressor::valid (device.compressor))
        {
            if (fresh)
                compressor.restart (device.compressor);
            else
                compressor.update (device.compressor);
        }
    }
    else
    {
        // Reached only from receive, because install sets up tune slots itself while slotTunes
        // still names the old entries.
        if (slotTunes[slot] != nullptr)
            slotTunes[slot]->tune.update (device.tune);
        slotTuneBypass[slot] = device.tune.bypass;
    }
}

// Sums the latencies in running order; an EQ adds nothing. It runs after each successful block as
// well as on install, so a device's changed latency is picked up without a structural change.
void NativeDeviceChain::refreshLatency()
{
    std::uint32_t now = 0, candidate = 0;
    for (std::uint32_t i = 0; i < installedCount; ++i)
    {
        const auto s = order[i];
        if (slotKinds[s] == g_kindCompressor)
        {
            now += compressors[s].latency();
            // A compressor counts as 10 ms here whatever its present latency, for example 480
            // frames at 48000 Hz.
            candidate += static_cast<std::uint32_t> (std::lround (0.01 * sampleRate));
        }
        else if (slotKinds[s] == g_kindTune && slotTunes[s] != nullptr && slotTunes[s]->tune.isPrepared())
        {
            const auto& tune = slotTunes[s]->tune;
            now += tune.latency();
            candidate += static_cast<std::uint32_t> (2 * tune.blockSamples() + 3 * tune.intervalSamples() + 1);
        }
    }
    latency.store (now, std::memory_order_relaxed);
    // A plain load and store is enough because only the audio thread raises this value; it falls
    // only in prepare.
    if (candidate > maxLatency.load (std::memory_order_relaxed))
        maxLatency.store (candidate, std::memory_order_relaxed);
}

bool NativeDeviceChain::process (const float* left, const float* right, int frames, std::uint64_t generation,
                                 std::uint64_t endFrame, const SidechainResolver* resolver)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (frames < 0 || frames > maxFrames || ! prepared)
        return false;
    clock = endFrame != 0 ? endFrame : clock + static_cast<std::uint64_t> (frames);
    const bool analysing = analysisEnabled.load (std::memory_order_relaxed);
    receive();
    // The exact comparison works because the last fade step is clamped to land on 0. At 48000 Hz
    // with blocks of 128, the fade ends within the fourth block and the install happens at the
    // start of the fifth.
    if (topologyPending && fadeGain == 0.0f)
    {
        install (held);
        release (held);
        topologyPending = false;
    }
    const bool leftMissing = left == nullptr, rightMissing = right == nullptr;
    // Each missing channel is replaced separately; the silence buffer holds maxFrames samples,
    // which the frame check above guarantees is enough.
    const float* runLeft = leftMissing ? silence.data() : left;
    const float* runRight = rightMissing ? silence.data() : right;
    std::uint32_t runLatency = 0;
    const auto roundedRate = static_cast<unsigned> (std::lround (sampleRate));
    for (std::uint32_t i = 0; i < installedCount; ++i)
    {
        const auto s = order[i];
        const auto id = slotIds[s];
        if (slotKinds[s] == g_kindCompressor)
        {
            const float* keyLeft = nullptr;
            const float* keyRight = nullptr;
            if (resolver != nullptr && resolver->resolve != nullptr
                && ! resolver->resolve (resolver->context, s, id, slotSidechainSources[s], runLatency, frames, keyLeft, keyRight))
                return false;
            auto& compressor = compressors[s];
            if (! compressor.process (runLeft, runRight, frames, keyLeft, keyRight, analysing, id, generation, clock))
                return false;
            // The running pointers now refer to the device's own output buffers, so the next
            // device reads them without a copy.
            runLeft = compressor.outputLeft();
            runRight = compressor.outputRight();
            runLatency += compressor.latency();
        }
        else if (slotKinds[s] == g_kindTune)
        {
            auto* entry = slotTunes[s];
            if (entry == nullptr || ! entry->tune.process (runLeft, runRight, frames, slotTuneBypass[s]))
                return false;
            // Must come before the pointers move on, since the tap takes the tune's input from
            // them.
            tuneTaps[s].capture (runLeft, runRight, entry->tune, frames, roundedRate, id, generation, clock, analysing);
            runLeft = entry->tune.outputLeft();
            runRight = entry->tune.outputRight();
            runLatency += entry->tune.isPrepared() ? entry->tune.latency() : 0;
        }
        else
        {
            auto& slot = eqSlots[s];
            if (! slot.isPrepared())
                return false;
            auto& eq = slot.engine();
            float* inLeft = eq.input (0);
            float* inRight = eq.input (1);
            for (int n = 0; n < frames; ++n)
            {
                // Only the EQ's copy is cleaned; the capture below still gets the running signal
                // and replaces non-finite samples itself.
                inLeft[n] = std::isfinite (runLeft[n]) ? runLeft[n] : 0.0f;
                inRight[n] = std::isfinite (runRight[n]) ? runRight[n] : 0.0f;
            }
            if (eq.tovel_eq_process (frames) != 1)
                return false;
            if (analysing)
                analyses[s].capture (runLeft, runRight, eq.output (0), eq.output (1), frames, id, generation,
                                     installedRevision.load (std::memory_order_relaxed), clock);
            runLeft = eq.output (0);
            runRight = eq.output (1);
        }
    }
    refreshLatency();
    // An empty block still takes in new settings but leaves the fade and the output buffers as
    // they were.
    if (frames <= 0)
        return true;
    const float target = topologyPending ? 0.0f : 1.0f;
    for (int n = 0; n < frames; ++n)
    {
        // The clamp limits the change to one step and shortens the last one, so the gain stops
        // exactly at 0 or 1.
        fadeGain += std::clamp (target - fadeGain, -fadeStep, fadeStep);
        const float l = runLeft[n], r = runRight[n];
        outLeft[static_cast<std::size_t> (n)] = std::isfinite (l) ? l * fadeGain : 0.0f;
        outRight[static_cast<std::size_t> (n)] = std::isfinite (r) ? r * fadeGain : 0.0f;
    }
    return true;
}
