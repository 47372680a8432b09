#pragma once

#include "rackmond/host/core/LoopbackClient.h"

#include <atomic>
#include <thread>

class TrackBroadcast;

/** A track's broadcast thread: connects to the port the bridge announced on 127.0.0.1 (100
    attempts, 200 ms connect time-out, 20 ms apart) and sends the track's queued blocks, raw
    (interleaved float32 stereo) or framed (a 12-byte little-endian header of first-sample
    position and frame count before each block), until it is stopped or a write fails. It never
    reconnects. While the peer does not read, the socket holds about one chunk and the oldest
    queued blocks are dropped, so a peer that resumes gets current audio. Stopping shuts the
    socket down first, so a peer that stopped reading cannot keep the caller waiting. */
class TrackBroadcastThread
{
public:
    explicit TrackBroadcastThread (TrackBroadcast& queue);
    ~TrackBroadcastThread();
    TrackBroadcastThread (const TrackBroadcastThread&) = delete;
    TrackBroadcastThread& operator= (const TrackBroadcastThread&) = delete;

    // Command reader thread (and the engine's shut-down):
    /** The "broadcast" word: sets the framed flag, then starts for a port above 0, or else
        stops and turns the queue's broadcasting off (what is queued stays). */
    void applyBroadcastWord (int port, bool framed);
    /** startBroadcast: stops a running thread, allocates the queue, turns broadcasting on and
        starts the thread for the port. A queue or thread that cannot be had throws
        (std::bad_alloc, std::system_error) with broadcasting off. */
    void start (int port);
    /** Stops and joins the thread; the queue and its broadcasting flag are left as they are. */
    void stop();
    void setFramed (bool on) noexcept { broadcastFramed.store (on); }
    bool isFramed() const noexcept { return broadcastFramed.load(); }
    /** The thread has been started and not yet joined (it may have ended on a failed write). */
    bool isStarted() const noexcept { return broadcastThread.joinable(); }
    /** The thread is connected to its peer. */
    bool isConnected() const noexcept { return client.connected(); }

private:
    // Broadcast thread:
    void run (int port);

    TrackBroadcast& queue;
    LoopbackClient client;
    // The thread runs while this is clear (the "broadcastRun" flag, inverted so that it can
    // cancel the connect attempts directly).
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> broadcastFramed { false };
    std::thread broadcastThread;
};
