#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <thread>
#include <vector>

/** Streams the limited master output to the bridge: raw interleaved little-endian float32 stereo over
    a loopback TCP connection to the port the bridge announced. The device thread fills a FIFO of
    32768 frames (a block that does not fit is dropped whole); a sender thread empties it onto the
    socket, at most 2048 frames per write. */
class MasterBroadcast
{
public:
    static constexpr int fifoFrames = 32768;
    static constexpr int framesPerWrite = 2048;

    MasterBroadcast() = default;
    ~MasterBroadcast();
    MasterBroadcast (const MasterBroadcast&) = delete;
    MasterBroadcast& operator= (const MasterBroadcast&) = delete;

    // Reader thread.

    /** Stops a running sender, empties the FIFO and streams to 127.0.0.1:port on a new sender. */
    void start (int port);
    /** Stops taking blocks and ends the sender, also one waiting on a peer that does not read. */
    void stop();
    /** True while the sender thread runs (connecting or streaming). */
    bool isSending() const { return sending.load (std::memory_order_acquire); }

    // Device thread.

    /** Adds one block; right is channel 1, or channel 0 when there is one channel. */
    void push (const float* const* channels, int numChannels, int frames);

private:
    // Sender thread: the FIFO's only reader while it runs.
    void senderLoop (int port);
    bool sendAll (int fd, const char* data, size_t bytes);

    // `running` gates the device thread; `store` is sized before the first `running = true`
    // (release), which the device thread reads with acquire. `start` and `stop` run the FIFO's reader
    // side only while no sender runs.
    std::atomic<bool> running { false };
    std::atomic<bool> stopSender { false };
    std::atomic<bool> sending { false };
    std::thread sender;
    juce::AbstractFifo fifo { fifoFrames };
    std::vector<float> store;
};
