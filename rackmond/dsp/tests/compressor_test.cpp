// The compressor: validity, the static curve, delay and crossfades, switches, meter frames, and
// the output of the compressor as first written and as it ran frame by frame, within float rounding.
#include "ReferenceCompressor.h"
#include "ScalarCompressor.h"

#include "rackmond/dsp/NativeCompressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace
{
// The expected frame counts below follow from this rate: 1 ms is 48 frames, so 2 ms of look-ahead
// is 96 frames, a 20 ms crossfade 960 and a 50 ms meter frame 2400. Changing the rate means
// changing those literals too.
constexpr double g_rate = 48000.0;

// The same seed gives the same samples within a build, so a failure repeats. Tests pass different
// seeds where two signals must differ, such as left against right.
std::vector<float> noise (int frames, unsigned seed, float level = 0.5f)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> dist (-level, level);
    std::vector<float> out (static_cast<std::size_t> (frames));
    for (auto& s : out)
        s = dist (random);
    return out;
}

// Runs the input through in blocks and returns the left output.
std::vector<float> run (NativeCompressor& c, const std::vector<float>& in, int block, std::uint64_t& clock,
                        bool metering = false, const std::vector<float>* key = nullptr)
{
    // Collects a copy of each block's output, since the compressor's output buffer is read through
    // a pointer and is filled again by the next call.
    std::vector<float> out;
    for (std::size_t pos = 0; pos < in.size(); pos += static_cast<std::size_t> (block))
    {
        // The last block may be short: 4096 frames in blocks of 300 make 13 full ones and one of
        // 196. Taking the minimum as std::size_t keeps the subtraction and the comparison in one
        // unsigned type.
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (block), in.size() - pos));
        // The clock moves before the call because process() takes the frame at which the block
        // ends. It belongs to the caller, so a second run() with the same clock continues the
        // stream and meter frames carry on across the two.
        clock += static_cast<std::uint64_t> (n);
        const float* k = key ? key->data() + pos : nullptr;
        // The same samples go to both channels, and the same key to both key inputs, so left and
        // right should agree. The identity (7, 1) stays fixed, as a change of it would restart the
        // meter frame under way.
        EXPECT_TRUE (c.process (in.data() + pos, in.data() + pos, n, k, k, metering, 7, 1, clock));
        out.insert (out.end(), c.outputLeft(), c.outputLeft() + n);
    }
    return out;
}

// Empties the ring, oldest frame first, so front() is the earliest frame still held and back() the
// latest. Frames dropped while the ring was full do not show up here.
std::vector<NativeCompressorMeterFrame> drain (NativeCompressor& c)
{
    std::vector<NativeCompressorMeterFrame> frames;
    NativeCompressorMeterFrame f;
    while (c.popMeterFrame (f))
        frames.push_back (f);
    return frames;
}

std::unique_ptr<NativeCompressor> prepared (const NativeCompressorSettings& s = {})
{
    auto c = std::make_unique<NativeCompressor>();
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and so
    // need a void function. The third argument lets the latency follow the look-ahead when
    // settings change, which the crossfade test relies on.
    EXPECT_TRUE (c->prepare (g_rate, s, true));
    return c;
}
} // namespace

// Checks valid() and prepare() against the same table, so the two cannot drift apart: settings
// that valid() refuses must also make prepare() fail.
TEST (Compressor, ValidAcceptsTheRangeEndsOnly)
{
    struct Case
    {
        const char* name;
        std::function<void (NativeCompressorSettings&)> change;
        bool valid;
    };
    // Each entry changes one field of the defaults, so a failure points at that field. Most
    // failing values lie just past an end, such as a ratio of 0.5 under the lowest accepted 1. NaN
    // has its own entries because comparisons with it are false, so a check that rejects values
    // below or above a range would let it through.
    const std::vector<Case> cases {
        { "defaults", [] (NativeCompressorSettings&) {}, true },
        { "threshold 0", [] (auto& s) { s.thresholdDb = 0; }, true },
        { "threshold -60", [] (auto& s) { s.thresholdDb = -60; }, true },
        { "ratio 1", [] (auto& s) { s.ratio = 1; }, true },
        { "ratio 20", [] (auto& s) { s.ratio = 20; }, true },
        { "knee 0", [] (auto& s) { s.kneeDb = 0; }, true },
        { "attack 0.1", [] (auto& s) { s.attackMs = 0.1; }, true },
        { "release 2000", [] (auto& s) { s.releaseMs = 2000; }, true },
        { "makeup -20", [] (auto& s) { s.makeupDb = -20; }, true },
        { "mix 0", [] (auto& s) { s.mixPercent = 0; }, true },
        { "look-ahead 10", [] (auto& s) { s.lookaheadMs = 10; }, true },
        { "filter 20", [] (auto& s) { s.sidechainFilterHz = 20; }, true },
        { "filter 2000", [] (auto& s) { s.sidechainFilterHz = 2000; }, true },
        { "threshold 0.1 fails", [] (auto& s) { s.thresholdDb = 0.1; }, false },
        { "ratio 0.5 fails", [] (auto& s) { s.ratio = 0.5; }, false },
        { "knee 25 fails", [] (auto& s) { s.kneeDb = 25; }, false },
        { "attack 0.05 fails", [] (auto& s) { s.attackMs = 0.05; }, false },
        { "release 9 fails", [] (auto& s) { s.releaseMs = 9; }, false },
        { "link 101 fails", [] (auto& s) { s.stereoLinkPercent = 101; }, false },
        { "NaN threshold fails", [] (auto& s) { s.thresholdDb = std::nan (""); }, false },
        { "NaN mix fails", [] (auto& s) { s.mixPercent = std::nan (""); }, false },
        { "infinite makeup fails", [] (auto& s) { s.makeupDb = INFINITY; }, false },
    };
    for (const auto& c : cases)
    {
        NativeCompressorSettings s;
        c.change (s);
        EXPECT_EQ (NativeCompressor::valid (s), c.valid) << c.name;
        NativeCompressor comp;
        EXPECT_EQ (comp.prepare (g_rate, s, true), c.valid) << c.name;
    }
}

// Feeds a constant level for a second, long enough for attack and detector to settle, then reads
// the reduction from the meter and again from the output. On a constant signal peak and RMS are
// equal, so the detector's level is the input's level.
TEST (Compressor, StaticCurveSettlesAtTheGainComputerValue)
{
    struct Case
    {
        const char* name;
        // All in dB except the ratio. The reduction is a positive number: 9 means the gain is 9 dB
        // down.
        double threshold, ratio, knee, levelDb, reductionDb;
    };
    // With slope 1 - 1/ratio, a level past the knee is reduced by slope * over: 0.75 * 12 = 9.
    // Within half a knee of the threshold it is slope * (over + knee / 2)^2 / (2 * knee): at the
    // threshold 0.75 * 3^2 / 12 = 0.5625, and 2 dB over 0.75 * 5^2 / 12 = 1.5625. At 4 dB under,
    // the level is below the 6 dB knee, which starts 3 dB under.
    const std::vector<Case> cases {
        { "soft knee, 12 dB over", -18, 4, 6, -6, 9 },
        { "soft knee, at the threshold", -18, 4, 6, -18, 0.5625 },
        { "soft knee, 4 dB under", -18, 4, 6, -22, 0 },
        { "soft knee, inside the knee", -18, 4, 6, -16, 0.75 * 25.0 / 12.0 },
        { "hard knee, at the threshold", -18, 4, 0, -18, 0 },
        { "hard knee, 12 dB over", -18, 4, 0, -6, 9 },
        { "ratio 1 never reduces", -40, 1, 6, -3, 0 },
        { "ratio 20, 10 dB over", -20, 20, 0, -10, 9.5 },
    };
    for (const auto& c : cases)
    {
        NativeCompressorSettings s;
        s.thresholdDb = c.threshold;
        s.ratio = c.ratio;
        s.kneeDb = c.knee;
        auto comp = prepared (s);
        const std::vector<float> dc (48000, static_cast<float> (std::pow (10.0, c.levelDb / 20.0)));
        std::uint64_t clock = 0;
        const auto out = run (*comp, dc, 512, clock, true);
        const auto frames = drain (*comp);
        // 48000 frames hold 20 meter frames of 2400, fewer than the 31 the ring keeps, so back()
        // is the frame of the final 50 ms, where the gain has settled.
        ASSERT_EQ (frames.size(), 20u) << c.name;
        EXPECT_NEAR (frames.back().gainReductionLeft, c.reductionDb, 0.01) << c.name;
        EXPECT_NEAR (frames.back().gainReductionRight, c.reductionDb, 0.01) << c.name;
        // The output carries the reduction and the 2 dB makeup.
        const double outDb = 20 * std::log10 (out.back()) - c.levelDb;
        // With 9 dB of reduction the output lies 7 dB under the input. This catches a gain that is
        // metered correctly but not applied, or applied twice.
        EXPECT_NEAR (outDb, 2.0 - c.reductionDb, 0.01) << c.name;
    }
}

TEST (Compressor, MixZeroIsTheDelayedInputExactly)
{
    NativeCompressorSettings s;
    s.mixPercent = 0;
    s.lookaheadMs = 2; // 96 frames
    // A threshold of -60 dB makes the wet path reduce this noise heavily, so even a small share of
    // it in the output would break the exact comparison below.
    s.thresholdDb = -60;
    auto comp = prepared (s);
    EXPECT_EQ (comp->latency(), 96u);
    const auto in = noise (4096, 1);
    std::uint64_t clock = 0;
    const auto out = run (*comp, in, 300, clock);
    // Equality without a tolerance: the dry path may delay samples but not rescale them. The first
    // 96 outputs are 0 because the delay line starts out empty. Blocks of 300 make the delay reach
    // back across block borders.
    for (int n = 0; n < 4096; ++n)
        ASSERT_EQ (out[static_cast<std::size_t> (n)], n < 96 ? 0.0f : in[static_cast<std::size_t> (n - 96)]) << n;
}

TEST (Compressor, LookaheadChangeCrossfadesOverTwentyMilliseconds)
{
    NativeCompressorSettings s;
    // With the mix at 0 the gain drops out, and the output shows the delay alone.
    s.mixPercent = 0;
    auto comp = prepared (s);
    EXPECT_EQ (comp->latency(), 0u);
    const auto in = noise (4000, 2);
    std::uint64_t clock = 0;
    // These 1000 frames give the delay line its past: the crossfade reads 240 frames back from its
    // very first sample, which is input 760.
    run (*comp, std::vector<float> (in.begin(), in.begin() + 1000), 250, clock);

    s.lookaheadMs = 5;
    comp->update (s);
    EXPECT_EQ (comp->latency(), 240u); // from the moment the target changes
    const auto out = run (*comp, std::vector<float> (in.begin() + 1000, in.end()), 250, clock);
    for (int i = 0; i < 3000; ++i)
    {
        // The fade is linear and already moves on the first frame: position is 1/960 at i = 0, one
        // half at i = 479 and 1 from i = 959 on. In blocks of 250 it ends inside the fourth block,
        // so its position must carry over from block to block.
        const double position = std::min (1.0, (i + 1) / 960.0);
        // Both delays read the same input during the fade, the old one at 0 frames and the new one
        // at 240. The tolerance covers the rounding of the weighted sum.
        const double expected = in[static_cast<std::size_t> (1000 + i)] * (1 - position)
                              + in[static_cast<std::size_t> (1000 + i - 240)] * position;
        ASSERT_NEAR (out[static_cast<std::size_t> (i)], expected, 1e-6) << i;
    }
    EXPECT_EQ (comp->latency(), 240u);
    // Once it has ended the output is the input 240 frames back, exactly.
    EXPECT_EQ (out[2999], in[3999 - 240]);
}

TEST (Compressor, BypassGlidesToTheDelayedInputInTenMilliseconds)
{
    NativeCompressorSettings s;
    auto comp = prepared (s);
    const std::vector<float> dc (48000, 0.5f);
    std::uint64_t clock = 0;
    const auto before = run (*comp, dc, 512, clock);
    // The distance from the settled output to the dry level, which the glide has to close. At
    // these defaults 0.5 is reduced by about 9 dB and raised by 2, to about 0.22, so the distance
    // is about -0.28.
    const double start = before.back() - 0.5;
    ASSERT_LT (std::abs (start), 0.5);
    // The distance is the divisor below, so it must be clearly away from 0 for the measured ratio
    // to mean anything.
    ASSERT_GT (std::abs (start), 0.01);
    s.bypass = true;
    comp->update (s);
    const auto after = run (*comp, std::vector<float> (4800, 0.5f), 480, clock);
    // Ten milliseconds is the time constant of an exponential approach, not its full length: after
    // 480 frames e^-1, about 0.37, of the distance is left, which puts the output near 0.40.
    EXPECT_NEAR ((after[479] - 0.5) / start, std::exp (-1.0), 0.01);
    // After 4800 frames, ten time constants, e^-10 of the distance is left, about 1e-5, well
    // within the tolerance.
    EXPECT_NEAR (after[4799], 0.5f, 1e-4);
}

// A glide comes to rest on its target, also on a target of 0 (a switch out of bypass, mix to 0):
// within a third of a second, not seconds later through the denormals.
TEST (Compressor, AGlideComesToRestSoonAlsoOnZero)
{
    struct Case
    {
        const char* name;
        std::function<void (NativeCompressorSettings&)> from, to;
    };
    const std::vector<Case> cases = {
        { "out of bypass", [] (auto& s) { s.bypass = true; }, [] (auto& s) { s.bypass = false; } },
        { "mix down to 0", [] (auto& s) { s.mixPercent = 100.0; }, [] (auto& s) { s.mixPercent = 0.0; } },
        { "threshold to -6 dB", [] (auto& s) { s.thresholdDb = -30.0; }, [] (auto& s) { s.thresholdDb = -6.0; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NativeCompressorSettings s;
        c.from (s);
        // Prepared with the starting values, so no glide is pending from setup and the later
        // update() is what starts one.
        auto comp = prepared (s);
        std::uint64_t clock = 0;
        run (*comp, noise (4800, 3), 480, clock);
        c.to (s);
        comp->update (s);
        run (*comp, noise (480, 4), 480, clock);
        // Checked first after 10 ms, so that a glideAtRest() that simply returns true would fail.
        EXPECT_FALSE (comp->glideAtRest()) << "a glide under way";
        run (*comp, noise (16000, 5), 480, clock);
        EXPECT_TRUE (comp->glideAtRest()) << "a third of a second after the change";
    }
}

// Audio and key have levels on opposite sides of the threshold, so the meter tells which of them
// the detector heard and the output tells which of them was sent on.
TEST (Compressor, KeyInputDrivesTheDetector)
{
    struct Case
    {
        const char* name;
        bool external;
        bool listen;
        bool withKey;
        double reduction; // expected gain reduction of the last frame
        double output;    // expected last output sample
    };
    // At -30 dB the audio is well under the knee at the default threshold, so any reduction seen
    // must come from the key.
    const double quiet = std::pow (10.0, -30 / 20.0);
    const double makeup = std::pow (10.0, 2 / 20.0);
    // In the first case the output is -30 + 2 - 9 = -37 dB, about 0.014. When listening, the key
    // comes out at its own 0.5, with neither makeup nor reduction, though the meter still shows
    // the 9 dB. Without key pointers, listening gives way to the normal output and not to silence.
    const std::vector<Case> cases {
        { "quiet audio, loud key: reduced by the key", true, false, true, 9, quiet * makeup * std::pow (10.0, -9 / 20.0) },
        { "external key with no key pointers: no reduction", true, false, false, 0, quiet * makeup },
        { "listening without key pointers is suppressed", true, true, false, 0, quiet * makeup },
        { "listening to the key outputs the key", true, true, true, 9, 0.5 },
        { "internal detection ignores the key", false, false, true, 0, quiet * makeup },
    };
    for (const auto& c : cases)
    {
        NativeCompressorSettings s;
        s.externalSidechain = c.external;
        s.sidechainListen = c.listen;
        auto comp = prepared (s);
        const std::vector<float> audio (48000, static_cast<float> (quiet));
        const std::vector<float> key (48000, 0.5f); // -6 dB
        std::uint64_t clock = 0;
        const auto out = run (*comp, audio, 512, clock, true, c.withKey ? &key : nullptr);
        const auto frames = drain (*comp);
        ASSERT_FALSE (frames.empty());
        // 0.5 is -6.02 dB, not -6, so the true reduction is about 8.985 dB. The tolerance of 0.02
        // leaves room for that, and the 0.3 % on the output does the same for its level.
        EXPECT_NEAR (frames.back().gainReductionLeft, c.reduction, 0.02) << c.name;
        EXPECT_NEAR (out.back(), c.output, 3e-3 * c.output) << c.name;
    }
}

TEST (Compressor, MeterFramesCoverFiftyMillisecondsAndTheRingKeepsThirtyOne)
{
    auto comp = prepared();
    const auto in = noise (512, 3);
    std::uint64_t clock = 0;
    for (int block = 1; block <= 4; ++block)
    {
        // Four blocks reach frame 2048, short of 2400; the fifth reaches 2560 and crosses it.
        clock += 512;
        ASSERT_TRUE (comp->process (in.data(), in.data(), 512, nullptr, nullptr, true, 7, 1, clock));
    }
    NativeCompressorMeterFrame frame;
    EXPECT_FALSE (comp->popMeterFrame (frame)) << "no frame before the fifth block";
    clock += 512;
    ASSERT_TRUE (comp->process (in.data(), in.data(), 512, nullptr, nullptr, true, 7, 1, clock));
    ASSERT_TRUE (comp->popMeterFrame (frame));
    // The frame closes at 2400, inside the fifth block, and not at the block's end. The remaining
    // 160 frames count towards the next one, which is why the frames below end on multiples of
    // 2400.
    EXPECT_EQ (frame.endFrame, 2400u);
    EXPECT_EQ (frame.frames, 2400u);
    EXPECT_EQ (frame.sampleRate, 48000u);
    EXPECT_EQ (frame.deviceId, 7u);
    EXPECT_EQ (frame.generation, 1u);
    EXPECT_GT (frame.inputPeakLeft, 0.4);

    // With no reader, 31 frames wait and later ones are dropped.
    const auto long_ = noise (2400 * 40, 4);
    // The clock goes on from 2560 to 98560, which closes 40 frames, ending at 4800 up to 96000.
    // With 31 places in the ring, the last 9 find no room.
    run (*comp, long_, 2048, clock, true);
    const auto frames = drain (*comp);
    ASSERT_EQ (frames.size(), 31u);
    // The oldest frames survive: the run held is 4800 to 76800 without a gap. A ring that
    // overwrote its oldest entries would start later.
    EXPECT_EQ (frames.front().endFrame, 4800u);
    EXPECT_EQ (frames.back().endFrame, 4800u + 30 * 2400u);
    // Once read, frames flow again.
    run (*comp, long_, 2048, clock, true);
    EXPECT_FALSE (drain (*comp).empty());
}

// A meter frame must not mix audio from two streams. A block continues the last one if its device
// and generation match and its end frame is the last end plus its own length; otherwise the
// samples gathered so far are discarded.
TEST (Compressor, BrokenContinuityRestartsTheMeterFrame)
{
    struct Case
    {
        const char* name;
        std::uint64_t deviceId, generation, secondEnd;
        bool metering;
        bool expectFrame;
        std::uint64_t firstFrameEnd;
    };
    // The first block is always (7, 1) ending at 2048; the second has the case's identity and the
    // third continues the second. A continuing stream closes its first frame at 2400; a broken one
    // 2400 samples after the break.
    const std::vector<Case> cases {
        { "contiguous blocks", 7, 1, 4096, true, true, 2400 },
        { "a jump in the end frame", 7, 1, 9000, true, true, 9000 - 2048 + 2400 },
        { "another generation", 7, 2, 4096, true, true, 2048 + 2400 },
        { "another device", 8, 1, 4096, true, true, 2048 + 2400 },
        { "metering off", 7, 1, 4096, false, false, 0 },
        { "device id 0", 0, 1, 4096, true, false, 0 },
    };
    for (const auto& c : cases)
    {
        auto comp = prepared();
        const auto in = noise (2048, 5);
        // Leaves 2048 frames gathered, 352 short of a meter frame. If they were kept across a
        // break, the next frame would close too early.
        ASSERT_TRUE (comp->process (in.data(), in.data(), 2048, nullptr, nullptr, true, 7, 1, 2048));
        ASSERT_TRUE (comp->process (in.data(), in.data(), 2048, nullptr, nullptr, c.metering, c.deviceId, c.generation, c.secondEnd));
        // Needed because one block of 2048 cannot fill a meter frame after a restart; this one
        // brings the new stream to 4096 frames.
        ASSERT_TRUE (comp->process (in.data(), in.data(), 2048, nullptr, nullptr, c.metering, c.deviceId, c.generation, c.secondEnd + 2048));
        NativeCompressorMeterFrame frame;
        const bool got = comp->popMeterFrame (frame);
        EXPECT_EQ (got, c.expectFrame) << c.name;
        // Without a popped frame there is no end to compare, so the check is left out for the
        // cases that expect none.
        if (got && c.expectFrame)
        {
            EXPECT_EQ (frame.endFrame, c.firstFrameEnd) << c.name;
        }
    }
}

TEST (Compressor, RefusesBadFrameCountsAndUnpreparedUse)
{
    NativeCompressor unprepared;
    // One frame more than the largest block that process() accepts, 2048.
    const auto in = noise (2049, 6);
    EXPECT_FALSE (unprepared.process (in.data(), in.data(), 16, nullptr, nullptr, false, 0, 0, 0));
    EXPECT_FALSE (unprepared.prepare (7999, {}, true));
    EXPECT_FALSE (unprepared.prepare (192001, {}, true));
    EXPECT_FALSE (unprepared.prepare (std::nan (""), {}, true));

    auto comp = prepared();
    ASSERT_TRUE (comp->process (in.data(), in.data(), 16, nullptr, nullptr, false, 0, 0, 0));
    const float first = comp->outputLeft()[0];
    // The input starts one sample later than in the accepted block, so if a refused call did any
    // work, the first output would change and the check below would see it.
    EXPECT_FALSE (comp->process (in.data() + 1, in.data(), 2049, nullptr, nullptr, false, 0, 0, 0));
    EXPECT_FALSE (comp->process (in.data() + 1, in.data(), -1, nullptr, nullptr, false, 0, 0, 0));
    EXPECT_EQ (comp->outputLeft()[0], first) << "a refused block writes nothing";
    // An empty block is accepted, unlike a negative count.
    EXPECT_TRUE (comp->process (in.data(), in.data(), 0, nullptr, nullptr, false, 0, 0, 0));

    // Invalid settings leave the compressor as it was.
    NativeCompressorSettings bad;
    // One millisecond past the longest look-ahead accepted. Had either call taken it, latency()
    // would report 528 frames in place of 0.
    bad.lookaheadMs = 11;
    comp->update (bad);
    comp->restart (bad);
    EXPECT_EQ (comp->latency(), 0u);
}

TEST (Compressor, NonFiniteInputIsCleaned)
{
    auto comp = prepared();
    std::vector<float> in (512, 0.25f);
    // The three bad samples stand between good ones, so the loop below also shows that none of
    // them stays behind in the detector or gain state. The third is finite, but its square is
    // beyond a float's range.
    in[10] = std::nanf ("");
    in[20] = INFINITY;
    in[30] = 1e30f;
    std::uint64_t clock = 0;
    const auto out = run (*comp, in, 512, clock);
    for (float s : out)
        ASSERT_TRUE (std::isfinite (s));
    // A NaN is replaced by silence and not by a neighbouring sample. The default look-ahead is 0,
    // so output 10 belongs to input 10.
    EXPECT_EQ (out[10], 0.0f);
}

TEST (Compressor, MissingChannelsReadAsSilenceOrTheLeft)
{
    // Each case runs a second in 256-frame blocks (the first frame by frame, the rest in passes)
    // through one compressor given a null pointer and another given what the null stands for.
    struct Case
    {
        const char* name;
        bool nullLeft, nullRight, nullKeyLeft, nullKeyRight, external;
    };
    const std::vector<Case> cases {
        { "a null left input is silence", true, false, false, false, false },
        { "a null right input is the left", false, true, false, false, false },
        { "two null inputs are silence", true, true, false, false, false },
        { "a null left key is silence", false, false, true, false, true },
        { "a null right key is the left key", false, false, false, true, true },
    };
    const int block = 256, frames = 188 * block;
    const auto left = noise (frames, 11, 0.8f), right = noise (frames, 12, 0.3f);
    const auto keyLeft = noise (frames, 13, 0.9f), keyRight = noise (frames, 14, 0.2f);
    const std::vector<float> silence (static_cast<std::size_t> (frames), 0.0f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NativeCompressorSettings s;
        s.thresholdDb = -30;
        s.externalSidechain = c.external;
        NativeCompressor missing, given;
        ASSERT_TRUE (missing.prepare (g_rate, s, true));
        ASSERT_TRUE (given.prepare (g_rate, s, true));
        std::uint64_t clock = 0;
        for (int at = 0; at < frames; at += block)
        {
            clock += block;
            const float* l = left.data() + at;
            const float* r = right.data() + at;
            const float* kl = keyLeft.data() + at;
            const float* kr = keyRight.data() + at;
            const float* gl = c.nullLeft ? silence.data() + at : l;
            const float* gkl = c.nullKeyLeft ? silence.data() + at : kl;
            ASSERT_TRUE (missing.process (c.nullLeft ? nullptr : l, c.nullRight ? nullptr : r, block,
                                          c.nullKeyLeft ? nullptr : kl, c.nullKeyRight ? nullptr : kr, true, 4, 1, clock));
            ASSERT_TRUE (given.process (gl, c.nullRight ? gl : r, block, gkl, c.nullKeyRight ? gkl : kr, true, 4, 1, clock));
            for (int i = 0; i < block; ++i)
            {
                // Exact, since both objects run the same code and should see the same samples.
                ASSERT_EQ (missing.outputLeft()[i], given.outputLeft()[i]) << at + i;
                ASSERT_EQ (missing.outputRight()[i], given.outputRight()[i]) << at + i;
            }
        }
        NativeCompressorMeterFrame a, b;
        int metered = 0;
        while (missing.popMeterFrame (a))
        {
            ASSERT_TRUE (given.popMeterFrame (b));
            EXPECT_EQ (a.inputPeakLeft, b.inputPeakLeft);
            EXPECT_EQ (a.inputPeakRight, b.inputPeakRight);
            EXPECT_EQ (a.gainReductionLeft, b.gainReductionLeft);
            EXPECT_EQ (a.detectorPeak, b.detectorPeak);
            ++metered;
        }
        // 188 blocks of 256 are 48128 frames, so 20 meter frames. That is within the ring's 31, so
        // reading them all at the end misses none.
        EXPECT_EQ (metered, frames / 2400);
    }
}

// The reference defines the expected behaviour, so a deliberate change in sound has to be made
// there as well or this test fails.
TEST (Compressor, MatchesTheFirstFormWithinFloatRounding)
{
    // Each case runs two seconds of different noise on the two channels (and the key), with a
    // settings change halfway, through both compressors in blocks of its size.
    struct Case
    {
        const char* name;
        std::function<void (NativeCompressorSettings&)> first;
        std::function<void (NativeCompressorSettings&)> second;
        // These defaults let most entries stop after the two functions; an entry that needs
        // another block size, a fixed latency or a key spells out the values up to it.
        int block = 256;
        bool variableLatency = true;
        bool key = false;
    };
    const auto none = [] (NativeCompressorSettings&) {};
    // The entries cover the separate paths and the moves between them: a change in the second
    // function starts a glide or a crossfade, while none keeps the setting steady throughout. The
    // odd block of 37 shifts the block borders against any grouping of frames.
    const std::vector<Case> cases {
        { "defaults, fully linked", none, [] (auto& s) { s.thresholdDb = -30; } },
        { "hard knee, ratio 20", [] (auto& s) { s.kneeDb = 0; s.ratio = 20; s.thresholdDb = -24; }, none },
        { "peak detection", [] (auto& s) { s.rmsDetection = false; s.thresholdDb = -12; }, none },
        { "half linked", [] (auto& s) { s.stereoLinkPercent = 50; }, none },
        { "the link glides away", none, [] (auto& s) { s.stereoLinkPercent = 0; } },
        { "programme release", [] (auto& s) { s.programRelease = true; s.releaseMs = 40; }, none },
        { "detector high-pass", [] (auto& s) { s.sidechainFilter = true; s.sidechainFilterHz = 500; }, none },
        { "external key", [] (auto& s) { s.externalSidechain = true; }, none, 256, true, true },
        { "external key missing, listening", [] (auto& s) { s.externalSidechain = true; s.sidechainListen = true; },
          none },
        { "listening to the detector", none, [] (auto& s) { s.sidechainListen = true; } },
        { "bypass halfway", none, [] (auto& s) { s.bypass = true; } },
        { "look-ahead moving", [] (auto& s) { s.lookaheadMs = 5; }, [] (auto& s) { s.lookaheadMs = 2; } },
        { "fixed latency", [] (auto& s) { s.lookaheadMs = 3; }, [] (auto& s) { s.lookaheadMs = 7; }, 256, false },
        { "half wet with makeup", [] (auto& s) { s.mixPercent = 50; s.makeupDb = 6; }, [] (auto& s) { s.attackMs = 50; } },
        { "long blocks", none, [] (auto& s) { s.ratio = 2; }, 2048 },
        { "odd blocks", none, [] (auto& s) { s.kneeDb = 12; }, 37 },
    };
    const int frames = 96000;
    const auto left = noise (frames, 1, 0.8f), right = noise (frames, 2, 0.3f), key = noise (frames, 3, 0.9f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NativeCompressorSettings s;
        c.first (s);
        NativeCompressor fast;
        compressor_reference::ReferenceCompressor reference;
        ASSERT_TRUE (fast.prepare (g_rate, s, c.variableLatency));
        ASSERT_TRUE (reference.prepare (g_rate, s, c.variableLatency));
        double worst = 0;
        std::uint64_t clock = 0;
        for (int at = 0; at < frames; at += c.block)
        {
            // True for one block, the first to start at or after frame 48000: 48128 with blocks of
            // 256, 49152 with 2048, 48026 with 37. Both compressors are updated between the same
            // two blocks, so their glides start on the same frame.
            if (at >= frames / 2 && at - c.block < frames / 2)
            {
                c.second (s);
                fast.update (s);
                reference.update (s);
            }
            const int n = std::min (c.block, frames - at);
            clock += (std::uint64_t) n;
            const float* k = c.key ? key.data() + at : nullptr;
            ASSERT_TRUE (fast.process (left.data() + at, right.data() + at, n, k, k, true, 9, 1, clock));
            ASSERT_TRUE (reference.process (left.data() + at, right.data() + at, n, k, k, true, 9, 1, clock));
            for (int i = 0; i < n; ++i)
                for (const auto& [a, b] : { std::pair { fast.outputLeft()[i], reference.outputLeft()[i] },
                                            std::pair { fast.outputRight()[i], reference.outputRight()[i] } })
                {
                    // A float step of the larger value, and never less than one at 1e-6.
                    const float step = std::nextafter (std::max ({ std::abs (a), std::abs (b), 1e-6f }), 1e9f)
                                     - std::max ({ std::abs (a), std::abs (b), 1e-6f });
                    // The distance is counted in float steps so that loud and quiet samples are
                    // judged alike: near 0.5 a step is about 6e-8. The floor of 1e-6 keeps tiny
                    // differences close to silence from counting as many steps.
                    worst = std::max (worst, (double) std::abs (a - b) / step);
                }
            EXPECT_EQ (fast.latency(), reference.latency());
        }
        // The worst sample of the case, over both channels and both halves.
        EXPECT_LE (worst, 2.0) << "float steps apart at most";

        NativeCompressorMeterFrame a, b;
        int metered = 0;
        // Two seconds make 40 meter frames, but the ring holds 31 and is read here for the first
        // time. The comparison therefore covers the frames up to 74400, which still reaches past
        // the settings change.
        while (fast.popMeterFrame (a))
        {
            ASSERT_TRUE (reference.popMeterFrame (b));
            EXPECT_EQ (a.endFrame, b.endFrame);
            EXPECT_NEAR (a.gainReductionLeft, b.gainReductionLeft, 1e-9);
            EXPECT_NEAR (a.gainReductionRight, b.gainReductionRight, 1e-9);
            EXPECT_NEAR (a.outputPeakLeft, b.outputPeakLeft, 1e-6);
            EXPECT_EQ (a.detectorPeak, b.detectorPeak);
            ++metered;
        }
        // Both must have queued the same number of frames, so the reference's ring has to run out
        // together with this one.
        EXPECT_FALSE (reference.popMeterFrame (b));
        EXPECT_GT (metered, 0);
    }
}

TEST (Compressor, StaysWithinAFloatStepOfTheFrameByFrameForm)
{
    // Its gain computer's logarithm and its gain's exponential are its own (a few frames at a
    // time) where the form kept in ScalarCompressor.h called the C library's each frame; everything
    // else is the same arithmetic. Each signal runs a second through both with each setting, in
    // 256-frame blocks, the setting changed halfway (a glide, then the rest after it).
    struct Signal
    {
        const char* name;
        std::function<float (int n, int channel)> sample;
    };
    // A hash of frame and channel with no state of its own, so a sample does not depend on the
    // order of the calls. The shift by 8 leaves 24 bits, which a float holds exactly; divided by
    // 2^24 and scaled, they give values from -1 up to but not including 1.
    const auto random = [] (int n, int channel) {
        std::uint32_t seed = static_cast<std::uint32_t> (n) * 2654435761u + static_cast<std::uint32_t> (channel) * 40503u;
        seed ^= seed >> 13;
        seed *= 0x5bd1e995u;
        return static_cast<float> (seed >> 8) / 16777216.0f * 2.0f - 1.0f;
    };
    // Chosen for the logarithm and the exponential: silence gives them a level of 0, the denormals
    // lie below the smallest normal float of about 1.2e-38, and the square wave holds full scale
    // at 1 kHz. The bursts last 50 ms in every 250 ms, so attack and release both run.
    const std::vector<Signal> signals {
        { "sines", [] (int n, int c) { return (c == 0 ? 0.5f : 0.25f) * (float) std::sin (2 * 3.14159265358979 * 1000 * n / g_rate + c); } },
        { "noise", [&] (int n, int c) { return 0.8f * random (n, c); } },
        { "bursts", [&] (int n, int c) { return n % 12000 < 2400 ? 0.9f * random (n, c) : 0.0f; } },
        { "silence", [] (int, int) { return 0.0f; } },
        { "denormals", [] (int n, int c) { return n % 5 == 0 ? 0.0f : ((n + c) % 2 == 0 ? 1e-40f : -3e-41f); } },
        { "full-scale square", [] (int n, int) { return (n / 24) % 2 == 0 ? 1.0f : -1.0f; } },
    };
    struct Setting
    {
        const char* name;
        std::function<void (NativeCompressorSettings&)> first;
        std::function<void (NativeCompressorSettings&)> second;
    };
    const auto none = [] (NativeCompressorSettings&) {};
    const std::vector<Setting> settings {
        { "a Studio lane's, -24 dB", [] (auto& s) { s.thresholdDb = -24; s.makeupDb = 0; }, [] (auto& s) { s.thresholdDb = -30; } },
        { "-60 dB, ratio 20, hard knee", [] (auto& s) { s.thresholdDb = -60; s.ratio = 20; s.kneeDb = 0; }, none },
        { "0 dB, widest knee", [] (auto& s) { s.thresholdDb = 0; s.kneeDb = 24; }, [] (auto& s) { s.makeupDb = 20; } },
        { "peak detection, fast attack", [] (auto& s) { s.rmsDetection = false; s.attackMs = 0.1; s.releaseMs = 10; }, none },
        { "look-ahead 5 ms", [] (auto& s) { s.lookaheadMs = 5; s.thresholdDb = -30; }, none },
        { "programme release", [] (auto& s) { s.programRelease = true; s.thresholdDb = -30; }, none },
        { "half linked", [] (auto& s) { s.stereoLinkPercent = 50; }, [] (auto& s) { s.stereoLinkPercent = 100; } },
        { "detector high-pass, half wet", [] (auto& s) { s.sidechainFilter = true; s.sidechainFilterHz = 2000; s.mixPercent = 50; }, none },
    };
    // An even number of blocks, so the halfway point 24064 is itself a block start. The settings
    // change below compares with == and would be skipped otherwise.
    const int block = 256, frames = 188 * block; // a second and a bit
    // Kept across all signals and settings and checked once at the end, so the final figure is the
    // worst of the whole grid.
    double worst = 0;
    for (const auto& signal : signals)
    {
        std::vector<float> left ((std::size_t) frames), right ((std::size_t) frames);
        for (int n = 0; n < frames; ++n)
        {
            left[(std::size_t) n] = signal.sample (n, 0);
            right[(std::size_t) n] = signal.sample (n, 1);
        }
        for (const auto& setting : settings)
        {
            SCOPED_TRACE (testing::Message() << signal.name << ", " << setting.name);
            NativeCompressorSettings s;
            setting.first (s);
            // New compressors for each pair of signal and setting, so no envelope or delay line
            // carries over from the one before.
            NativeCompressor fast;
            compressor_scalar::ScalarCompressor scalar;
            ASSERT_TRUE (fast.prepare (g_rate, s, true));
            ASSERT_TRUE (scalar.prepare (g_rate, s, true));
            std::uint64_t clock = 0;
            for (int at = 0; at < frames; at += block)
            {
                if (at == frames / 2)
                {
                    setting.second (s);
                    fast.update (s);
                    scalar.update (s);
                }
                clock += block;
                ASSERT_TRUE (fast.process (left.data() + at, right.data() + at, block, nullptr, nullptr, true, 3, 1, clock));
                ASSERT_TRUE (scalar.process (left.data() + at, right.data() + at, block, nullptr, nullptr, true, 3, 1, clock));
                for (int i = 0; i < block; ++i)
                    for (const auto& [a, b] : { std::pair { fast.outputLeft()[i], scalar.outputLeft()[i] },
                                                std::pair { fast.outputRight()[i], scalar.outputRight()[i] } })
                    {
                        // A float step of the larger value, and never less than one at 1e-6.
                        const float larger = std::max ({ std::abs (a), std::abs (b), 1e-6f });
                        worst = std::max (worst, (double) std::abs (a - b) / (std::nextafter (larger, 1e9f) - larger));
                    }
                ASSERT_EQ (fast.latency(), scalar.latency());
            }
            NativeCompressorMeterFrame a, b;
            int metered = 0;
            while (fast.popMeterFrame (a))
            {
                ASSERT_TRUE (scalar.popMeterFrame (b));
                EXPECT_EQ (a.endFrame, b.endFrame);
                EXPECT_EQ (a.inputPeakLeft, b.inputPeakLeft);
                EXPECT_EQ (a.detectorPeak, b.detectorPeak);
                EXPECT_NEAR (a.gainReductionLeft, b.gainReductionLeft, 1e-9);
                EXPECT_NEAR (a.gainReductionRight, b.gainReductionRight, 1e-9);
                // The tolerance grows with peaks above 1, which the 20 dB makeup can produce,
                // because a float step grows with the value. Below 1 it stays at 1e-6.
                EXPECT_NEAR (a.outputPeakRight, b.outputPeakRight, 1e-6 * std::max (1.0, b.outputPeakRight));
                ++metered;
            }
            EXPECT_FALSE (scalar.popMeterFrame (b));
            EXPECT_EQ (metered, frames / 2400) << "a meter frame each 50 ms";
        }
    }
    // Tighter than the 2 steps allowed against the first form: here a sample may differ by one
    // step at most.
    EXPECT_LE (worst, 1.0) << "float steps apart at most";
}
