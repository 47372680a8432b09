#pragma once

#include "rackmond/host/core/LoopbackClient.h"

#include <atomic>
#include <thread>

struct ServeState;

/** The per-track engine's PCM stream (--audio-port): in place of a device, a thread renders the
    track on a software clock and writes interleaved float32 stereo to 127.0.0.1:port. */
class PcmStream
{
public:
    PcmStream() = default;
    ~PcmStream();
    PcmStream (const PcmStream&) = delete;
    PcmStream& operator= (const PcmStream&) = delete;

    /** Sets g_renderRun and starts the thread (main thread). */
    void start (ServeState& track, int port, double rate, int block);
    /** Clears g_renderRun and joins the thread; the track is no longer rendered afterwards. */
    void stop();
    bool running() const { return thread.joinable(); }

private:
    void run (ServeState& track, int port, double rate, int block);

    std::thread thread;
    std::atomic<bool> cancel { false };
    LoopbackClient client;
};
