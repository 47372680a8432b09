// The master input end to end: frames streamed over a real loopback connection, mixed into device
// blocks as a jitter buffer or by position, and the receiver's life with its peer.
#include "rackmond/host/master/MasterInput.h"
#include "rackmond/host/tests/MasterStreamFrames.h"
#include "test_support/Eventually.h"
#include "test_support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <unistd.h>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
using namespace master_frames;
using namespace std::chrono_literals;

juce::var stats (const MasterInput& input)
{
    return juce::JSON::parse (input.statsJson());
}

// A key that is absent converts to 0, so a misspelt name looks like a zero counter.
// StatsJsonHasItsKeysInOrder pins the names.
int64_t stat (const MasterInput& input, const char* key)
{
    return static_cast<juce::int64> (stats (input)[key]);
}

template <typename Predicate>
bool eventually (Predicate p, std::chrono::milliseconds timeout = 5s) { return tovel_test::eventually (p, timeout, 1ms); }

// Starts as silence, so whatever mixInto adds is the block's whole content.
struct Block
{
    explicit Block (int frames) : left ((size_t) frames, 0.0f), right ((size_t) frames, 0.0f) {}
    float* channels[2] { nullptr, nullptr };
    float* const* outputs()
    {
        // The pointers are set on each call, not in the constructor, so a copied Block hands out
        // its own samples and not those of the block it came from.
        channels[0] = left.data();
        channels[1] = right.data();
        return channels;
    }
    std::vector<float> left, right;
};

/** A master input at 48 kHz connected to a peer in the test, its start-up reset already done. */
struct StreamedInput
{
    // The order matters: accept needs the connection that start begins, and the last mix uses up
    // the reset that start leaves pending. Without it, a test's first mix after sending would be
    // spent on that reset.
    explicit StreamedInput (uint32_t mode = 1)
    {
        input.prepare (48000.0);
        input.setMode ((int) mode);
        input.start (listener.port());
        peer = listener.accept();
        mix (16);
    }
    // A test that closes the peer itself sets it to -1, so the descriptor is not closed twice.
    ~StreamedInput()
    {
        if (peer >= 0)
            ::close (peer);
    }

    // The receiver works on its own thread, so written bytes are not yet mixable frames; this
    // waits until they are. expectFill is the total fill to reach, not the amount added: sending
    // one frame on top of 959 waits for 960.
    void send (const Bytes& bytes, int64_t expectFill)
    {
        ASSERT_TRUE (tovel_test::writeAll (peer, text (bytes)));
        ASSERT_TRUE (eventually ([&] { return stat (input, "fill") >= expectFill; })) << input.statsJson();
    }

    // An anchor of -1 means that the block has no play position.
    Block mix (int frames, int64_t anchor = -1)
    {
        Block block (frames);
        input.mixInto (block.outputs(), 2, frames, anchor, input.mode());
        return block;
    }

    // Members are destroyed in reverse order, so the input goes before the listener it connected
    // to.
    tovel_test::LoopbackListener listener;
    MasterInput input;
    int peer = -1;
};

// Checks count frames of the block, beginning at index from, against consecutive stream positions:
// left carries the position, right its negative.
void expectStreamValues (const Block& block, int from, int count, int64_t firstPosition)
{
    for (int i = 0; i < count; ++i)
    {
        ASSERT_EQ (block.left[(size_t) (from + i)], (float) (firstPosition + i)) << "frame " << from + i;
        ASSERT_EQ (block.right[(size_t) (from + i)], (float) -(firstPosition + i)) << "frame " << from + i;
    }
}
} // namespace

TEST (MasterInput, PrimesToTheLeadBeforePlaying)
{
    StreamedInput s;
    ASSERT_TRUE (s.peer >= 0);
    // The lead is 960 frames, 20 ms at 48 kHz. With 959 the block stays silent and takes nothing
    // from the buffer; one more frame starts playback at position 1.
    s.send (stream (1, 959), 959);
    const auto early = s.mix (256);
    EXPECT_EQ (early.left, std::vector<float> (256, 0.0f));
    EXPECT_EQ (stat (s.input, "consumed"), 0);

    s.send (stream (960, 1), 960);
    expectStreamValues (s.mix (256), 0, 256, 1);
    // Once primed, playing goes on below the lead: only 704 frames were left before this block.
    expectStreamValues (s.mix (256), 0, 256, 257);
    EXPECT_EQ (stat (s.input, "consumed"), 512);
    EXPECT_EQ (stat (s.input, "underruns"), 0);
}

TEST (MasterInput, UnderrunPlaysWhatIsThereAndConcealsTheRest)
{
    StreamedInput s;
    s.send (stream (1, 1000), 1000);
    const auto block = s.mix (1024);
    expectStreamValues (block, 0, 1000, 1);
    // The first concealed frame repeats the last real one at full level and each later one is
    // multiplied by this factor: 1000, then about 959.2, and so on.
    const float decay = (float) std::exp (-1.0 / 24.0);
    float l = 1000.0f, r = -1000.0f;
    for (size_t i = 1000; i < 1024; ++i)
    {
        EXPECT_EQ (block.left[i], l) << i;
        EXPECT_EQ (block.right[i], r) << i;
        // Repeated multiplication matches the input's rounding step by step; computing each power
        // afresh could differ in the last bit and fail the exact comparison.
        l *= decay;
        r *= decay;
    }
    EXPECT_EQ (stat (s.input, "underruns"), 1);
    EXPECT_EQ (stat (s.input, "concealed"), 24);
    EXPECT_EQ (stat (s.input, "consumed"), 1000);

    // Unprimed again: the next block waits for the lead.
    s.send (stream (1001, 500), 500);
    EXPECT_EQ (s.mix (256).left, std::vector<float> (256, 0.0f));
}

TEST (MasterInput, TrimsABufferThatStaysFarAboveTheLead)
{
    StreamedInput s;
    s.send (stream (0, 60000, 8192), 60000);
    // 46 blocks play 47104 frames, still under 50 × 960 = 48000, so nothing is trimmed although
    // the fill is above 6 × 960 = 5760 throughout.
    for (int block = 1; block <= 46; ++block)
        s.mix (1024);
    EXPECT_EQ (stat (s.input, "drained"), 0);
    // The 47th block has played 48128 > 50 × lead frames above 6 × lead: trimmed to 3 × lead.
    const auto trimmed = s.mix (1024);
    // 60000 - 47104 = 12896 frames remain before this block; trimming to 2880 discards 10016.
    EXPECT_EQ (stat (s.input, "drained"), 60000 - 46 * 1024 - 2880);
    // The trim comes before the mixing, so this same block already plays from position 57120.
    expectStreamValues (trimmed, 0, 1024, 60000 - 2880);
    EXPECT_EQ (stat (s.input, "fill"), 2880 - 1024);
}

TEST (MasterInput, ModeTwoConsumesWithoutMixing)
{
    // Mode 2 primes and drains like mode 1, so the buffer does not build up, but it adds nothing
    // to the output and reports "on" as 0.
    StreamedInput s (2);
    s.send (stream (0, 2000), 2000);
    const auto block = s.mix (1024);
    EXPECT_EQ (block.left, std::vector<float> (1024, 0.0f));
    EXPECT_EQ (stat (s.input, "consumed"), 1024);
    EXPECT_EQ (stat (s.input, "on"), 0);
    EXPECT_EQ (stat (s.input, "mixMode"), 2);
}

TEST (MasterInput, PositionalMixFollowsTheAnchor)
{
    // Output frame i wants position anchor + offset + i, while the buffer holds 47000 to 47999.
    // posEarly counts frames wanted beyond the buffer's end, posLate those wanted before its
    // start. The match fields say where in the block real stream frames begin, how many there are
    // and the first one's position.
    struct Case
    {
        const char* name;
        int64_t anchor, offset;
        int64_t posEarly, posLate, consumed;
        int matchFrom, matchCount;
        int64_t matchPosition;
    };
    // Traced for the third case: the block wants 47200 onwards, so 200 buffered frames are
    // skipped, 800 play and the last 224 are early. All 1000 count as consumed. In the fourth it
    // wants 46500 onwards, so 500 frames are late and 524 play, leaving 476 in the buffer.
    const std::vector<Case> cases {
        { "anchor just past the buffer is early for the whole block", 48000, 0, 1024, 0, 1000, 0, 0, 0 },
        { "anchor on the buffer's start plays it in place", 47000, 0, 24, 0, 1000, 0, 1000, 47000 },
        { "an offset shifts the wanted positions", 46000, 1200, 224, 0, 1000, 0, 800, 47200 },
        { "anchor before the buffer is late, then plays", 46000, 500, 0, 500, 524, 500, 524, 47000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StreamedInput s;
        s.input.mapToPosition (c.offset);
        s.send (stream (47000, 1000), 1000);
        const auto block = s.mix (1024, c.anchor);
        EXPECT_EQ (stat (s.input, "posEarly"), c.posEarly);
        EXPECT_EQ (stat (s.input, "posLate"), c.posLate);
        EXPECT_EQ (stat (s.input, "consumed"), c.consumed);
        EXPECT_EQ (stat (s.input, "pos"), 1);
        // The stamp is the wanted position with the offset added; the playhead is the anchor as
        // passed in.
        EXPECT_EQ (stat (s.input, "mixStamp"), c.anchor + c.offset);
        EXPECT_EQ (stat (s.input, "mixPlayhead"), c.anchor);
        expectStreamValues (block, c.matchFrom, c.matchCount, c.matchPosition);

        s.input.clearPositional();
        // A valid anchor is passed again, so only the clearing can account for "pos" going to 0.
        s.mix (16, c.anchor + 1024);
        EXPECT_EQ (stat (s.input, "pos"), 0);
    }
}

TEST (MasterInput, SwitchingOffAndOnEmptiesTheBuffer)
{
    StreamedInput s;
    s.send (stream (0, 2000), 2000);
    // No block is mixed between off and on, yet the reset must still be pending when the next one
    // comes.
    s.input.setMode (0);
    s.input.setMode (1);
    s.mix (256); // the reset
    EXPECT_EQ (stat (s.input, "fill"), 0);
    s.input.setMode (2); // on to on: nothing is emptied
    s.send (stream (2000, 1000), 1000);
    s.mix (256);
    // Had the change to mode 2 armed a reset, this block would have dropped the 1000 new frames.
    // The count also shows that the 2000 emptied earlier were not booked as consumed.
    EXPECT_EQ (stat (s.input, "consumed"), 256);
    // A mode outside the known ones is treated as off.
    s.input.setMode (9);
    EXPECT_EQ (stat (s.input, "mixMode"), 0);
}

TEST (MasterInput, ANewSessionKeepsItsOwnFirstFrames)
{
    // Both sessions arrive before the next device block: the reset drops the old session's frames
    // and keeps every frame of the new one.
    StreamedInput s;
    // Four frames of 500 samples cover positions 10000 to 11999 under session 6.
    Bytes newSession;
    for (int64_t at = 0; at < 2000; at += 500)
        newSession = cat ({ newSession, v2 (10000 + at, 500, 6) });
    // Waiting for 3000 proves that both sessions sit in the buffer together before the reset.
    s.send (cat ({ v2 (0, 1000, 5), newSession }), 3000);
    s.mix (16); // the session's reset
    // The block that carries out the reset plays nothing, so all 2000 new frames are still there.
    EXPECT_EQ (stat (s.input, "fill"), 2000);
    EXPECT_EQ (stat (s.input, "sessionGen"), 6);
    expectStreamValues (s.mix (1024), 0, 1024, 10000);
}

TEST (MasterInput, StatsJsonHasItsKeysInOrder)
{
    // Neither prepared nor started: -1 stands for no position yet, and the comparison of the whole
    // string fixes names, order and initial values.
    MasterInput input;
    EXPECT_EQ (input.statsJson(),
               "{\"fill\":0,\"received\":0,\"gaps\":0,\"underruns\":0,\"dropped\":0,\"drained\":0,\"on\":0,"
               "\"mixMode\":0,\"mixPlayhead\":-1,\"mixStamp\":-1,\"pos\":0,\"posEarly\":0,\"posLate\":0,"
               "\"consumed\":0,\"sessionGen\":0,\"transportGen\":0,\"staleSession\":0,\"staleTransport\":0,"
               "\"v2Frames\":0,\"badFrames\":0,\"frameVersion\":2,\"concealed\":0}");
}

TEST (MasterInput, ReceiverEndsWhenItsPeerCloses)
{
    StreamedInput s;
    // The last frame is refused and adds nothing to the fill. Its count is awaited separately
    // below, since the fill can reach 1000 before that frame has been parsed.
    s.send (cat ({ stream (0, 1000), v2 (1000, 100, 0, 0, 513) }), 1000);
    EXPECT_TRUE (s.input.isReceiving());
    EXPECT_TRUE (eventually ([&] { return stat (s.input, "badFrames") == 1; }));
    ::close (s.peer);
    s.peer = -1;
    EXPECT_TRUE (eventually ([&] { return ! s.input.isReceiving(); }, 2s));
    // What arrived before the close still plays.
    expectStreamValues (s.mix (256), 0, 256, 0);
}

TEST (MasterInput, StopEndsAReceiverThatCannotConnect)
{
    // The inner scope ends the listener and keeps only its number, so connection attempts find
    // nobody.
    int port = 0;
    {
        tovel_test::LoopbackListener closed;
        port = closed.port();
    }
    MasterInput input;
    input.start (port);
    // True while still trying to connect: it reports that the receiver is running, not that a peer
    // was found.
    EXPECT_TRUE (eventually ([&] { return input.isReceiving(); }));
    const auto before = std::chrono::steady_clock::now();
    input.stop();
    EXPECT_LT (std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE (input.isReceiving());
}

TEST (MasterInput, ANewStartReplacesTheConnection)
{
    StreamedInput s;
    s.send (stream (0, 2000), 2000);
    tovel_test::LoopbackListener second;
    s.input.start (second.port());
    const int peer = second.accept();
    ASSERT_GE (peer, 0);
    // The old peer sees its connection closed.
    EXPECT_TRUE (tovel_test::readBytes (s.peer, 1, 2s).empty());
    s.mix (16); // the start's reset
    EXPECT_EQ (stat (s.input, "fill"), 0);
    // Written directly because send uses the fixture's own peer, which is the old connection.
    ASSERT_TRUE (tovel_test::writeAll (peer, text (stream (5000, 1000))));
    ASSERT_TRUE (eventually ([&] { return stat (s.input, "fill") >= 1000; }));
    expectStreamValues (s.mix (960), 0, 960, 5000);
    ::close (peer);
}

TEST (MasterInput, PositionalReadsStayAlignedWhileTheReceiverWrites)
{
    // The device thread mixes by position while the receiver keeps writing: every output frame is
    // either the stream frame at its wanted position (values name positions) or the concealment of
    // the last frame taken, never a frame from elsewhere.
    StreamedInput s;
    s.input.mapToPosition (0);
    std::atomic<bool> sending { true };
    std::atomic<int64_t> playedTo { 0 };
    std::thread sender ([&] {
        int64_t at = 0;
        // The limit stays below 16777216, so each position is still an exact float and a misplaced
        // frame cannot pass by rounding.
        while (sending && at < 4'000'000)
        {
            // Stay well inside the FIFO: an overflow would fill the dropped span with silence.
            if (at - playedTo.load() > 65536)
            {
                std::this_thread::sleep_for (100us);
                continue;
            }
            if (! tovel_test::writeAll (s.peer, text (stream (at, 2048, 256))))
                break;
            at += 2048;
        }
    });
    // Runs on each way out, including a failed ASSERT, where destroying a thread not yet joined
    // would terminate the program. The flag ends the loop, shutdown releases a write that waits
    // for room, and only then can join return. Being declared last, it runs before the fixture
    // closes the peer.
    struct StopSender
    {
        std::atomic<bool>& sending;
        std::thread& sender;
        int peer;
        ~StopSender()
        {
            sending = false;
            ::shutdown (peer, SHUT_RDWR);
            sender.join();
        }
    } stopSender { sending, sender, s.peer };

    const float decay = (float) std::exp (-1.0 / 24.0);
    // The value a concealed frame must have next. Zero also covers the silence before the first
    // frame is taken.
    float last = 0.0f;
    int64_t anchor = 0;
    uint64_t taken = 0;
    for (int block = 0; block < 20000 && taken < 256 * 2000; ++block)
    {
        const auto b = s.mix (256, anchor);
        uint64_t takenHere = 0;
        for (int i = 0; i < 256; ++i)
        {
            const float v = b.left[(size_t) i];
            // A frame counts as taken only if it has its wanted position's value and differs from
            // the expected concealment. Position 0 equals the initial 0, so it passes as
            // concealment, which changes nothing.
            if (v == (float) (anchor + i) && v != last)
            {
                last = v;
                ++takenHere;
                continue;
            }
            ASSERT_EQ (v, last) << "block " << block << " frame " << i << " wanted " << anchor + i;
            last *= decay;
        }
        taken += takenHere;
        // Keep the play position with the stream: wait for it when the block found nothing.
        if (takenHere > 0)
            playedTo = anchor += 256;
        else
            std::this_thread::sleep_for (200us);
    }
    // At least 100 blocks' worth must be real stream frames, otherwise a run of pure silence would
    // pass.
    EXPECT_GT (taken, 256u * 100);
}
