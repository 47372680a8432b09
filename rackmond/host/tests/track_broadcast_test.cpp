/*
 * Checks the path of audio from a pushed block to the bytes a socket peer receives. The queue
 * tests use TrackBroadcast alone: blocks go in with a frame position and come out raw, where block
 * edges vanish, or framed, where a read gives one whole block and its position. The stream tests
 * add TrackBroadcastThread, which empties such a queue into a loopback connection; a port passed
 * to applyBroadcastWord starts it and 0 stops it. The ring must be allocated before broadcasting
 * is switched on. Sample values are derived from frame numbers, so a lost or repeated frame shows.
 */
#include "rackmond/host/track/TrackBroadcast.h"
#include "rackmond/host/track/TrackBroadcastThread.h"
#include "test_support/Eventually.h"
#include "test_support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// A block whose left samples are their positions and right samples the negated positions.
juce::AudioBuffer<float> positionBlock (long long position, int frames, int channels = 2)
{
    juce::AudioBuffer<float> block (channels, frames);
    for (int i = 0; i < frames; ++i)
    {
        // A float holds whole numbers exactly up to 2^24 = 16,777,216, so == works for positions
        // below that. The longest stream whose samples are checked ends at 4000 × 256 = 1,024,000
        // frames.
        block.setSample (0, i, (float) (position + i));
        if (channels > 1)
            block.setSample (1, i, -(float) (position + i));
    }
    return block;
}

std::vector<float> interleavedPositions (long long position, int frames)
{
    std::vector<float> out;
    for (int i = 0; i < frames; ++i)
    {
        out.push_back ((float) (position + i));
        out.push_back (-(float) (position + i));
    }
    return out;
}

std::string bytesOf (const std::vector<float>& samples)
{
    // Frame 0 has a right sample of -0.0, whose bytes differ from those of 0.0, so a byte
    // comparison checks the sign bit too, which == on floats would not. The bytes are in the
    // machine's own order, which matches the wire on a little-endian host.
    return std::string (reinterpret_cast<const char*> (samples.data()), samples.size() * sizeof (float));
}

std::string littleEndian (uint64_t value, int bytes)
{
    // Shifting the value instead of copying its memory gives the same bytes on any host. The cast
    // to char keeps the low 8 bits: 300 in 4 bytes becomes 2C 01 00 00.
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back ((char) (value >> (8 * i)));
    return out;
}

void startQueue (TrackBroadcast& queue)
{
    queue.allocate();
    queue.setBroadcasting (true);
}

// A port that nobody listens on.
uint16_t deadPort()
{
    tovel_test::LoopbackListener listener;
    return listener.port();
}

// Closes a descriptor when the test ends.
struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

// A queue whose broadcast thread is connected to a peer of the test.
struct ConnectedStream
{
    explicit ConnectedStream (bool framed)
    {
        thread.applyBroadcastWord (listener.port(), framed);
        peer.fd = listener.accept();
    }
    // Declaration order is relied on twice: tests unpack the struct by position as listener,
    // queue, thread, peer, and destruction runs backwards, so the peer's socket closes first and
    // the thread goes before the queue it refers to.
    tovel_test::LoopbackListener listener;
    TrackBroadcast queue;
    TrackBroadcastThread thread { queue };
    Fd peer;
};
} // namespace

TEST (TrackBroadcastQueue, RawReadsCrossBlocksAndKeepTheRest)
{
    TrackBroadcast queue;
    startQueue (queue);
    queue.push (positionBlock (0, 512), 0);
    queue.push (positionBlock (512, 512), 512);

    std::vector<float> out (2 * 2048);
    ASSERT_EQ (queue.read (out.data(), 300), 300);
    EXPECT_EQ (std::vector<float> (out.begin(), out.begin() + 600), interleavedPositions (0, 300));
    // The second read asks for more than is queued and gets what there is: 212 frames left of the
    // first block plus 512 of the second, 724 in total.
    ASSERT_EQ (queue.read (out.data(), 2048), 724);
    EXPECT_EQ (std::vector<float> (out.begin(), out.begin() + 2 * 724), interleavedPositions (300, 724));
    EXPECT_EQ (queue.queuedBlocks(), 0);
    EXPECT_EQ (queue.queuedFrames(), 0);
}

TEST (TrackBroadcastQueue, FramedReadsTakeWholeBlocksOnly)
{
    TrackBroadcast queue;
    startQueue (queue);
    std::vector<float> out (2 * 2048);
    long long position = -7;
    EXPECT_EQ (queue.readFramed (out.data(), 2048, position), 0) << "nothing queued";

    queue.push (positionBlock (1000, 512), 1000);
    // Too little room yields 0, the same result as an empty queue, so a caller has to offer room
    // for the largest record. 2048 frames is enough because push splits longer blocks at that
    // size.
    EXPECT_EQ (queue.readFramed (out.data(), 300, position), 0) << "a block larger than the room is not split";
    EXPECT_EQ (queue.queuedFrames(), 512) << "and nothing was taken";
    ASSERT_EQ (queue.readFramed (out.data(), 2048, position), 512);
    EXPECT_EQ (position, 1000);
    EXPECT_EQ (std::vector<float> (out.begin(), out.begin() + 1024), interleavedPositions (1000, 512));

    // A raw read that ends inside a block leaves the rest as a block of its own.
    queue.push (positionBlock (2000, 512), 2000);
    ASSERT_EQ (queue.read (out.data(), 100), 100);
    // The raw read took frames 2000 to 2099. The remaining 512 - 100 = 412 frames come out framed
    // with their position moved on by 100, so it still names the first frame that follows.
    ASSERT_EQ (queue.readFramed (out.data(), 2048, position), 412);
    EXPECT_EQ (position, 2100);
    EXPECT_EQ (std::vector<float> (out.begin(), out.begin() + 824), interleavedPositions (2100, 412));
}

TEST (TrackBroadcastQueue, WhatIsQueuedAndWhatIsDropped)
{
    struct Case
    {
        const char* name;
        bool broadcasting;
        long long position;
        int frames, channels;
        int queuedFrames, queuedBlocks;
        uint64_t droppedNegative;
    };
    // Blocks pushed while broadcasting is off, or without frames, raise neither drop counter. The
    // negative position raises its own counter, and droppedFull stays 0 throughout.
    const std::vector<Case> cases {
        { "a stereo block", true, 0, 512, 2, 512, 1, 0 },
        { "nothing while not broadcasting", false, 0, 512, 2, 0, 0, 0 },
        { "a negative position is dropped and counted", true, -1, 512, 2, 0, 0, 1 },
        { "a block longer than 2048 frames becomes several records", true, 0, 5000, 2, 5000, 3, 0 },
        { "an empty block queues nothing", true, 0, 0, 2, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        TrackBroadcast queue;
        queue.allocate();
        queue.setBroadcasting (c.broadcasting);
        queue.push (positionBlock (std::max (0LL, c.position), c.frames, c.channels), c.position);
        EXPECT_EQ (queue.queuedFrames(), c.queuedFrames) << c.name;
        EXPECT_EQ (queue.queuedBlocks(), c.queuedBlocks) << c.name;
        EXPECT_EQ (queue.droppedNegative(), c.droppedNegative) << c.name;
        EXPECT_EQ (queue.droppedFull(), 0u) << c.name;
    }

    TrackBroadcast unallocated;
    unallocated.setBroadcasting (true);
    EXPECT_FALSE (unallocated.isBroadcasting()) << "broadcasting needs the ring";
}

TEST (TrackBroadcastQueue, LongBlockRecordsCarryTheirPositions)
{
    TrackBroadcast queue;
    startQueue (queue);
    queue.push (positionBlock (10000, 5000), 10000);
    std::vector<float> out (2 * 2048);
    // Each record starts where the one before it ended: 10000 + 2048 = 12048, then 14096, with 904
    // of the 5000 frames left for the last.
    const std::vector<std::pair<long long, int>> expected { { 10000, 2048 }, { 12048, 2048 }, { 14096, 904 } };
    for (const auto& [wantPosition, wantFrames] : expected)
    {
        long long position = 0;
        ASSERT_EQ (queue.readFramed (out.data(), 2048, position), wantFrames);
        EXPECT_EQ (position, wantPosition);
        EXPECT_EQ (out[0], (float) wantPosition);
    }
}

TEST (TrackBroadcastQueue, FullQueueDropsWholeBlocks)
{
    TrackBroadcast queue;
    startQueue (queue);
    // 63 × 512 = 32,256 frames leave 511 free, one short of the next block. That block is refused
    // as a whole, so a full queue causes a gap at a block edge and not a cut block.
    for (int i = 0; i < 64; ++i)
        queue.push (positionBlock (i * 512, 512), i * 512);
    // 32,767 frames fit: 63 blocks of 512, the 64th does not.
    EXPECT_EQ (queue.queuedBlocks(), 63);
    EXPECT_EQ (queue.queuedFrames(), 63 * 512);
    EXPECT_EQ (queue.droppedFull(), 1u);

    TrackBroadcast records;
    startQueue (records);
    // One-frame blocks reach the record limit first: 2100 frames is far below 32,767, yet 2100 -
    // 2047 = 53 blocks are refused.
    for (int i = 0; i < 2100; ++i)
        records.push (positionBlock (i, 1), i);
    EXPECT_EQ (records.queuedBlocks(), 2047) << "at most 2,047 records";
    EXPECT_EQ (records.droppedFull(), 2100u - 2047u);
}

TEST (TrackBroadcastQueue, DrainDropsEverything)
{
    TrackBroadcast queue;
    startQueue (queue);
    for (int i = 0; i < 4; ++i)
        queue.push (positionBlock (i * 256, 256), i * 256);
    std::vector<float> out (2 * 2048);
    // Leaves the oldest block with 156 of its 256 frames, so drain is checked with the read point
    // inside a block. The block pushed afterwards must come back whole, with its own position.
    queue.read (out.data(), 100);
    queue.drain();
    EXPECT_EQ (queue.queuedBlocks(), 0);
    EXPECT_EQ (queue.queuedFrames(), 0);
    queue.push (positionBlock (5000, 10), 5000);
    long long position = 0;
    EXPECT_EQ (queue.readFramed (out.data(), 2048, position), 10);
    EXPECT_EQ (position, 5000);
}

// Run under ThreadSanitizer too. A renderer pushes while the broadcast thread reads in both
// modes: every frame comes out once, in order, and no record outlives its samples.
TEST (TrackBroadcastQueue, ConcurrentPushAndMixedReads)
{
    TrackBroadcast queue;
    startQueue (queue);
    constexpr int blockFrames = 256;
    constexpr long long totalFrames = 4000LL * blockFrames;
    std::thread renderer ([&] {
        for (long long p = 0; p < totalFrames; p += blockFrames)
        {
            const auto block = positionBlock (p, blockFrames);
            for (;;)
            {
                // A refused block is noticed by the counter rising, and the same block is then
                // offered again. This works because the renderer is the one thread that pushes, so
                // no other push can move the counter between the two looks.
                const auto dropped = queue.droppedFull();
                queue.push (block, p);
                if (queue.droppedFull() == dropped)
                    break;
                std::this_thread::yield();
            }
        }
    });

    std::mt19937 random (5);
    std::vector<float> out (2 * 2048);
    long long next = 0;
    bool ok = true;
    while (next < totalFrames && ok)
    {
        int n = 0;
        // A raw read reports no position, so this value stays and the position check passes for
        // it; a framed read overwrites it. Raw sizes run from 1 to 700 frames, so they can end
        // inside a 256-frame block and leave the remainder to a framed read.
        long long position = next;
        if (random() % 2 == 0)
            n = queue.read (out.data(), 1 + (int) (random() % 700));
        else
            n = queue.readFramed (out.data(), 2048, position);
        if (n == 0)
        {
            std::this_thread::yield();
            continue;
        }
        ok = position == next;
        for (int i = 0; i < n && ok; ++i)
            ok = out[(size_t) (2 * i)] == (float) (next + i) && out[(size_t) (2 * i + 1)] == -(float) (next + i);
        next += n;
    }
    renderer.join();
    EXPECT_TRUE (ok) << "stream broke at frame " << next;
    EXPECT_EQ (next, totalFrames);
    EXPECT_EQ (queue.queuedBlocks(), 0);
    EXPECT_EQ (queue.queuedFrames(), 0);
}

TEST (TrackBroadcastStream, RawBytesOnTheWire)
{
    tovel_test::LoopbackListener listener;
    TrackBroadcast queue;
    TrackBroadcastThread thread (queue);
    thread.applyBroadcastWord (listener.port(), false);
    Fd peer { listener.accept() };
    ASSERT_GE (peer.fd, 0);

    queue.push (positionBlock (0, 300), 0);
    queue.push (positionBlock (300, 200, 1), 300); // mono: the channel in both places
    auto expected = interleavedPositions (0, 300);
    for (int i = 0; i < 200; ++i)
    {
        expected.push_back ((float) (300 + i));
        expected.push_back ((float) (300 + i));
    }
    EXPECT_EQ (tovel_test::readBytes (peer.fd, expected.size() * 4), bytesOf (expected));
    thread.applyBroadcastWord (0, false);
    EXPECT_FALSE (queue.isBroadcasting());
}

TEST (TrackBroadcastStream, FramedHeadersAreLittleEndian)
{
    tovel_test::LoopbackListener listener;
    TrackBroadcast queue;
    TrackBroadcastThread thread (queue);
    thread.applyBroadcastWord (listener.port(), true);
    Fd peer { listener.accept() };
    ASSERT_GE (peer.fd, 0);

    // Eight different bytes make a wrong byte order visible: the header has to begin 08 07 06 05
    // 04 03 02 01. The samples count from 0 because a float could not hold frame numbers this
    // large exactly.
    const long long far = 0x0102030405060708LL;
    queue.push (positionBlock (0, 3), far);
    queue.push (positionBlock (0, 2), -5); // dropped and counted
    queue.push (positionBlock (7, 2), 7);
    // A framed block is an 8-byte position, a 4-byte frame count and 8 bytes per stereo frame: 12
    // + 24 bytes for the first and 12 + 16 for the second, 64 in all.
    std::string expected = littleEndian ((uint64_t) far, 8) + littleEndian (3, 4) + bytesOf (interleavedPositions (0, 3))
                         + littleEndian (7, 8) + littleEndian (2, 4) + bytesOf (interleavedPositions (7, 2));
    EXPECT_EQ (tovel_test::readBytes (peer.fd, expected.size()), expected);
    EXPECT_EQ (queue.droppedNegative(), 1u);
    EXPECT_EQ (tovel_test::readBytes (peer.fd, 1, 100ms), "") << "the dropped block is never sent";
}

TEST (TrackBroadcastStream, StoppedStreamKeepsItsQueueForTheNextStart)
{
    TrackBroadcast queue;
    TrackBroadcastThread thread (queue);
    thread.applyBroadcastWord (deadPort(), false); // connecting, never connected
    queue.push (positionBlock (0, 64), 0);
    thread.applyBroadcastWord (0, false);
    EXPECT_EQ (queue.queuedFrames(), 64);

    tovel_test::LoopbackListener listener;
    thread.applyBroadcastWord (listener.port(), false);
    Fd peer { listener.accept() };
    ASSERT_GE (peer.fd, 0);
    EXPECT_EQ (tovel_test::readBytes (peer.fd, 64 * 8), bytesOf (interleavedPositions (0, 64)));
}

TEST (TrackBroadcastStream, FlushDropsWhatWasQueued)
{
    TrackBroadcast queue;
    TrackBroadcastThread thread (queue);
    thread.applyBroadcastWord (deadPort(), true);
    queue.push (positionBlock (0, 64), 0);
    queue.requestFlush();
    // The connect attempts to the dead port take about 2 s; then the idle thread drains.
    tovel_test::eventually ([&] { return queue.queuedFrames() == 0; }, 5s, 5ms);
    EXPECT_EQ (queue.queuedFrames(), 0) << "the thread drains even while not connected";
    thread.stop();
}

TEST (TrackBroadcastStream, StopWhileConnectingReturns)
{
    TrackBroadcast queue;
    TrackBroadcastThread thread (queue);
    thread.start (deadPort());
    // stop runs on its own thread so that the test can time it and report one that is still
    // blocked after 10 s.
    auto stopped = std::async (std::launch::async, [&] { thread.stop(); });
    ASSERT_EQ (stopped.wait_for (10s), std::future_status::ready) << "the connect attempts were not cancelled";
}

TEST (TrackBroadcastStream, PeerThatClosesEndsTheStreamNotTheProcess)
{
    // The test program does not ignore SIGPIPE: a plain send to the closed peer would kill it.
    tovel_test::LoopbackListener listener;
    TrackBroadcast queue;
    TrackBroadcastThread thread (queue);
    thread.applyBroadcastWord (listener.port(), false);
    {
        Fd peer { listener.accept() };
        ASSERT_GE (peer.fd, 0);
    }
    tovel_test::eventually (
        [&] {
            // One push may not be enough: TCP can accept a write after the peer has closed, and
            // the error comes with a later one. So audio is pushed at each poll until the thread
            // notices.
            if (! thread.isConnected())
                return true;
            queue.push (positionBlock (0, 512), 0);
            return false;
        },
        2s, 5ms);
    EXPECT_FALSE (thread.isConnected()) << "the failed write ended the stream";
    thread.applyBroadcastWord (0, false);
}

TEST (TrackBroadcastStream, PeerThatStopsReadingDoesNotHangTheStop)
{
    ConnectedStream stream (true);
    auto& [listener, queue, thread, peer] = stream;
    ASSERT_GE (peer.fd, 0);

    // Push until the socket is full: the queue then stays full while nothing is pushed, because
    // the thread is stuck in a write.
    long long position = 0;
    bool blocked = false;
    // One round offers 16 × 2048 = 32,768 frames, one more than the queue holds. After each 20th
    // round nothing is pushed for 200 ms: a thread that can still write would empty the queue in
    // that time, so frames left over mean that its write is blocked.
    for (int round = 0; round < 400 && ! blocked; ++round)
    {
        for (int i = 0; i < 16; ++i)
        {
            queue.push (positionBlock (position, 2048), position);
            position += 2048;
        }
        std::this_thread::sleep_for (2ms);
        if (round % 20 == 19)
        {
            std::this_thread::sleep_for (200ms);
            blocked = queue.queuedFrames() > 0;
        }
    }
    ASSERT_TRUE (blocked) << "the peer never filled up";

    auto stopped = std::async (std::launch::async, [&] { thread.applyBroadcastWord (0, false); });
    const bool returned = stopped.wait_for (10s) == std::future_status::ready;
    // Shutting the connection down makes the blocked write fail, so the wait below can end even
    // when the check has failed.
    if (! returned)
        ::shutdown (peer.fd, SHUT_RDWR); // lets the test end
    EXPECT_TRUE (returned) << "broadcast 0 hung on a blocked write";
    stopped.wait();
    EXPECT_FALSE (thread.isStarted());
}

// A peer that stops pulling and comes back gets what is current: the socket holds about one chunk
// and the queue drops its oldest blocks meanwhile, so little of the stall's old audio waits.
TEST (TrackBroadcastStream, APeerThatResumesGetsCurrentAudio)
{
    ConnectedStream stream (true);
    auto& [listener, queue, thread, peer] = stream;
    ASSERT_GE (peer.fd, 0);
    // The peer's own buffer kept small, so what waits for it is what the engine held back.
    const int receiveBuffer = 16384;
    ::setsockopt (peer.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);

    // A renderer's pace: 256 frames every 5.33 ms.
    std::atomic<long long> pushed { 0 };
    std::atomic<bool> run { true };
    std::thread renderer ([&] {
        auto due = std::chrono::steady_clock::now();
        for (long long position = 0; run; position += 256)
        {
            queue.push (positionBlock (position, 256), position);
            pushed = position + 256;
            // Adding to the due time, instead of sleeping a fixed time, keeps the average pace
            // when a wake-up comes late. The 2 s stall therefore covers about 96,000 frames.
            due += std::chrono::microseconds (5333);
            std::this_thread::sleep_until (due);
        }
    });
    // One framed block: its position, or -1 when none came in time.
    const auto nextBlock = [&] (std::chrono::milliseconds wait) {
        // Header and payload are both read in full, which leaves the socket at the start of the
        // next header. Without the payload read, samples would be taken for a position and a frame
        // count.
        const auto header = tovel_test::readBytes (peer.fd, 12, wait);
        if (header.size() < 12)
            return -1LL;
        long long position = 0;
        int32_t frames = 0;
        std::memcpy (&position, header.data(), 8);
        std::memcpy (&frames, header.data() + 8, 4);
        EXPECT_EQ (tovel_test::readBytes (peer.fd, (size_t) frames * 8, 1s).size(), (size_t) frames * 8);
        return position;
    };

    for (const auto end = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < end;)
        ASSERT_GE (nextBlock (1s), 0);
    std::this_thread::sleep_for (2s); // the peer stops pulling

    long long oldFrames = 0;
    // A block counts as old while it lies more than 24,000 frames behind the renderer, which keeps
    // running: with 110,000 frames pushed, a block at 80,000 counts and one at 90,000 ends the
    // loop. A position of -1 ends it too.
    for (long long position = nextBlock (1s); position >= 0 && position + 24000 < pushed; position = nextBlock (1s))
        oldFrames += 256;
    run = false;
    renderer.join();
    EXPECT_LT (oldFrames, 14400) << "less than 0.3 s of audio older than 0.5 s, not the 2 s stall";
    thread.applyBroadcastWord (0, false);
}
