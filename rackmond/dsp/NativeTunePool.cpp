/*
 * Hands out tune instances from a fixed set of slots, so that users of the same device share one.
 * A reference count decides whether an entry is in use; acquire shares live entries and replaces
 * idle ones.
 */
#include "rackmond/dsp/NativeTunePool.h"

#include "rackmond/dsp/NativeTunePoolEntry.h"
#include "rackmond/dsp/NativeTuneSettings.h"

NativeTunePool::NativeTunePool() = default;
NativeTunePool::~NativeTunePool() = default;

NativeTunePool::Entry* NativeTunePool::acquire (std::uint64_t deviceId, double sampleRate, const NativeTuneSettings& settings)
{
    if (deviceId == 0 || ! NativeTuneSettings::valid (settings))
        return nullptr;
    for (auto& slot : slots)
    {
        // Only id, quality and rate are compared, so a shared entry keeps its current settings;
        // the ones passed in reach only a newly prepared instance.
        if (slot && slot->deviceId == deviceId && slot->quality == settings.quality && slot->sampleRate == sampleRate
            && slot->references.load (std::memory_order_acquire) > 0)
        {
            // Only this thread deletes entries, so one that is referenced now stays alive.
            slot->references.fetch_add (1, std::memory_order_relaxed);
            return slot.get();
        }
    }
    for (auto& slot : slots)
    {
        if (slot && slot->references.load (std::memory_order_acquire) > 0)
            continue;
        // The idle entry goes before the new one is built, so a failed prepare leaves this slot
        // empty.
        slot.reset();
        auto entry = std::make_unique<Entry>();
        entry->deviceId = deviceId;
        entry->quality = settings.quality;
        entry->sampleRate = sampleRate;
        if (! entry->tune.prepare (sampleRate, settings))
            return nullptr;
        slot = std::move (entry);
        return slot.get();
    }
    return nullptr;
}

// Deletes entries whatever their count, so no pointer from acquire may be used afterwards.
void NativeTunePool::clear()
{
    for (auto& slot : slots)
        slot.reset();
}
