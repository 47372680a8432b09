// The master broadcaster against a real loopback listener: exact bytes, whole-block drops, and peers
// that close or stop reading.
#include "rackmond/host/master/MasterBroadcast.h"
#include "test_support/Eventually.h"
#include "test_support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// Left is the frame's index in the test's own count, right its negative.
struct Source
{
    // Counts the frames handed to push, refused ones included, so a dropped block shows up as a
    // jump in the received values. A float holds each integer exactly up to 16777216, and the
    // largest count here is 4096000.
    int64_t next = 0;
    void push (MasterBroadcast& broadcast, int frames, int channels = 2)
    {
        std::vector<float> left ((size_t) frames), right ((size_t) frames);
        for (int i = 0; i < frames; ++i)
        {
            left[(size_t) i] = (float) (next + i);
            right[(size_t) i] = -(float) (next + i);
        }
        // Both pointers are filled even when channels is 1; the count alone tells the broadcaster
        // to ignore the right one.
        const float* ch[2] = { left.data(), right.data() };
        broadcast.push (ch, channels, frames);
        next += frames;
    }
};

// Builds the wire image: 8 bytes per frame, left then right, in the machine's own byte order. With
// mono set, the right value repeats the left.
std::string expectedBytes (int64_t from, int64_t frames, bool mono = false)
{
    std::string out;
    for (int64_t i = from; i < from + frames; ++i)
    {
        // The cast comes before the minus, as in Source::push, so frame 0 gives -0.0f on the right
        // in both. The comparison is bytewise, where 0.0f and -0.0f differ.
        const float pair[2] = { (float) i, mono ? (float) i : -(float) i };
        out.append (reinterpret_cast<const char*> (pair), sizeof pair);
    }
    return out;
}

template <typename Predicate>
bool eventually (Predicate p, std::chrono::milliseconds timeout = 5s) { return tovel_test::eventually (p, timeout, 1ms); }

uint16_t unusedPort()
{
    // The probe is destroyed on return, so the caller gets a port number with no listener of its
    // own behind it.
    tovel_test::LoopbackListener probe;
    return probe.port();
}

/** A listener bound to a chosen port, for a sender that is already trying to connect. */
int listenOn (uint16_t port)
{
    // The caller owns the returned descriptor and closes it; -1 means that bind or listen failed
    // and the socket is already closed.
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::bind (fd, (const sockaddr*) &addr, sizeof addr) != 0 || ::listen (fd, 4) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}
} // namespace

TEST (MasterBroadcast, StreamsTheBlocksAsRawStereoFloats)
{
    struct Case { const char* name; int blockFrames; int blocks; int channels; };
    const std::vector<Case> cases {
        { "256-frame stereo blocks", 256, 200, 2 },
        { "odd 113-frame blocks", 113, 300, 2 },
        { "a mono device sends left twice", 512, 50, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tovel_test::LoopbackListener listener;
        MasterBroadcast broadcast;
        broadcast.start (listener.port());
        // Blocks are pushed only once the connection stands, so the FIFO starts draining straight
        // away.
        const int peer = listener.accept();
        ASSERT_GE (peer, 0);
        Source source;
        for (int b = 0; b < c.blocks; ++b)
        {
            source.push (broadcast, c.blockFrames, c.channels);
            // The pause lets the sender catch up. The largest case pushes 16 × 512 = 8192 frames
            // between pauses, about a quarter of the FIFO, so no block should be dropped.
            if (b % 16 == 15)
                std::this_thread::sleep_for (2ms);
        }
        const int64_t frames = (int64_t) c.blocks * c.blockFrames;
        const auto got = tovel_test::readBytes (peer, (size_t) frames * 8);
        EXPECT_TRUE (got == expectedBytes (0, frames, c.channels == 1)) << got.size() << " bytes";
        broadcast.stop();
        // Checked without waiting: the sender must have ended by the time stop returns.
        EXPECT_FALSE (broadcast.isSending());
        ::close (peer);
    }
}

TEST (MasterBroadcast, AFullFifoDropsWholeBlocks)
{
    const uint16_t port = unusedPort();
    MasterBroadcast broadcast;
    broadcast.start (port); // nothing listens yet: the sender keeps trying, nothing leaves the FIFO
    Source source;
    // Four blocks make 32000 frames and leave room for 767. The fifth is refused whole, yet Source
    // still counts it, so the next value pushed is 40000.
    for (int b = 0; b < 5; ++b)
        source.push (broadcast, 8000); // the fifth does not fit
    source.push (broadcast, 767);      // fits exactly: the FIFO holds 32767 frames
    source.push (broadcast, 1);        // full
    // The listener appears only after the last push, so the FIFO's content is settled before the
    // first frame can leave.
    const int listenFd = listenOn (port);
    ASSERT_GE (listenFd, 0);
    const int peer = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE (peer, 0);
    // Asks for two frames more than the 32767 expected, so a surplus frame would show in the size.
    // With the right amount, the read ends by its 1 s limit.
    const auto got = tovel_test::readBytes (peer, 32768 * 8 + 8, 1s);
    const std::string want = expectedBytes (0, 32000) + expectedBytes (40000, 767);
    EXPECT_EQ (got.size(), want.size());
    EXPECT_TRUE (got == want);
    broadcast.stop();
    ::close (peer);
    ::close (listenFd);
}

TEST (MasterBroadcast, APeerThatClosesEndsOnlyTheSender)
{
    tovel_test::LoopbackListener listener;
    MasterBroadcast broadcast;
    broadcast.start (listener.port());
    const int peer = listener.accept();
    ASSERT_GE (peer, 0);
    ::close (peer);
    // Writes to the closed peer fail with EPIPE; SIGPIPE would end this test program.
    Source source;
    // Pushing has to be repeated: the first write after the peer closes can still succeed, and
    // only a later one fails once the peer's reset has arrived.
    ASSERT_TRUE (eventually ([&] {
        source.push (broadcast, 2048);
        return ! broadcast.isSending();
    }));
    // Blocks still enter the FIFO until it is full; a new start streams again.
    source.push (broadcast, 256);
    tovel_test::LoopbackListener second;
    broadcast.start (second.port());
    const int peer2 = second.accept();
    ASSERT_GE (peer2, 0);
    source.push (broadcast, 256);
    // The first bytes on the new connection are the block pushed after the restart. The 256 frames
    // queued before it must be gone, so start discards what the FIFO held.
    EXPECT_TRUE (tovel_test::readBytes (peer2, 256 * 8) == expectedBytes (source.next - 256, 256));
    broadcast.stop();
    ::close (peer2);
}

TEST (MasterBroadcast, APeerThatStopsReadingDoesNotHoldUpStartOrStop)
{
    for (const bool restart : { false, true })
    {
        SCOPED_TRACE (restart ? "start while the sender waits" : "stop while the sender waits");
        tovel_test::LoopbackListener listener;
        MasterBroadcast broadcast;
        broadcast.start (listener.port());
        const int peer = listener.accept();
        ASSERT_GE (peer, 0);
        // A small receive buffer makes the connection fill up after less data, so the sender gets
        // stuck sooner.
        const int small = 4096;
        ::setsockopt (peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // Fill the socket and the FIFO: the sender ends up waiting for room.
        Source source;
        // Offers 2000 × 2048 = 4096000 frames, over 32 MB, while the peer reads nothing. The short
        // sleeps give the sender time to move data from the FIFO into the socket.
        for (int b = 0; b < 2000; ++b)
        {
            source.push (broadcast, 2048);
            if (b % 8 == 0)
                std::this_thread::sleep_for (1ms);
        }
        // Waiting for room counts as sending; a stalled peer is not treated as a closed one.
        EXPECT_TRUE (broadcast.isSending());

        const auto before = std::chrono::steady_clock::now();
        tovel_test::LoopbackListener second;
        if (restart)
            broadcast.start (second.port());
        else
            broadcast.stop();
        // The call must interrupt a sender that is blocked on the full socket, not wait for the
        // peer to read.
        EXPECT_LT (std::chrono::steady_clock::now() - before, 1s);
        if (restart)
        {
            const int peer2 = second.accept();
            ASSERT_GE (peer2, 0);
            source.push (broadcast, 100);
            // 800 bytes are the 100 newest frames: the backlog meant for the stalled peer must not
            // reach the new one.
            EXPECT_TRUE (tovel_test::readBytes (peer2, 800) == expectedBytes (source.next - 100, 100));
            ::close (peer2);
        }
        // In the stop case this is a second stop in a row, which must be harmless.
        broadcast.stop();
        ::close (peer);
    }
}

// With no sender present, stop has nothing to end and push can at most queue its block; neither
// may make the broadcaster report that it is sending.
TEST (MasterBroadcast, StopBeforeAnyStartAndPushWhileStopped)
{
    MasterBroadcast broadcast;
    broadcast.stop();
    Source source;
    source.push (broadcast, 256);
    EXPECT_FALSE (broadcast.isSending());
}
