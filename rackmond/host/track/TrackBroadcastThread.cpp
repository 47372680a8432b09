/*
 * Streams a track's queued audio to a loopback peer on a thread of its own. The control side
 * starts and stops that thread; run() connects, takes blocks from the queue and writes them until
 * it is told to end or a write fails. Both sides share the stop and framed flags, the queue and
 * the client.
 */
#include "rackmond/host/track/TrackBroadcastThread.h"

#include "rackmond/host/track/TrackBroadcast.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

static_assert (std::endian::native == std::endian::little, "the stream carries little-endian floats as stored");

namespace
{
constexpr int headerBytes = 12;
constexpr int chunkFrames = TrackBroadcast::maxBlockFrames;
// Each write may wait for the peer as long as it needs: stop() shuts the socket down to end it.
constexpr int writeWaitMs = -1;
// A peer that stops reading finds at most about one chunk unsent in the socket and the newest
// half of the queue (0.34 s at 48 kHz) when it resumes, instead of seconds of old audio.
constexpr int unsentLimitBytes = headerBytes + (int) sizeof (float) * 2 * chunkFrames;
constexpr int stalledKeepFrames = TrackBroadcast::sampleCapacity / 2;
constexpr int stallCheckMs = 20;

void putLittleEndian (unsigned char* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = (unsigned char) (value >> (8 * i));
}
} // namespace

TrackBroadcastThread::TrackBroadcastThread (TrackBroadcast& q) : queue (q) {}

TrackBroadcastThread::~TrackBroadcastThread()
{
    stop();
}

void TrackBroadcastThread::applyBroadcastWord (int port, bool framed)
{
    setFramed (framed);
    if (port > 0)
    {
        start (port);
        return;
    }
    stop();
    queue.setBroadcasting (false);
}

void TrackBroadcastThread::start (int port)
{
    // The old thread must be joined first: assigning over a joinable std::thread terminates the
    // process, and clearing stopRequested below would let the old loop run on.
    stop();
    queue.allocate();
    queue.setBroadcasting (true);
    stopRequested.store (false);
    try
    {
        broadcastThread = std::thread ([this, port] { run (port); });
    }
    catch (...)
    {
        // No thread to send them: blocks are not queued for nobody.
        queue.setBroadcasting (false);
        throw;
    }
}

void TrackBroadcastThread::stop()
{
    // A thread that ended by itself after a failed write is still joinable and is joined here too.
    if (! broadcastThread.joinable())
        return;
    stopRequested.store (true);
    client.shutdown();
    broadcastThread.join();
}

void TrackBroadcastThread::run (int port)
{
    // A failed connect does not end the thread: the loop idles in 5 ms steps and still serves
    // flush requests until stop().
    if (client.connect (port, stopRequested, 100, 200, 20))
        client.limitUnsentBytes (unsentLimitBytes);

    std::vector<unsigned char> bytes ((size_t) headerBytes + sizeof (float) * 2 * chunkFrames);
    // Offset 12 is a multiple of 4, so the floats behind the header stay aligned.
    auto* frames = reinterpret_cast<float*> (bytes.data() + headerBytes);
    while (! stopRequested.load())
    {
        if (queue.takeFlushRequest())
        {
            queue.drain();
            continue;
        }
        if (! client.connected())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }
        if (! client.waitWritable (stallCheckMs))
        {
            queue.dropOldest (stalledKeepFrames);
            continue;
        }
        bool written = true;
        if (broadcastFramed.load())
        {
            long long position = 0;
            const int n = queue.readFramed (frames, chunkFrames, position);
            if (n == 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
                continue;
            }
            // Position 48000 (0xBB80) goes out as 80 BB and six zero bytes; with 10 frames the
            // whole write is 12 + 80 = 92 bytes.
            putLittleEndian (bytes.data(), (uint64_t) position, 8);
            putLittleEndian (bytes.data() + 8, (uint32_t) n, 4);
            written = client.writeAll (bytes.data(), (size_t) headerBytes + sizeof (float) * 2 * (size_t) n, writeWaitMs);
        }
        else
        {
            const int n = queue.read (frames, chunkFrames);
            if (n == 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
                continue;
            }
            written = client.writeAll (frames, sizeof (float) * 2 * (size_t) n, writeWaitMs);
        }
        if (! written)
            break;
    }
    // stop() only shuts the socket down; closing it is left to this thread, which may still be
    // using it.
    client.close();
}
