#pragma once

#include "rackmond/host/core/LoopbackClient.h"
#include "rackmond/host/master/MasterStreamParser.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

/** Brings the pages' master output into the shared engine's device output. A receiver thread connects
    to the bridge's loopback port, parses the frames and fills a FIFO of 131072 stereo frames; the device
    thread mixes the FIFO into its block, either as a jitter buffer (priming to a 20 ms lead, trimming,
    concealing underruns) or aligned to the track play position (positional mode). */
class MasterInput : private MasterStreamSink
{
public:
    static constexpr int fifoFrames = 131072;

    MasterInput();
    ~MasterInput() override;
    MasterInput (const MasterInput&) = delete;
    MasterInput& operator= (const MasterInput&) = delete;

    // Message thread.

    /** Stops a running receiver, then connects to 127.0.0.1:port on a new one; the FIFO is emptied
        at the next device block. */
    void start (int port);
    /** Stops the receiver and waits for it to end. */
    void stop();
    /** True from `start` until the receiver ends (stopped, peer closed, connection failed). */
    bool isReceiving() const { return receiving.load (std::memory_order_acquire); }

    // Device-start path, while no block is processed.

    /** Sets the 20 ms lead and the concealment decay for the device's rate. */
    void prepare (double sampleRate);

    // Device thread: the only FIFO reader.

    /** Mixes (mode 1) or consumes (mode 2) one block; `mode` is `mode()` read once for the block and
        `anchor` the track play position of its first frame, -1 for none. */
    void mixInto (float* const* outputs, int numOutputs, int frames, int64_t anchor, uint32_t mode);
    /** Mixes the stream frames at anchor + offset .. onwards into the block; only adds when `audible`. */
    void mixPositional (float* const* outputs, int numOutputs, int frames, int64_t anchor, bool audible);

    // Reader thread.

    /** `master <mode>`: 0 off, 1 mix, 2 consume (others count as 0); switching between off and on
        restarts the jitter buffer. */
    void setMode (int mode);
    uint32_t mode() const { return mixMode.load (std::memory_order_relaxed); }
    /** `master_map <n>`: mix aligned to the anchor position plus `offset`. */
    void mapToPosition (int64_t offset);
    /** `master_map off` (and a `transport` play): back to the jitter buffer. */
    void clearPositional();
    /** The `master_stats` counters as JSON. */
    std::string statsJson() const;
    /** The pages' session and transport generations of the latest frames (`master_hello`). */
    uint32_t sessionGeneration() const { return counters.sessionGen.load (std::memory_order_relaxed); }
    uint32_t transportGeneration() const { return counters.transportGen.load (std::memory_order_relaxed); }

private:
    // Receiver thread: MasterStreamSink, the only FIFO writer.
    void receiverLoop (int port);
    uint32_t streamMode() const override { return mode(); }
    int storeFrames (int64_t position, const float* interleaved, int frames) override;
    int storeSilence (int64_t position, int frames) override;
    bool holdsFrames() const override { return fifo.getNumReady() > 0; }
    void sessionStarted() override;
    void requestReset (uint64_t discardBefore);
    void publishWritten (int64_t end, int frames);

    // Device thread.
    struct WrittenSnapshot
    {
        int64_t end = 0;
        uint64_t total = 0;
    };
    WrittenSnapshot readWritten();
    int readyIn (const WrittenSnapshot& s) const { return (int) (s.total - readTotal); }
    void discard (int frames);
    /** Adds the stereo frame `f` at `frame` (when audible) and keeps it as the last heard. */
    void mixFrame (const float* f, float* const* outputs, int numOutputs, int frame, bool audible);
    void conceal (float* const* outputs, int numOutputs, int frame, bool audible);
    /** The steps of a streamed block: a pending reset, the drain of a FIFO that ran far ahead
        (returns the frames dropped), and the mix of `toRead` frames with the rest concealed. */
    void applyReset (int ready);
    int drainExcess (int ready, int frames, int lead);
    void mixStreamed (float* const* outputs, int numOutputs, int frames, int toRead, bool audible);
    const float* frameAt (int start1, int size1, int start2, int index) const;

    juce::AbstractFifo fifo { fifoFrames };
    std::vector<float> store;
    std::atomic<bool> storeReady { false };

    std::thread receiver;
    std::atomic<bool> stopRequested { false };
    // The receiver's connection: stop shuts it down, so the receiver's wait for bytes ends at once
    // and need not wake on a short time-out to look at stopRequested.
    LoopbackClient connection;
    std::atomic<bool> receiving { false };

    MasterStreamCounters counters;
    std::atomic<uint32_t> mixMode { 0 };
    // A reset discards the frames written before it was asked for: `resetBefore` (a count of frames
    // written, or all for a reset from `start` or `setMode`) is stored before `resetPending` is set
    // (release) and read after the device thread takes the flag (acquire). A new session's first
    // frames, written before the device's next block, are kept.
    std::atomic<bool> resetPending { false };
    std::atomic<uint64_t> resetBefore { 0 };
    std::atomic<bool> primed { false };
    std::atomic<int> leadFrames { 960 };
    std::atomic<float> concealDecay { 0.96f };
    std::atomic<bool> positional { false };
    std::atomic<int64_t> positionalOffset { 0 };

    // The written end and the count of frames written are published together under a sequence
    // number (odd while the receiver updates them) so the device thread reads one consistent pair:
    // the newest `total - readTotal` frames in the FIFO cover stream positions end - ready .. end - 1.
    std::atomic<uint32_t> writtenSeq { 0 };
    std::atomic<int64_t> writtenEnd { 0 };
    std::atomic<uint64_t> writtenTotal { 0 };
    uint64_t receiverTotal = 0;

    // Device-thread state; the atomics among it are read by `statsJson`.
    WrittenSnapshot lastSnapshot;
    uint64_t readTotal = 0;
    int64_t excessFrames = 0;
    float lastL = 0.0f, lastR = 0.0f;
    std::atomic<uint64_t> concealed { 0 };
    std::atomic<uint64_t> consumed { 0 };
    std::atomic<uint64_t> underruns { 0 };
    std::atomic<uint64_t> drained { 0 };
    std::atomic<uint64_t> posEarly { 0 };
    std::atomic<uint64_t> posLate { 0 };
    std::atomic<int64_t> mixPlayhead { -1 };
    std::atomic<int64_t> mixStamp { -1 };
    std::atomic<bool> lastBlockPositional { false };
};
