/*
 * Turns a byte stream, split anywhere, into positioned stereo audio for a sink. `feed` appends
 * bytes and runs steps until one needs more: `parseOne` reads a frame at `start`, and after a
 * malformed one `resynchronise` looks for the next believable header. `handleFrame` compares each
 * frame's position with `expected`, the position after the last audio, to fill gaps and trim
 * overlaps, and `store` moves `expected` on by what the sink took. A handled step either advances
 * `start` or ends the search, so the loop comes to an end.
 */
#include "rackmond/host/master/MasterStreamParser.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

static_assert (std::endian::native == std::endian::little, "the master stream is read as little-endian");

namespace
{
constexpr uint8_t magic[4] = { 'T', 'V', 'M', '2' };

template <typename T>
T readLe (const uint8_t* p)
{
    T value;
    std::memcpy (&value, p, sizeof value);
    return value;
}

bool isMagic (const uint8_t* p)
{
    return std::memcmp (p, magic, 4) == 0;
}

// Stream positions come from the pages: arithmetic on them wraps instead of overflowing.
int64_t wrapAdd (int64_t a, int64_t b)
{
    return (int64_t) ((uint64_t) a + (uint64_t) b);
}

bool validFrameCount (uint32_t frames)
{
    return frames >= 1 && frames <= MasterStreamParser::maxFrames;
}

bool validFormat2Header (const uint8_t* h)
{
    return isMagic (h) && readLe<uint32_t> (h + 4) == MasterStreamParser::format2Version
        && validFrameCount (readLe<uint32_t> (h + 16));
}
} // namespace

MasterStreamParser::MasterStreamParser (MasterStreamSink& s, MasterStreamCounters& c)
    : sink (s), counters (c)
{
    buffer.reserve (4 * 65536);
    staging.resize (2 * maxFrames);
}

void MasterStreamParser::feed (const uint8_t* bytes, size_t count)
{
    buffer.insert (buffer.end(), bytes, bytes + count);
    for (;;)
    {
        const Step step = resyncing ? resynchronise() : parseOne();
        if (step == Step::needMore)
            break;
    }
    // Used bytes are erased once per call, after the loop, so offsets into the buffer hold while
    // frames are parsed and one erase serves many frames.
    compact();
}

void MasterStreamParser::compact()
{
    if (start == 0)
        return;
    buffer.erase (buffer.begin(), buffer.begin() + (std::ptrdiff_t) start);
    start = 0;
}

MasterStreamParser::Candidate MasterStreamParser::legacyCandidate (size_t at, size_t& end) const
{
    // A legacy header has no magic. One is believed when its position is at or after the expected
    // one (within a gap the stream would fill) and the frame after it starts where it ends, so
    // sample bytes are hardly ever taken for a header.
    const uint8_t* h = buffer.data() + at;
    const uint32_t frames = readLe<uint32_t> (h + 8);
    const int64_t position = readLe<int64_t> (h);
    // The subtraction is done unsigned because the position may be arbitrary sample bytes; a
    // signed one could overflow.
    const auto delta = (int64_t) ((uint64_t) position - (uint64_t) expected);
    if (! expectedKnown || ! validFrameCount (frames) || delta < 0 || delta > maxGapFill)
        return Candidate::no;
    // Each frame is two 4-byte floats: a header at 0 with 256 frames puts the next one at 12 +
    // 2048 = 2060.
    const size_t next = at + legacyHeader + 8 * (size_t) frames;
    if (next + 4 > buffer.size())
        return Candidate::unsure;
    const uint8_t* n = buffer.data() + next;
    const size_t left = buffer.size() - next;
    if (isMagic (n))
    {
        // `end` is set before the verdict, so a confirmed candidate can be ranked by how many
        // bytes it needed.
        end = next + format2Header;
        return left < format2Header ? Candidate::unsure : validFormat2Header (n) ? Candidate::confirmed : Candidate::no;
    }
    end = next + legacyHeader;
    if (left < legacyHeader)
        return Candidate::unsure;
    return validFrameCount (readLe<uint32_t> (n + 8)) && readLe<int64_t> (n) == wrapAdd (position, frames)
               ? Candidate::confirmed
               : Candidate::no;
}

MasterStreamParser::Step MasterStreamParser::resynchronise()
{
    // Accept a "TVM2" header whose version and frame count are valid, or a confirmed legacy one: of
    // those, the one whose check needed the fewest bytes (the earlier at a tie). That one is known
    // as soon as its bytes are here and no candidate still waiting for bytes can beat it, so the
    // choice never depends on where the transport split the stream.
    std::optional<size_t> waiting;
    size_t best = 0;
    size_t bestEnd = SIZE_MAX;
    // A header that starts at or after `bestEnd` must end later still, so the search can stop
    // there.
    for (size_t i = start; i + 4 <= buffer.size() && i < bestEnd; ++i)
    {
        const size_t left = buffer.size() - i;
        if (isMagic (buffer.data() + i))
        {
            if (left < format2Header)
                waiting = waiting.value_or (i);
            else if (validFormat2Header (buffer.data() + i) && i + format2Header < bestEnd)
                best = i, bestEnd = i + format2Header;
            continue;
        }
        if (left < legacyHeader)
            continue;
        size_t end = 0;
        const auto candidate = legacyCandidate (i, end);
        if (candidate == Candidate::confirmed && end < bestEnd)
            best = i, bestEnd = end;
        else if (candidate == Candidate::unsure)
            waiting = waiting.value_or (i);
    }
    // A waiting candidate needs bytes beyond the buffer's end, while a confirmed one ends within
    // it, so the confirmed one wins without waiting.
    if (bestEnd != SIZE_MAX)
        return resynchronisedAt (best);
    // Keep the first candidate that waits for bytes and a tail that may be the start of a header.
    const size_t tail = expectedKnown ? legacyHeader - 1 : 3;
    // With 100 bytes, `start` at 0 and no candidate, the last 11 are kept (`start` 89), or the
    // last 3 (`start` 97) while no position is expected, since a legacy header cannot be confirmed
    // then. The inner max keeps `start` from moving back.
    start = std::min (waiting.value_or (SIZE_MAX), std::max (start, buffer.size() >= tail ? buffer.size() - tail : start));
    return Step::needMore;
}

MasterStreamParser::Step MasterStreamParser::resynchronisedAt (size_t offset)
{
    start = offset;
    resyncing = false;
    return Step::handled;
}

MasterStreamParser::Step MasterStreamParser::parseOne()
{
    const size_t available = buffer.size() - start;
    if (available < legacyHeader)
        return Step::needMore;
    const uint8_t* h = buffer.data() + start;

    if (isMagic (h))
    {
        if (available < format2Header)
            return Step::needMore;
        const uint32_t version = readLe<uint32_t> (h + 4);
        const uint32_t frames = readLe<uint32_t> (h + 16);
        if (version != format2Version || ! validFrameCount (frames))
        {
            counters.badFrames.fetch_add (1, std::memory_order_relaxed);
            // Moves on by a single byte, since the frame count that would tell the length is not
            // to be relied on and a real header may begin inside these bytes.
            start += 1;
            resyncing = true;
            return Step::handled;
        }
        const size_t total = format2Header + 8 * (size_t) frames;
        if (available < total)
            return Step::needMore;
        counters.v2Frames.fetch_add (1, std::memory_order_relaxed);

        const int64_t position = readLe<int64_t> (h + 8);
        const uint32_t session = readLe<uint32_t> (h + 20);
        const uint32_t transport = readLe<uint32_t> (h + 24);
        const uint32_t stored = counters.sessionGen.load (std::memory_order_relaxed);
        if (session != stored)
        {
            // The signed difference orders session numbers across a wrap: 4 after 5 gives -1 and
            // is stale, while 0 after 4294967295 gives 1 and is new. A stored 0 counts as no
            // session yet.
            if (stored != 0 && (int32_t) (session - stored) < 0)
            {
                counters.staleSession.fetch_add (frames, std::memory_order_relaxed);
                start += total;
                return Step::handled;
            }
            counters.sessionGen.store (session, std::memory_order_relaxed);
            sink.sessionStarted();
            // Positions of the new session have no relation to the old ones, so its first frame
            // must not be taken for a gap or an overlap.
            expectedKnown = false;
        }
        const uint32_t oldTransport = counters.transportGen.exchange (transport, std::memory_order_relaxed);
        // Counts changes from a non-zero transport number; the frame itself is handled like any
        // other.
        if (oldTransport != transport && oldTransport != 0)
            counters.staleTransport.fetch_add (1, std::memory_order_relaxed);

        handleFrame (position, h + format2Header, frames);
        start += total;
        return Step::handled;
    }

    const uint32_t frames = readLe<uint32_t> (h + 8);
    if (! validFrameCount (frames))
    {
        start += 1;
        resyncing = true;
        return Step::handled;
    }
    const size_t total = legacyHeader + 8 * (size_t) frames;
    if (available < total)
        return Step::needMore;
    handleFrame (readLe<int64_t> (h), h + legacyHeader, frames);
    start += total;
    return Step::handled;
}

void MasterStreamParser::handleFrame (int64_t p, const uint8_t* samples, uint32_t n)
{
    if (sink.streamMode() == 0)
    {
        // While the input is off the position is still followed, so switching it on does not fill
        // the time that passed with silence.
        expected = wrapAdd (p, n);
        expectedKnown = true;
        return;
    }

    if (expectedKnown && expected < p)
    {
        counters.gaps.fetch_add (1, std::memory_order_relaxed);
        // From 1000 to 1600 the gap of 600 is filled in runs of 256, 256 and 88. A longer gap is
        // filled up to `maxGapFill`, and a sink that takes less than a run ends the filling.
        int64_t remaining = (int64_t) std::min<uint64_t> ((uint64_t) p - (uint64_t) expected, maxGapFill);
        while (remaining > 0)
        {
            const int run = (int) std::min<int64_t> (remaining, silenceRun);
            const int written = sink.storeSilence (expected, run);
            expected += written;
            remaining -= written;
            if (written < run)
                break;
        }
        if (expected < p)
        {
            // The gap is still open. While the sink has audio waiting the new frame is dropped and
            // `expected` stays at the end of the silence, so the next frame tries again; with an
            // empty sink the stream jumps to the new position.
            if (sink.holdsFrames())
            {
                counters.dropped.fetch_add (n, std::memory_order_relaxed);
                return;
            }
            store (p, samples, 0, n);
            return;
        }
    }

    if (expectedKnown && expected > p)
    {
        // With 1100 expected, 256 frames at 1000 overlap by 100, and the other 156 are stored at
        // 1100. A frame that lies wholly in the past is ignored and not counted as dropped.
        const uint64_t overlap = (uint64_t) expected - (uint64_t) p;
        if (overlap >= n)
            return;
        store (expected, samples, (uint32_t) overlap, n - (uint32_t) overlap);
        return;
    }
    store (p, samples, 0, n);
}

void MasterStreamParser::store (int64_t position, const uint8_t* samples, uint32_t skip, uint32_t frames)
{
    // Copied rather than cast, as the bytes need not be aligned for floats. `validFrameCount` caps
    // a frame at `maxFrames`, which is what `staging` holds.
    std::memcpy (staging.data(), samples + 8 * (size_t) skip, 8 * (size_t) frames);
    for (uint32_t i = 0; i < 2 * frames; ++i)
        if (! std::isfinite (staging[i]))
            staging[i] = 0.0f;
    const int written = sink.storeFrames (position, staging.data(), (int) frames);
    counters.dropped.fetch_add (frames - (uint32_t) written, std::memory_order_relaxed);
    counters.received.fetch_add ((uint64_t) written, std::memory_order_relaxed);
    // Moves by what was stored, not by what came: if 200 of 256 fit, the next frame finds a gap of
    // 56 and silence takes their place.
    expected = wrapAdd (position, written);
    expectedKnown = true;
}
