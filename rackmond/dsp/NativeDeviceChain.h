#pragma once

#include "rackmond/dsp/NativeChainSettings.h"
#include "rackmond/dsp/NativeFrameRing.h"
#include "rackmond/dsp/NativeMonitorEq.h"
#include "rackmond/dsp/NativeTunePool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class NativeCompressor;
class NativeDeviceAnalysis;
class NativeTuneMeterTap;

/** One stereo insert rack: up to eight devices (EQ, compressor, tune) run in order over blocks of
    at most 2048 frames. Control code describes the wanted rack and publishes it through an 8-slot
    ring; the audio thread takes the newest description at the start of each block. Parameter-only
    changes are applied in place (each device glides); structural changes (devices, kinds, order,
    tune quality) are installed behind a 10 ms fade to silence and back. Every slot's memory of
    every device kind is allocated by the constructor, so the audio thread never allocates.

    The ring is a NativeFrameRing: publish is its producer and the audio thread its consumer,
    which releases every description but the newest. Tune entries are counted
    atomically; the audio thread only decrements, the pool (control thread) frees entries at 0. */
class NativeDeviceChain
{
public:
    /** Largest block process accepts. */
    static constexpr int maxFrames = 2048;
    /** Device slots of one rack. */
    static constexpr std::uint32_t slotCount = 8;

    /** One published rack with the tune instances it holds a reference on (entry i belongs to
        device i when it is a tune device). */
    struct Command
    {
        /** The rack as published. */
        NativeChainSettings settings {};
        /** One referenced pool entry per tune device, null elsewhere. */
        std::array<NativeTunePool::Entry*, slotCount> tunes {};
    };

    /** Supplies a compressor's key signal; both pointers stay null when there is none. False
        fails the block. The arguments after context: slot, device id, key lane, latency of the
        devices before this one, frames, and the left and right key pointers to fill. */
    struct SidechainResolver
    {
        /** Passed back to resolve unchanged. */
        void* context = nullptr;
        /** The lookup; null means no key for any compressor. */
        bool (*resolve) (void* context, std::uint32_t slot, std::uint64_t deviceId, std::uint64_t keyLane,
                         std::uint32_t latencyBefore, int frames, const float*& keyLeft, const float*& keyRight) = nullptr;
    };

    /** An unprepared rack with all slot memory allocated. */
    NativeDeviceChain();
    ~NativeDeviceChain();
    NativeDeviceChain (const NativeDeviceChain&) = delete;
    NativeDeviceChain& operator= (const NativeDeviceChain&) = delete;

    // Control thread, while the rack is not processed.

    /** Empties the rack at the rate (8000..192000; otherwise the rack stays unusable): every slot a
        bypassed EQ, revisions, latencies and analysis restarted, every tune instance destroyed. */
    void prepare (double sampleRate);

    // Control thread (the one publisher).

    /** Validates the rack and queues a copy; false, with no other effect, when unprepared, the
        record or a device's settings are invalid, the revision is not new, a tune is asked for
        below 32000 Hz, the ring is full or a tune instance cannot be had. */
    bool publish (const NativeChainSettings& settings);

    // Audio thread.

    /** Runs one block (null channels are silence; endFrame 0 advances the clock by frames) and
        leaves it in the output buffers; false for frames outside 0..2048, an unprepared rack or a
        failing device or key resolver (the outputs then hold no valid block). */
    bool process (const float* left, const float* right, int frames, std::uint64_t generation, std::uint64_t endFrame,
                  const SidechainResolver* resolver);
    /** Left output of the last successful process. */
    const float* outputLeft() const { return outLeft.data(); }
    /** Right output of the last successful process. */
    const float* outputRight() const { return outRight.data(); }

    // Any thread.

    /** Whether the last prepare succeeded. */
    bool isPrepared() const { return prepared; }
    /** Current processing latency in frames. */
    std::uint32_t latencyFrames() const { return latency.load (std::memory_order_relaxed); }
    /** Largest latency the installed racks could have had since the last prepare. */
    std::uint32_t maxLatencyFrames() const { return maxLatency.load (std::memory_order_relaxed); }
    /** Revision of the rack now running. */
    std::uint64_t runningRevision() const { return installedRevision.load (std::memory_order_relaxed); }
    /** Structural installs since the last prepare. */
    std::uint64_t installs() const { return installCount.load (std::memory_order_relaxed); }
    /** Switches analysis capture and meter frames on or off (the owner's control code). */
    void setAnalysisEnabled (bool enabled) { analysisEnabled.store (enabled, std::memory_order_relaxed); }
    /** Whether analysis capture is on. */
    bool isAnalysisEnabled() const { return analysisEnabled.load (std::memory_order_relaxed); }

    // Status thread (the one telemetry reader).

    /** Analysis capture of a slot (0..7). */
    NativeDeviceAnalysis& analysis (std::uint32_t slot);
    /** Compressor of a slot (0..7), for its meter ring. */
    NativeCompressor& compressor (std::uint32_t slot);
    /** Tune meter tap of a slot (0..7). */
    NativeTuneMeterTap& tuneTap (std::uint32_t slot);

private:
    void receive();
    void install (Command& command);
    void apply (std::uint32_t slot, const NativeChainDevice& device, bool fresh);
    void refreshLatency();
    bool differsFromInstalled (const Command& command) const;
    static void release (Command& command);
    static void resetCommand (Command& command);

    std::array<NativeMonitorEq, slotCount> eqSlots;
    std::unique_ptr<NativeCompressor[]> compressors;
    std::array<std::uint32_t, slotCount> slotKinds {};
    std::atomic<std::uint32_t> latency { 0 };
    std::atomic<std::uint32_t> maxLatency { 0 };
    std::unique_ptr<NativeDeviceAnalysis[]> analyses;
    std::atomic<bool> analysisEnabled { false };
    std::uint64_t clock = 0;
    std::array<std::uint64_t, slotCount> slotIds {};
    std::array<std::uint64_t, slotCount> slotSidechainSources {};
    std::array<std::uint32_t, slotCount> order {};
    NativeFrameRing<Command, slotCount> ring;
    Command held {};
    NativeTunePool tunePool;
    std::unique_ptr<NativeTuneMeterTap[]> tuneTaps;
    std::array<NativeTunePool::Entry*, slotCount> slotTunes {};
    std::array<bool, slotCount> slotTuneBypass {};
    double sampleRate = 0;
    std::atomic<std::uint64_t> installedRevision { 0 };
    std::atomic<std::uint64_t> installCount { 0 };
    std::uint64_t publishedRevision = 0;
    std::uint32_t installedCount = 0;
    bool prepared = false;
    bool topologyPending = false;
    float fadeGain = 1.0f;
    float fadeStep = 0.002f;
    std::array<float, maxFrames> silence {};
    std::array<float, maxFrames> outLeft {};
    std::array<float, maxFrames> outRight {};
};
