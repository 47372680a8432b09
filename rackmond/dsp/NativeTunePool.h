#pragma once

#include "rackmond/dsp/NativeTune.h"
#include "rackmond/dsp/NativeTuneSettings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

/** 80 shared tune instances keyed by device id, quality and sample rate, so that a rack keeps a
    prepared instance while its settings change. Entries carry an atomic reference count: acquire
    and the rack's install increment it, the rack's release (audio thread) decrements it with
    release order; the pool reads it with acquire order and deletes an entry only at count 0. */
class NativeTunePool
{
public:
    /** One shared instance. */
    struct Entry
    {
        /** The prepared instance. */
        NativeTune tune;
        /** The device it was made for. */
        std::uint64_t deviceId = 0;
        /** The settings' quality when it was made. */
        bool quality = false;
        /** The rate it was prepared at. */
        double sampleRate = 0;
        /** Holders of this entry; 1 when created. */
        std::atomic<std::int32_t> references { 1 };
    };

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
