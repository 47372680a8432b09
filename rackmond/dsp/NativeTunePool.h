#pragma once

#include <array>
#include <cstdint>
#include <memory>

struct NativeTuneSettings;

/** 80 shared tune instances keyed by device id, quality and sample rate, so that a rack keeps a
    prepared instance while its settings change. Entries carry an atomic reference count: acquire
    and the rack's install increment it, the rack's release (audio thread) decrements it with
    release order; the pool reads it with acquire order and deletes an entry only at count 0. */
class NativeTunePool
{
public:
    /** One shared instance (NativeTunePoolEntry.h). */
    struct Entry;

    NativeTunePool();
    ~NativeTunePool();

    /** Number of slots. */
    static constexpr int capacity = 80;

    // Control thread.

    /** A referenced entry for (deviceId, quality, rate), shared when one is still referenced,
        otherwise a new prepared one in the first free slot; null for device id 0, invalid
        settings, a failed prepare or a pool whose every slot is referenced. */
    Entry* acquire (std::uint64_t deviceId, double sampleRate, const NativeTuneSettings& settings);
    /** Destroys every entry; only while no rack holds or processes one (the rack's prepare). */
    void clear();

private:
    std::array<std::unique_ptr<Entry>, capacity> slots;
};
