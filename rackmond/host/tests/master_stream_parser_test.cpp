// The master input's stream parser over plain bytes: headers, sessions, gaps, overlaps, splits and
// recovery from a corrupted frame.
#include "rackmond/host/master/MasterStreamParser.h"
#include "rackmond/host/tests/MasterStreamFrames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{
using namespace master_frames;

struct StoredFrame
{
    int64_t position;
    float left, right;
    bool silent;
    // The silent flag takes part in the comparison, because a real frame at position 0 also has
    // zero samples and could not otherwise be told from filled-in silence.
    bool operator== (const StoredFrame&) const = default;
};

/** A bounded store standing in for the FIFO. */
struct RecordingSink : MasterStreamSink
{
    // Nothing is ever taken out of this sink, so the capacity limits the total over a whole
    // stream, audio and silence together.
    explicit RecordingSink (size_t cap = 1 << 20, uint32_t m = 1) : capacity (cap), modeValue (m) {}
    uint32_t streamMode() const override { return modeValue; }
    int storeFrames (int64_t position, const float* interleaved, int frames) override
    {
        // Takes as much as fits and returns that number, which lets the parser count the rest as
        // dropped. With a capacity of 150, the second frame of 100 stores 50 and drops 50. The
        // count never exceeds the capacity, so the subtraction cannot wrap.
        const int n = (int) std::min<size_t> ((size_t) frames, capacity - stored.size());
        for (int i = 0; i < n; ++i)
            stored.push_back ({ position + i, interleaved[2 * i], interleaved[2 * i + 1], false });
        return n;
    }
    int storeSilence (int64_t position, int frames) override
    {
        const int n = (int) std::min<size_t> ((size_t) frames, capacity - stored.size());
        for (int i = 0; i < n; ++i)
            stored.push_back ({ position + i, 0.0f, 0.0f, true });
        return n;
    }
    // True from the first stored frame on. The parser's handling of a very long gap depends on
    // this answer.
    bool holdsFrames() const override { return ! stored.empty(); }
    void sessionStarted() override { ++sessions; }

    size_t capacity;
    uint32_t modeValue;
    std::vector<StoredFrame> stored;
    int sessions = 0;
};

struct FrameRun
{
    int64_t position;
    int64_t frames;
    bool silent;
};

// Builds the expected frames with the left sample equal to the position and the right one its
// negative, which is the content the frame builders give their samples. A wrong trim or shift
// therefore shows in the samples as well as in the position.
std::vector<StoredFrame> expand (const std::vector<FrameRun>& runs)
{
    std::vector<StoredFrame> out;
    for (const auto& r : runs)
        for (int64_t i = 0; i < r.frames; ++i)
        {
            const auto q = r.position + i;
            out.push_back ({ q, r.silent ? 0.0f : (float) q, r.silent ? 0.0f : (float) -q, r.silent });
        }
    return out;
}

// The defaults are zero, so a case names only the counters it expects to move, and the others are
// still checked to be 0.
struct Counts
{
    uint64_t v2 = 0, bad = 0, stale = 0, transportChanges = 0, gaps = 0, dropped = 0;
    int sessions = 0;
};

struct Outcome
{
    std::vector<StoredFrame> stored;
    uint64_t v2, bad, stale, transportChanges, gaps, dropped, received;
    int sessions;
    size_t pending;
    // Comparing all members, pending bytes included, means that two ways of splitting a stream
    // must also leave the parser holding the same remainder.
    bool operator== (const Outcome&) const = default;
};

// The cuts are ascending byte offsets within the stream. Each feed runs from the previous cut to
// the next, and the last one takes the remainder; without cuts the whole stream goes in at once.
Outcome parse (const Bytes& stream, const std::vector<size_t>& cuts = {}, size_t capacity = 1 << 20, uint32_t mode = 1)
{
    RecordingSink sink (capacity, mode);
    MasterStreamCounters counters;
    MasterStreamParser parser (sink, counters);
    size_t at = 0;
    for (size_t cut : cuts)
    {
        parser.feed (stream.data() + at, cut - at);
        at = cut;
    }
    parser.feed (stream.data() + at, stream.size() - at);
    return { sink.stored, counters.v2Frames, counters.badFrames, counters.staleSession, counters.staleTransport,
             counters.gaps, counters.dropped, counters.received, sink.sessions, parser.pendingBytes() };
}

// A fixed seed gives the same bytes on each run. They come from bits 16 to 23 because the low bits
// of such a generator repeat after short periods.
Bytes garbage (size_t n)
{
    Bytes out (n);
    uint32_t x = 12345;
    for (auto& b : out)
    {
        x = x * 1103515245u + 12345u;
        b = (uint8_t) (x >> 16);
    }
    return out;
}

// The odd 37 bytes push the following headers off any even alignment, so the search has to step
// byte by byte. Frames 100 to 199 are lost and come back as silence.
const Bytes corruptedStream = cat ({ v2 (0, 100), v2 (100, 100, 0, 0, 513), garbage (37), v2 (200, 100), v2 (300, 64) });
// The legacy header at 100 announces no frames. It leaves no gap, since the next frame also begins
// at 100, and it is not counted as bad: that counter moves only for format 2 headers in these
// tests.
const Bytes legacyRecovery = cat ({ legacy (0, 100), legacy (100, 0), legacy (100, 100), legacy (200, 100), legacy (300, 100) });
// After a bad header, a legacy frame of 30 whose samples begin with two frames that also continue
// the stream: the outer one is confirmed only once the frame after it has arrived.
const Bytes framesInsideSamples = cat ({ legacy (0, 10), legacy (10, 0), legacy (10, 0, 30), legacy (10, 5), legacy (15, 5),
                                         Bytes (136, 0), legacy (40, 10), legacy (50, 10) });
} // namespace

TEST (MasterStreamParser, StreamsOfFrames)
{
    struct Case
    {
        const char* name;
        Bytes stream;
        std::vector<FrameRun> runs;
        Counts counts;
        size_t capacity = 1 << 20;
        uint32_t mode = 1;
    };
    // A stale frame still counts as a parsed format 2 frame, and staleness is counted in audio
    // frames, hence .v2 = 3 with .stale = 100. Sessions compare across the 32-bit wrap, so 1
    // follows 0xffffffff. In the frame count 0 case the first frame keeps its real count of 4, and
    // the bad one is v2 (0, 0). For the long gap, 32768 frames of silence are stored from 100 on,
    // and then the 100 frames of audio are dropped.
    const std::vector<Case> cases {
        { "contiguous format 2 frames are stored", cat ({ v2 (0, 100), v2 (100, 50) }), { { 0, 150, false } }, { .v2 = 2 } },
        { "legacy frames are stored", cat ({ legacy (0, 64), legacy (64, 64) }), { { 0, 128, false } }, {} },
        { "legacy and format 2 frames mix", cat ({ legacy (0, 10), v2 (10, 10) }), { { 0, 20, false } }, { .v2 = 1 } },
        { "version 513 is a bad frame", cat ({ v2 (0, 100, 0, 0, 513), v2 (100, 100) }), { { 100, 100, false } }, { .v2 = 1, .bad = 1 } },
        { "frame count 0 is a bad frame", cat ({ v2 (0, 4, 0, 0, 514, 0) , v2 (0, 0), v2 (50, 10) }), { { 0, 4, false }, { 4, 46, true }, { 50, 10, false } }, { .v2 = 2, .bad = 1, .gaps = 1 } },
        { "frame count 8193 is a bad frame", cat ({ v2 (0, 10, 0, 0, 514, 8193), v2 (10, 10) }), { { 10, 10, false } }, { .v2 = 1, .bad = 1 } },
        { "a bad legacy count resynchronises on the next legacy frame", cat ({ legacy (0, 10), legacy (10, 10, 9000), legacy (20, 10), v2 (30, 10) }),
          { { 0, 10, false }, { 10, 10, true }, { 20, 20, false } }, { .v2 = 1, .gaps = 1 } },
        { "a legacy stream goes on after a 0-frame legacy header", legacyRecovery, { { 0, 400, false } }, {} },
        { "an older session is stale", cat ({ v2 (0, 100, 7), v2 (100, 100, 5), v2 (100, 10, 7) }), { { 0, 110, false } }, { .v2 = 3, .stale = 100, .sessions = 1 } },
        { "session 0 after 7 is stale", cat ({ v2 (0, 10, 7), v2 (10, 10, 0) }), { { 0, 10, false } }, { .v2 = 2, .stale = 10, .sessions = 1 } },
        { "a newer session is adopted and forgets the position", cat ({ v2 (0, 100, 7), v2 (5000, 100, 8) }),
          { { 0, 100, false }, { 5000, 100, false } }, { .v2 = 2, .sessions = 2 } },
        { "session 1 after 0xffffffff is newer", cat ({ v2 (0, 10, 0xffffffffu), v2 (10, 10, 1) }), { { 0, 20, false } }, { .v2 = 2, .sessions = 2 } },
        { "transport changes are counted after the first", cat ({ v2 (0, 10, 0, 0), v2 (10, 10, 0, 4), v2 (20, 10, 0, 5), v2 (30, 10, 0, 5) }),
          { { 0, 40, false } }, { .v2 = 4, .transportChanges = 1 } },
        { "a gap from 9000 to 10000 is filled with silence", cat ({ v2 (8000, 1000), v2 (10000, 100) }),
          { { 8000, 1000, false }, { 9000, 1000, true }, { 10000, 100, false } }, { .v2 = 2, .gaps = 1 } },
        { "an overlap of 100 loses the frame's first 100", cat ({ v2 (0, 1000), v2 (900, 200) }), { { 0, 1100, false } }, { .v2 = 2 } },
        { "a frame inside what was written is skipped", cat ({ v2 (0, 1000), v2 (100, 200) }), { { 0, 1000, false } }, { .v2 = 2 } },
        { "a gap beyond 32768 frames drops the frame while frames wait", cat ({ v2 (0, 100), v2 (100000, 100) }),
          { { 0, 100, false }, { 100, 32768, true } }, { .v2 = 2, .gaps = 1, .dropped = 100 } },
        { "a full store drops what does not fit", cat ({ v2 (0, 100), v2 (100, 100) }), { { 0, 150, false } }, { .v2 = 2, .dropped = 50 }, 150 },
        { "mode 0 parses but stores nothing", cat ({ v2 (0, 100), v2 (100, 100) }), {}, { .v2 = 2 }, 1 << 20, 0 },
        { "a corrupted frame is skipped up to the next valid header", corruptedStream,
          { { 0, 100, false }, { 100, 100, true }, { 200, 164, false } }, { .v2 = 3, .bad = 1, .gaps = 1 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto got = parse (c.stream, {}, c.capacity, c.mode);
        const auto want = expand (c.runs);
        ASSERT_EQ (got.stored.size(), want.size());
        EXPECT_TRUE (got.stored == want);
        EXPECT_EQ (got.v2, c.counts.v2);
        EXPECT_EQ (got.bad, c.counts.bad);
        EXPECT_EQ (got.stale, c.counts.stale);
        EXPECT_EQ (got.transportChanges, c.counts.transportChanges);
        EXPECT_EQ (got.gaps, c.counts.gaps);
        EXPECT_EQ (got.dropped, c.counts.dropped);
        EXPECT_EQ (got.sessions, c.counts.sessions);
        // The received counter covers only audio that was stored: trimmed, stale and dropped
        // frames and silence are left out. The overlap case gives 1000 + 100 = 1100.
        size_t audio = 0;
        for (const auto& f : want)
            audio += f.silent ? 0 : 1;
        EXPECT_EQ (got.received, audio);
    }
}

TEST (MasterStreamParser, SplitAtEveryByteGivesTheSameResult)
{
    const std::vector<std::pair<const char*, Bytes>> streams {
        { "format 2 and legacy frames", cat ({ v2 (0, 3, 2), legacy (3, 2), v2 (10, 2, 2, 1) }) },
        { "a corrupted frame between good ones", corruptedStream },
        { "a bad legacy header between legacy frames", legacyRecovery },
        { "legacy frames inside the samples of the frame that resynchronises", framesInsideSamples },
    };
    for (const auto& [name, stream] : streams)
    {
        SCOPED_TRACE (name);
        const auto whole = parse (stream);
        EXPECT_EQ (whole.pending, 0u);
        // Each cut gets a new parser, so a state kept wrongly between two feeds shows up at the
        // very byte where it matters, inside a header or inside a sample.
        for (size_t cut = 1; cut < stream.size(); ++cut)
            ASSERT_TRUE (parse (stream, { cut }) == whole) << "split at byte " << cut;
        // Byte by byte.
        std::vector<size_t> cuts;
        for (size_t cut = 1; cut < stream.size(); ++cut)
            cuts.push_back (cut);
        EXPECT_TRUE (parse (stream, cuts) == whole);
    }
}

// With one byte missing nothing is stored or counted, and all bytes received so far stay pending.
// A frame takes effect only as a whole.
TEST (MasterStreamParser, IncompleteFrameWaitsForItsBytes)
{
    const Bytes frame = v2 (0, 100);
    const auto partial = parse (Bytes (frame.begin(), frame.end() - 1));
    EXPECT_TRUE (partial.stored.empty());
    EXPECT_EQ (partial.v2, 0u);
    EXPECT_EQ (partial.pending, frame.size() - 1);
}

TEST (MasterStreamParser, NonFiniteSamplesAreStoredAsZero)
{
    Bytes frame = v2 (0, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Byte 32 is where the samples begin, so this replaces the left sample of position 0. The
    // second frame keeps its 1.0, which shows that one bad sample does not silence the rest.
    std::memcpy (frame.data() + 32, &nan, 4);
    const auto got = parse (frame);
    ASSERT_EQ (got.stored.size(), 2u);
    EXPECT_EQ (got.stored[0].left, 0.0f);
    EXPECT_EQ (got.stored[0].right, -0.0f);
    EXPECT_EQ (got.stored[1].left, 1.0f);
}
