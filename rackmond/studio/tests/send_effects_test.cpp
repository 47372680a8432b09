// The send effects through their interface, as the mixer holds them: the delay's echoes land at
// the set time with the set feedback, darker each repeat, glide between times, and keep a NaN out
// of the loop; the reverb is wet only and decays; nothing allocates after prepare.
#include "rackmond/studio/NativeSendProcessors.h"
#include "test_support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
// The effects are prepared, given settings through update and fed a signal on one bus, which
// process overwrites in place with the wet sound. Where that signal is an impulse, the output is
// the bus's response and can be checked against frame numbers and gains worked out by hand; a ramp
// serves to read off the delay while it glides. The last two tests cover the rates prepare accepts
// and the rule that update and process leave the heap alone.
constexpr double rate = 48000.0;
constexpr uint32_t delayBus = 1;
constexpr uint32_t reverbBus = 0;

std::unique_ptr<NativeSendEffects> preparedSends()
{
    auto fx = createNativeSendProcessors();
    EXPECT_TRUE (fx->prepare (rate));
    return fx;
}

/** Runs a signal (the same on both channels) through one bus in 256-frame blocks; the left output. */
std::vector<float> run (NativeSendEffects& fx, uint32_t bus, const std::vector<float>& in)
{
    std::vector<float> left = in, right = in;
    for (size_t at = 0; at < in.size(); at += 256)
    {
        const auto frames = (uint32_t) std::min<size_t> (256, in.size() - at);
        fx.process (bus, left.data() + at, right.data() + at, frames);
    }
    return left;
}

std::vector<float> impulse (size_t length, size_t at)
{
    std::vector<float> x (length, 0.0f);
    x[at] = 1.0f;
    return x;
}

double sum (const std::vector<float>& x, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to && i < x.size(); ++i)
        s += x[i];
    return s;
}

double energy (const std::vector<float>& x, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to && i < x.size(); ++i)
        s += (double) x[i] * x[i];
    return s;
}

size_t firstNonZero (const std::vector<float>& x)
{
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f)
            return i;
    return x.size();
}

// The revision stays 1 even where a test calls update several times on one object; each call is
// expected to take effect all the same.
NativeSendSettings delay (float seconds, float feedback, float tone = 4000.0f)
{
    NativeSendSettings s;
    s.revision = 1;
    s.delayTime = seconds;
    s.delayFeedback = feedback;
    s.delayTone = tone;
    return s;
}

// Wait out the 20 ms glide from the default time before the impulse.
constexpr size_t settle = 2000;

TEST (SendDelay, EchoLandsAtTheSetTime)
{
    struct Case
    {
        const char* name;
        float seconds;
        bool update;
        size_t frames;
    };
    const std::vector<Case> cases = {
        { "the default 0.28 s", 0.28f, false, 13440 },
        { "1 s is the longest delay", 1.0f, true, 48000 },
        { "0.05 s", 0.05f, true, 2400 },
        { "a zero time delays one frame", 0.0f, true, 1 },
    };
    for (const auto& c : cases)
    {
        auto fx = preparedSends();
        if (c.update)
            fx->update (delay (c.seconds, 0.0f));
        // The bus must return no dry signal, or the impulse itself at frame 2000 would be the
        // first non-zero sample. The 48010 frames after it leave room for the longest echo, 48000.
        const auto out = run (*fx, delayBus, impulse (settle + 48010, settle));
        EXPECT_EQ (firstNonZero (out), settle + c.frames) << c.name;
        EXPECT_EQ (out[settle + c.frames], 1.0f) << c.name << ": the first echo is not filtered";
    }
}

TEST (SendDelay, RepeatsFollowTheFeedbackThroughTheLowPass)
{
    constexpr size_t echo = 2400;
    struct Case
    {
        const char* name;
        float feedback, tone;
    };
    for (const auto& c : std::vector<Case> { { "feedback 0.5 at 4 kHz", 0.5f, 4000.0f },
                                             { "feedback 0.85 at 12 kHz", 0.85f, 12000.0f },
                                             { "feedback 0.3 at 500 Hz", 0.3f, 500.0f } })
    {
        auto fx = preparedSends();
        fx->update (delay (0.05f, c.feedback, c.tone));
        const auto out = run (*fx, delayBus, impulse (settle + 4 * echo, settle));
        // Coefficient of a one-pole low-pass, y += k * (x - y). At 4 kHz k is about 0.408, so with
        // feedback 0.5 the second echo starts at 0.204 and its next frame is 0.204 * 0.592 =
        // 0.121.
        const float k = 1.0f - std::exp (-2.0f * 3.14159265f * c.tone / (float) rate);
        const size_t second = settle + 2 * echo;
        EXPECT_NEAR (out[second], c.feedback * k, 1e-6) << c.name << ": low-passed, not a copy";
        EXPECT_NEAR (out[second + 1], c.feedback * k * (1 - k), 1e-6) << c.name;
        // The low-pass spreads an echo over many frames but has gain 1 for a constant, so the sum
        // over one echo period gives back the bare feedback: 0.5 for the second echo, 0.25 for the
        // third.
        EXPECT_NEAR (sum (out, second, second + echo), c.feedback, 1e-3) << c.name << ": the feedback gain";
        EXPECT_NEAR (sum (out, second + echo, second + 2 * echo), c.feedback * c.feedback, 1e-3) << c.name;
    }

    auto single = preparedSends();
    single->update (delay (0.05f, 0.0f));
    const auto once = run (*single, delayBus, impulse (settle + 4 * echo, settle));
    EXPECT_EQ (energy (once, settle + echo + 1, once.size()), 0.0) << "feedback 0 gives a single echo";

    auto loud = preparedSends();
    loud->update (delay (0.05f, 0.85f, 12000.0f));
    const auto tail = run (*loud, delayBus, impulse (settle + 10 * (size_t) rate, settle));
    for (float v : tail)
        ASSERT_TRUE (std::isfinite (v));
    EXPECT_LT (energy (tail, tail.size() - (size_t) rate, tail.size()), 1e-12) << "0.85 decays away";
}

TEST (SendDelay, TimeChangesGlideOneAfterAnother)
{
    // With no feedback and a ramp as input, each output sample tells which delay was heard.
    auto fx = preparedSends();
    fx->update (delay (0.28f, 0.0f));
    // A power of two, so the ramp values are exact in float. With a delay of d, frame n puts out
    // (n - d) * step, from which d follows: at n = 30000 an output of 16560 steps means 13440
    // frames.
    constexpr double step = 1.0 / 65536;
    std::vector<float> left (240), right (240);
    uint64_t n = 0;
    std::vector<double> heard;
    const auto block = [&] {
        for (size_t i = 0; i < left.size(); ++i)
            left[i] = right[i] = (float) ((double) (n + i) * step);
        fx->process (delayBus, left.data(), right.data(), (uint32_t) left.size());
        for (size_t i = 0; i < left.size(); ++i)
            heard.push_back ((double) (n + i) - left[i] / step);
        n += left.size();
    };
    while (n < 30000)
        block();
    heard.clear();
    fx->update (delay (0.5f, 0.0f));
    block();
    fx->update (delay (0.4f, 0.0f)); // 5 ms later, inside the first glide
    while (heard.size() < 3000)
        block();
    struct Point
    {
        size_t frame;
        double delay;
    };
    // A glide is linear over 960 frames: frame 480 is halfway from 13440 to 24000, at 18720. The
    // change to 19200 came at frame 240 but waits for that glide to end, so its own halfway point,
    // 21600, falls on frame 1440.
    for (const auto& p : std::vector<Point> { { 0, 13440 },
                                              { 480, 18720 },
                                              { 960, 24000 },
                                              { 1440, 21600 },
                                              { 1920, 19200 },
                                              { 2900, 19200 } })
        EXPECT_NEAR (heard[p.frame], p.delay, 0.05) << "frame " << p.frame << " after the first change";
}

TEST (SendDelay, NonFiniteInputNeverEntersTheLoop)
{
    auto fx = preparedSends();
    fx->update (delay (0.05f, 0.85f));
    // No settling time is needed: the glide is over by frame 960, well before the impulse at 102
    // is due back at 2502.
    auto in = impulse (10 * 2400, 102);
    in[100] = std::numeric_limits<float>::quiet_NaN();
    in[101] = std::numeric_limits<float>::infinity();
    const auto out = run (*fx, delayBus, in);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_TRUE (std::isfinite (out[i])) << i;
    // The NaN is replaced by 0, and the impulse two frames later still echoes at full level. A NaN
    // let into the feedback path would return on every repeat and stay in the filter's state.
    EXPECT_EQ (out[100 + 2400], 0.0f);
    EXPECT_EQ (out[102 + 2400], 1.0f);
}

TEST (SendReverb, IsWetOnlyAndDecays)
{
    const auto tailOf = [] (float decay) {
        auto fx = preparedSends();
        auto s = delay (0.28f, 0.35f);
        s.reverbDecay = decay;
        fx->update (s);
        return run (*fx, reverbBus, impulse (5 * (size_t) rate, 0));
    };
    const auto out = tailOf (0.5f);
    EXPECT_EQ (out[0], 0.0f) << "no dry signal";
    const double early = energy (out, 0, (size_t) rate / 2);
    EXPECT_GT (early, 1e-4);
    EXPECT_LT (energy (out, 4 * (size_t) rate, out.size()), 1e-4 * early);

    const auto shortTail = tailOf (0.0f), longTail = tailOf (1.0f);
    EXPECT_GT (energy (longTail, (size_t) rate, 2 * (size_t) rate), 2 * energy (shortTail, (size_t) rate, 2 * (size_t) rate))
        << "a longer decay rings longer";
}

TEST (SendEffects, PrepareRefusesBadRates)
{
    auto fx = createNativeSendProcessors();
    // 7999 and 192001 lie just outside the accepted range, whose ends are tried below on the same
    // object: a refusal doesn't keep a later prepare from succeeding.
    for (double bad : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 7999.0, 192001.0 })
        EXPECT_FALSE (fx->prepare (bad)) << bad;
    EXPECT_TRUE (fx->prepare (8000.0));
    EXPECT_TRUE (fx->prepare (192000.0));
}

TEST (SendEffects, NothingAllocatesAfterPrepare)
{
#if TOVEL_COUNT_MALLOC
    {
        // Built before the counter, so only setSampleRate is counted. If the counter missed these
        // allocations, the 0 expected at the end would say nothing about reverb buffers.
        juce::Reverb reverb;
        CountAllocations counter;
        reverb.setSampleRate (96000.0);
        EXPECT_GT (counter.count(), 0) << "the counter sees the reverb's buffers";
    }
#endif
    std::unique_ptr<NativeSendEffects> fx;
    {
        CountAllocations counter;
        fx = preparedSends();
        EXPECT_GT (counter.count(), 0) << "prepare is where the lines are made";
    }
    std::vector<float> left (2048, 0.25f), right (2048, -0.25f);
    CountAllocations counter;
    // The delay jumps between 4800 and 43200 frames on each block, and 2048 frames are enough for
    // a 960-frame glide, so whole glides in both directions run under the counter.
    for (int block = 0; block < 200; ++block)
    {
        auto s = delay (block % 2 == 0 ? 0.1f : 0.9f, 0.5f, 2000.0f + 10.0f * block);
        s.revision = (uint64_t) block + 1;
        s.reverbSize = (float) (block % 10) / 10.0f;
        fx->update (s);
        fx->process (reverbBus, left.data(), right.data(), 2048);
        fx->process (delayBus, left.data(), right.data(), 2048);
    }
    EXPECT_EQ (counter.count(), 0);
}
} // namespace
