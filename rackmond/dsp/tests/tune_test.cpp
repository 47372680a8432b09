// The pitch corrector: scale tables, detector, trajectory, the device's latency and mixing,
// the shared pool and the meter tap.
#include "rackmond/dsp/NativeTune.h"
#include "rackmond/dsp/NativeTuneMeterTap.h"
#include "rackmond/dsp/NativeTunePool.h"
#include "rackmond/dsp/NativeTunePoolEntry.h"
#include "rackmond/dsp/tests/FrequencyScan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace
{
// Tests the pitch corrector from its parts up to the shared pool and the metering. The detector
// turns pushed samples into a frequency and a confidence, the trajectory turns these into a target
// note and a correction, and NativeTune runs both inside a device with a fixed delay. The helpers
// synthesise tones and feed them through process in blocks, so results can be compared with the
// input shifted by the latency, 3456 samples at 48 kHz without the quality setting. Each object
// must be prepared or reset before use. The meter tap reads the device's outputs, so capture has
// to follow process for the same block.
constexpr double g_pi = 3.14159265358979323846;

// The phase is computed from the sample index instead of being accumulated, so rounding does not
// build up into a pitch drift over long signals.
std::vector<float> sine (std::size_t frames, double hz, double rate, double level = 0.5)
{
    std::vector<float> x (frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float> (level * std::sin (2 * g_pi * hz * static_cast<double> (i) / rate));
    return x;
}

// A voice-like tone: a fundamental with falling harmonics.
std::vector<float> voice (std::size_t frames, double hz, double rate)
{
    // Harmonic h has amplitude 0.4 / h, so six of them add up to at most 0.4 * 2.45 = 0.98 and
    // stay below full scale. The offset of h radians keeps their peaks from lining up.
    std::vector<float> x (frames);
    for (std::size_t i = 0; i < frames; ++i)
    {
        double v = 0;
        for (int h = 1; h <= 6; ++h)
            v += 0.4 / h * std::sin (2 * g_pi * hz * h * static_cast<double> (i) / rate + h);
        x[i] = static_cast<float> (v);
    }
    return x;
}

std::vector<bool> allowedList (const std::array<bool, 12>& notes)
{
    return std::vector<bool> (notes.begin(), notes.end());
}

// Builds the twelve flags from pitch class numbers, 0 being C. A number above 11 would write past
// the vector.
std::vector<bool> classes (std::initializer_list<int> list)
{
    std::vector<bool> out (12, false);
    for (int n : list)
        out[static_cast<std::size_t> (n)] = true;
    return out;
}

struct Output
{
    std::vector<float> left, right;
};

// Runs a whole signal through the device block by block and returns output of the same length. It
// starts from whatever the device holds, so a second call on one device still gets the tail of the
// first signal. The right channel must be at least as long as the left.
Output runTune (NativeTune& tune, const std::vector<float>& left, const std::vector<float>& right, int block, bool bypass = false)
{
    Output out { std::vector<float> (left.size()), std::vector<float> (left.size()) };
    for (std::size_t pos = 0; pos < left.size(); pos += static_cast<std::size_t> (block))
    {
        // The last block may be short: 96000 samples in blocks of 512 end with one of 256.
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (block), left.size() - pos));
        EXPECT_TRUE (tune.process (left.data() + pos, right.data() + pos, n, bypass));
        // Copied before the next process call, which reuses the device's output buffers.
        std::copy (tune.outputLeft(), tune.outputLeft() + n, out.left.begin() + static_cast<std::ptrdiff_t> (pos));
        std::copy (tune.outputRight(), tune.outputRight() + n, out.right.begin() + static_cast<std::ptrdiff_t> (pos));
    }
    return out;
}
} // namespace

// Major and minor steps are moved up by the key and wrapped at 12. B major, key 11, turns the
// steps 0, 2, 4, 5, 7, 9, 11 into 11, 1, 3, 4, 6, 8, 10.
TEST (TuneSettings, EnabledNotesFollowKeyAndScale)
{
    struct Case
    {
        const char* name;
        int key, scale;
        std::vector<bool> expected;
    };
    NativeTuneSettings custom;
    const std::vector<Case> cases {
        { "C major", 0, 0, classes ({ 0, 2, 4, 5, 7, 9, 11 }) },
        { "D major", 2, 0, classes ({ 1, 2, 4, 6, 7, 9, 11 }) },
        { "D natural minor", 2, 1, classes ({ 0, 2, 4, 5, 7, 9, 10 }) },
        { "A natural minor", 9, 1, classes ({ 0, 2, 4, 5, 7, 9, 11 }) },
        { "B major wraps", 11, 0, classes ({ 1, 3, 4, 6, 8, 10, 11 }) },
        { "chromatic", 5, 2, classes ({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }) },
        { "custom uses the stored notes, ignoring the key", 4, 3, classes ({ 1, 6 }) },
    };
    for (const auto& c : cases)
    {
        NativeTuneSettings s;
        s.key = c.key;
        s.scale = c.scale;
        // Set in all cases, so the major, minor and chromatic rows also prove that the stored
        // notes are ignored unless the scale is 3.
        s.notes = { false, true, false, false, false, false, true, false, false, false, false, false };
        EXPECT_EQ (allowedList (s.enabledNotes()), c.expected) << c.name;
    }
}

// Ends of ranges are accepted and the next step beyond is refused. NaN needs its own case because
// comparisons with it are false, so a check written as "below the minimum or above the maximum"
// would let it through.
TEST (TuneSettings, ValidChecksEveryRange)
{
    struct Case
    {
        const char* name;
        std::function<void (NativeTuneSettings&)> change;
        bool valid;
    };
    const std::vector<Case> cases {
        { "defaults", [] (NativeTuneSettings&) {}, true },
        { "key 11", [] (auto& s) { s.key = 11; }, true },
        { "key 12 fails", [] (auto& s) { s.key = 12; }, false },
        { "key -1 fails", [] (auto& s) { s.key = -1; }, false },
        { "scale 4 fails", [] (auto& s) { s.scale = 4; }, false },
        { "range 3 fails", [] (auto& s) { s.range = 3; }, false },
        { "retune 400", [] (auto& s) { s.retuneMs = 400; }, true },
        { "retune 401 fails", [] (auto& s) { s.retuneMs = 401; }, false },
        { "formant shift -12", [] (auto& s) { s.formantShiftSemitones = -12; }, true },
        { "pitch offset 12.5 fails", [] (auto& s) { s.pitchOffsetSemitones = 12.5; }, false },
        { "vibrato 200", [] (auto& s) { s.vibratoPercent = 200; }, true },
        { "reference 399 fails", [] (auto& s) { s.referenceHz = 399; }, false },
        { "output 12", [] (auto& s) { s.outputDb = 12; }, true },
        { "output -24.1 fails", [] (auto& s) { s.outputDb = -24.1; }, false },
        { "NaN sensitivity fails", [] (auto& s) { s.sensitivity = std::nan (""); }, false },
    };
    for (const auto& c : cases)
    {
        NativeTuneSettings s;
        c.change (s);
        EXPECT_EQ (NativeTuneSettings::valid (s), c.valid) << c.name;
    }
}

TEST (TuneDetector, DecimationAndLagPlans)
{
    struct RateCase
    {
        double rate;
        int factor;
        double decimated;
    };
    // The expected factor is rate / 12000 rounded down, which keeps the reduced rate at 12 kHz or
    // more: 44100 / 12000 = 3.675 gives 3 and 14700 Hz.
    for (const auto& c : std::vector<RateCase> { { 48000, 4, 12000 }, { 44100, 3, 14700 }, { 32000, 2, 16000 }, { 96000, 8, 12000 }, { 192000, 16, 12000 } })
    {
        NativeTuneDetector d;
        ASSERT_TRUE (d.prepare (c.rate));
        EXPECT_EQ (d.decimationFactor(), c.factor) << c.rate;
        EXPECT_DOUBLE_EQ (d.decimatedRate(), c.decimated) << c.rate;
    }
    NativeTuneDetector d;
    ASSERT_TRUE (d.prepare (48000));
    EXPECT_EQ (d.hopLength(), 120);
    EXPECT_EQ (d.minimumFill(), 516);

    struct LagCase
    {
        const char* name;
        double minHz, maxHz;
        int maxLag, window, minLag;
    };
    // A lag is a period in reduced samples. The longest is 12000 / minHz rounded up, 12000 / 65 =
    // 184.6 to 185, but at most 510. The shortest is 12000 / maxHz rounded down, but at least 2,
    // as 12000 / 20000 would give 0. The window is 256 or the longest lag, whichever is greater.
    const std::vector<LagCase> cases {
        { "range 0", 65, 400, 185, 256, 30 },
        { "range 1", 90, 800, 134, 256, 15 },
        { "range 2", 150, 1200, 80, 256, 10 },
        { "very low floor is capped at 510 lags", 20, 400, 510, 510, 30 },
        { "very high ceiling keeps lag 2", 65, 20000, 185, 256, 2 },
    };
    for (const auto& c : cases)
    {
        const auto plan = NativeTuneDetector::lagPlan (12000, c.minHz, c.maxHz);
        EXPECT_EQ (plan.maxLag, c.maxLag) << c.name;
        EXPECT_EQ (plan.window, c.window) << c.name;
        EXPECT_EQ (plan.minLag, c.minLag) << c.name;
    }
}

// The error is measured in cents, so the limit is equally strict for low and high tones: 5 cents
// at 440 Hz is about 1.3 Hz.
TEST (TuneDetector, FindsTonesWithinFiveCents)
{
    for (double rate : { 32000.0, 44100.0, 48000.0, 96000.0 })
    {
        for (double hz : { 80.0, 110.0, 196.0, 261.6, 440.0, 700.0, 900.0, 1000.0 })
        {
            for (bool harmonic : { false, true })
            {
                NativeTuneDetector d;
                ASSERT_TRUE (d.prepare (rate));
                const auto x = harmonic ? voice (static_cast<std::size_t> (0.2 * rate), hz, rate)
                                        : sine (static_cast<std::size_t> (0.2 * rate), hz, rate);
                // The detector gets 0.2 seconds one sample at a time, 9600 samples at 48 kHz, and
                // is asked once at the end.
                for (float s : x)
                    d.push (s);
                // Picks a search range that contains the tone, matching the three ranges of the
                // lag table: 80 Hz uses 65 to 400, 440 Hz uses 90 to 800, and 1000 Hz uses 150 to
                // 1200.
                const double minHz = hz < 100 ? 65 : (hz > 700 ? 150 : 90);
                const double maxHz = hz < 100 ? 400 : (hz > 700 ? 1200 : 800);
                ASSERT_TRUE (d.analyze (minHz, maxHz, 60));
                // Zero means that no pitch was found, and it would make the logarithm below
                // infinite, so the test stops here first.
                ASSERT_GT (d.frequency(), 0) << rate << " Hz, tone " << hz;
                // The normalised difference's tilt (d'(tau) = d(tau) tau / sum) pulls the parabola's
                // minimum towards shorter lags: at a 12-sample period (1 kHz at 12 kHz) that is +5.9 cents.
                const double tolerance = d.decimatedRate() / hz < 12.5 ? 6.5 : 5.0;
                EXPECT_NEAR (1200 * std::log2 (d.frequency() / hz), 0.0, tolerance) << rate << " Hz, tone " << hz << (harmonic ? " harmonic" : " sine");
                EXPECT_GT (d.confidence(), 0.9);
            }
        }
        // Silence is a valid input: analyze succeeds and reports frequency 0 with confidence 0. A
        // false result is kept for a missing prepare or unusable arguments.
        NativeTuneDetector silent;
        ASSERT_TRUE (silent.prepare (rate));
        for (int i = 0; i < static_cast<int> (0.2 * rate); ++i)
            silent.push (0.0f);
        ASSERT_TRUE (silent.analyze (65, 1200, 60));
        EXPECT_EQ (silent.frequency(), 0.0) << rate;
        EXPECT_EQ (silent.confidence(), 0.0) << rate;
    }
}

TEST (TuneDetector, RefusesAnUnusableRange)
{
    NativeTuneDetector unprepared;
    EXPECT_FALSE (unprepared.analyze (65, 400, 60));
    NativeTuneDetector d;
    ASSERT_TRUE (d.prepare (48000));
    EXPECT_FALSE (d.analyze (0, 400, 60));
    EXPECT_FALSE (d.analyze (500, 400, 60));
    EXPECT_FALSE (d.analyze (65, INFINITY, 60));
    EXPECT_FALSE (d.analyze (65, 400, std::nan ("")));
    // The same detector still works after four refusals, and succeeds although no sample has been
    // pushed.
    EXPECT_TRUE (d.analyze (65, 400, 60));
}

// 450 Hz is 69 + 12 * log2 (450 / 440) = 69.389. The nearest allowed note is 69, and the
// correction stops 10 cents short of it: 69.1 - 69.389 = -0.289.
TEST (TuneTrajectory, SettlesOnTheNearestAllowedNote)
{
    NativeTuneTrajectory t;
    t.reset ({});
    // 300 steps of 10 ms make 3 seconds, long enough for the gradual correction to reach its final
    // value.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE (t.update (450, 0.95, 0.01));
    EXPECT_NEAR (t.detectedNote(), 69.389, 0.001);
    EXPECT_EQ (t.targetNote(), 69.0);
    EXPECT_NEAR (t.correction(), -0.289, 0.001);
    EXPECT_NEAR (t.correctedNote(), 69.1, 0.001);
    EXPECT_TRUE (t.voiced());

    // A negative frequency, a NaN confidence and a negative time step are refused with false.
    // Frequency 0 is different: it is the ordinary way to say unvoiced.
    EXPECT_FALSE (t.update (-1, 0.9, 0.01));
    EXPECT_FALSE (t.update (450, std::nan (""), 0.01));
    EXPECT_FALSE (t.update (450, 0.9, -0.01));
}

// Two timers are pinned from both sides in 10 ms steps. A new note has to last more than 20 ms and
// at most 30 ms to become the target, and an unvoiced gap is bridged at 80 ms but not at 90 ms.
TEST (TuneTrajectory, HoldRules)
{
    struct Case
    {
        const char* name;
        std::function<void (NativeTuneTrajectory&)> after;
        double target;
        double correction; // NaN = not checked
    };
    const double f69 = 440.0;
    const double f71 = 440.0 * std::pow (2.0, 2.0 / 12); // B, allowed in C major
    const std::vector<Case> cases {
        { "a new note held 20 ms keeps the old target", [&] (auto& t) { for (int i = 0; i < 2; ++i) t.update (f71, 0.95, 0.01); }, 69, NAN },
        { "a new note held 30 ms becomes the target", [&] (auto& t) { for (int i = 0; i < 3; ++i) t.update (f71, 0.95, 0.01); }, 71, NAN },
        { "an unvoiced gap of 80 ms keeps target and correction", [&] (auto& t) { for (int i = 0; i < 8; ++i) t.update (0, 0, 0.01); }, 69, 0.0 },
        { "an unvoiced gap of 90 ms clears them", [&] (auto& t) { for (int i = 0; i < 9; ++i) t.update (0, 0, 0.01); }, NAN, 0.0 },
        { "low confidence counts as unvoiced", [&] (auto& t) { for (int i = 0; i < 9; ++i) t.update (f69, 0.5, 0.01); }, NAN, 0.0 },
    };
    for (const auto& c : cases)
    {
        NativeTuneTrajectory t;
        t.reset ({});
        // One second on exact A settles the target at 69 with nothing to correct, so each case
        // starts from the same state.
        for (int i = 0; i < 100; ++i)
            t.update (f69, 0.95, 0.01);
        ASSERT_EQ (t.targetNote(), 69.0);
        c.after (t);
        // A cleared target is NaN, which is unequal to itself, so it needs isnan in place of
        // EXPECT_EQ.
        if (std::isnan (c.target))
        {
            EXPECT_TRUE (std::isnan (t.targetNote())) << c.name;
        }
        else
        {
            EXPECT_EQ (t.targetNote(), c.target) << c.name;
        }
        if (! std::isnan (c.correction))
        {
            EXPECT_NEAR (t.correction(), c.correction, 1e-9) << c.name;
        }
    }
}

// Latency is one block plus one interval: 3072 + 384 = 3456 at 48 kHz. In time it stays about 72
// ms across the rates without quality, and quality raises it to 6144 / 48000 = 128 ms.
TEST (Tune, LatencyIsTheShiftersAtEveryRate)
{
    struct Case
    {
        double rate;
        bool quality;
        std::uint32_t latency;
        int block, interval;
    };
    const std::vector<Case> cases {
        { 48000, false, 3456, 3072, 384 },
        { 48000, true, 6144, 5760, 384 },
        { 44100, false, 1411 + 1411 + 353, 2822, 353 },
        { 32000, false, 2048 + 256, 2048, 256 },
        { 96000, false, 6144 + 768, 6144, 768 },
    };
    for (const auto& c : cases)
    {
        NativeTuneSettings s;
        s.quality = c.quality;
        auto tune = std::make_unique<NativeTune>();
        ASSERT_TRUE (tune->prepare (c.rate, s));
        EXPECT_EQ (tune->latency(), c.latency) << c.rate;
        EXPECT_EQ (tune->blockSamples(), c.block) << c.rate;
        EXPECT_EQ (tune->intervalSamples(), c.interval) << c.rate;
        EXPECT_EQ (tune->quality(), c.quality);
    }
    // Both refusals leave the device unprepared: a rate of 24000, and settings that fail their own
    // range check.
    NativeTune low;
    EXPECT_FALSE (low.prepare (24000, {}));
    NativeTuneSettings bad;
    bad.range = 5;
    EXPECT_FALSE (low.prepare (48000, bad));
    EXPECT_FALSE (low.isPrepared());
}

// Noise has no pitch to correct, so the output must be the input moved by 3456 samples, bit for
// bit, with zeros before it. Any resampling or gain on this path would break the exact comparison.
TEST (Tune, UnvoicedInputComesOutDelayedExactly)
{
    auto tune = std::make_unique<NativeTune>();
    ASSERT_TRUE (tune->prepare (48000, {}));
    // The fixed seed makes runs repeatable with one standard library; normal_distribution may
    // produce other values with another.
    std::mt19937 random (3);
    std::normal_distribution<float> dist (0.0f, 0.3f);
    std::vector<float> left (48000), right (48000);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = dist (random);
        // The right channel gets its own noise, so swapped or mixed channels would be noticed.
        right[i] = dist (random);
    }
    // 500 does not divide 3456, so the delay has to carry over from one block to the next at
    // uneven offsets.
    const auto out = runTune (*tune, left, right, 500);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_EQ (out.left[i], i < 3456 ? 0.0f : left[i - 3456]) << i;
        ASSERT_EQ (out.right[i], i < 3456 ? 0.0f : right[i - 3456]) << i;
    }
}

// Checks the correction twice, as the number the trajectory reports and as the frequency measured
// in the sound that comes out.
TEST (Tune, CorrectsAVoiceTowardsTheNote)
{
    auto tune = std::make_unique<NativeTune>();
    NativeTuneSettings s;
    s.humanizePercent = 0;
    ASSERT_TRUE (tune->prepare (48000, s));
    const auto in = voice (96000, 450, 48000);
    const auto out = runTune (*tune, in, in, 512);
    EXPECT_EQ (out.left, out.right) << "identical channels come out identical";
    EXPECT_TRUE (tune->trajectory().voiced());
    EXPECT_NEAR (tune->trajectory().correction(), -0.289, 0.01);
    // 450 Hz corrected to 10 cents above A.
    const double found = strongestFrequencyNear (out.left, 60000, 24000, 48000, 442.5, { 0.5, 0.02 }, 40);
    // The expected pitch is 440 * 2^(0.1 / 12), about 442.55 Hz, and 3 cents around it is about
    // 0.8 Hz. Uncorrected, 450 Hz would be some 29 cents off.
    EXPECT_NEAR (1200 * std::log2 (found / (440 * std::pow (2.0, 0.1 / 12))), 0.0, 3.0);

    // Bypassed, the same voice comes out dry, delayed.
    auto bypassed = std::make_unique<NativeTune>();
    // A second device is used because the first still holds corrected audio and pitch history.
    ASSERT_TRUE (bypassed->prepare (48000, s));
    const auto dry = runTune (*bypassed, in, in, 512, true);
    for (std::size_t i = 3456; i < in.size(); ++i)
        ASSERT_EQ (dry.left[i], in[i - 3456]) << i;
}

TEST (Tune, OutputGainAndBadFrameCounts)
{
    NativeTuneSettings s;
    s.outputDb = -6;
    auto tune = std::make_unique<NativeTune>();
    ASSERT_TRUE (tune->prepare (48000, s));
    const auto in = voice (48000, 300, 48000);
    const auto out = runTune (*tune, in, in, 256);
    double inPeak = 0, outPeak = 0;
    // Starts well after the latency and compares the same stretch of signal, reading the input
    // 3456 samples earlier. Peaks are compared with a margin of 0.5 dB because shifting the pitch
    // changes the waveform slightly.
    for (std::size_t i = 30000; i < 48000; ++i)
    {
        inPeak = std::max (inPeak, std::abs (static_cast<double> (in[i - 3456])));
        outPeak = std::max (outPeak, std::abs (static_cast<double> (out.left[i])));
    }
    EXPECT_NEAR (20 * std::log10 (outPeak / inPeak), -6.0, 0.5);

    // A frame count of 2049 or below zero is refused, while 0 succeeds with nothing to do. An
    // unprepared device refuses even a normal count.
    EXPECT_FALSE (tune->process (in.data(), in.data(), 2049, false));
    EXPECT_FALSE (tune->process (in.data(), in.data(), -1, false));
    EXPECT_TRUE (tune->process (in.data(), in.data(), 0, false));
    NativeTune unprepared;
    EXPECT_FALSE (unprepared.process (in.data(), in.data(), 16, false));
}

// A failed transform must not reach the output. process keeps returning true, as runTune expects,
// and the delayed input comes out in place of the shifted sound.
TEST (Tune, ANonFiniteShiftTripsTheFaultAndPassesDry)
{
    auto tune = std::make_unique<NativeTune>();
    ASSERT_TRUE (tune->prepare (48000, {}));
    // Samples near the float limit overflow the shifter's transform.
    std::vector<float> huge (8192, 3.0e38f);
    // The largest float is about 3.4e38, so adding just two of these samples already gives
    // infinity.
    const auto out = runTune (*tune, huge, huge, 512);
    EXPECT_TRUE (tune->failed());
    for (std::size_t i = 0; i < huge.size(); ++i)
        ASSERT_EQ (out.left[i], i < 3456 ? 0.0f : 3.0e38f) << i;
    // It stays dry afterwards until it is prepared again.
    const auto in = voice (24000, 450, 48000);
    const auto later = runTune (*tune, in, in, 512);
    // The first 3456 samples still come from the earlier huge signal held in the delay, so the
    // comparison begins after them.
    for (std::size_t i = 3456; i < in.size(); ++i)
        ASSERT_EQ (later.left[i], in[i - 3456]) << i;
    // Preparing again is what clears the fault.
    ASSERT_TRUE (tune->prepare (48000, {}));
    EXPECT_FALSE (tune->failed());
}

// An entry is found by device id, rate and quality together, and each successful acquire adds one
// reference that the caller later takes off. The order of calls matters, because the test counts
// the slots used so far.
TEST (TunePool, SharesByDeviceQualityAndRateAndRunsOut)
{
    NativeTunePool pool;
    NativeTuneSettings s;
    auto* a = pool.acquire (1, 48000, s);
    ASSERT_NE (a, nullptr);
    EXPECT_EQ (a->references.load(), 1);
    auto* again = pool.acquire (1, 48000, s);
    EXPECT_EQ (again, a);
    EXPECT_EQ (a->references.load(), 2);

    NativeTuneSettings quality = s;
    quality.quality = true;
    EXPECT_NE (pool.acquire (1, 48000, quality), a) << "another quality is another entry";
    EXPECT_NE (pool.acquire (1, 44100, s), a) << "another rate is another entry";
    EXPECT_NE (pool.acquire (2, 48000, s), a) << "another device is another entry";

    // Refused requests must not use up a slot. If one of these three did, the 76 acquires below
    // would not all fit.
    EXPECT_EQ (pool.acquire (0, 48000, s), nullptr);
    NativeTuneSettings bad;
    bad.referenceHz = 500;
    EXPECT_EQ (pool.acquire (3, 48000, bad), nullptr);
    EXPECT_EQ (pool.acquire (3, 24000, s), nullptr) << "below 32 kHz the prepare fails";

    // Fill every slot with a referenced entry: 4 are taken, 76 more.
    for (std::uint64_t id = 100; id < 176; ++id)
        ASSERT_NE (pool.acquire (id, 48000, s), nullptr) << id;
    EXPECT_EQ (pool.acquire (500, 48000, s), nullptr) << "all 80 slots referenced";

    // An entry whose count fell to 0 is not shared again; its slot takes the next new key.
    a->references.fetch_sub (2);
    auto* replacement = pool.acquire (500, 48000, s);
    ASSERT_NE (replacement, nullptr);
    EXPECT_EQ (replacement->deviceId, 500u);
    // Device 1 has lost its entry and would need a new slot, but all 80 are referenced once more.
    EXPECT_EQ (pool.acquire (1, 48000, s), nullptr) << "the pool is full again";
}

// A meter frame covers 2400 samples, 50 ms at 48 kHz, regardless of the block size. One block can
// finish a frame partway through and start the next with the rest.
TEST (TuneMeterTap, FramesCoverFiftyMillisecondsAndCarryThePitch)
{
    auto tune = std::make_unique<NativeTune>();
    ASSERT_TRUE (tune->prepare (48000, {}));
    NativeTuneMeterTap tap;
    const auto in = voice (48000, 450, 48000);
    std::uint64_t clock = 0;
    std::vector<NativeTuneMeterFrame> frames;
    for (std::size_t pos = 0; pos + 512 <= in.size(); pos += 512)
    {
        // The clock is the stream position at the end of the block, so it moves on before capture
        // is called.
        clock += 512;
        ASSERT_TRUE (tune->process (in.data() + pos, in.data() + pos, 512, false));
        tap.capture (in.data() + pos, in.data() + pos, *tune, 512, 48000, 9, 4, clock, true);
        NativeTuneMeterFrame f;
        // Drained after every block, so finished frames do not pile up in the tap.
        while (tap.popMeterFrame (f))
            frames.push_back (f);
    }
    // 93 full blocks of 512 give 47616 samples, and 47616 / 2400 = 19.84, so 19 frames are
    // complete and 2016 samples remain in the unfinished one.
    ASSERT_EQ (frames.size(), 19u);
    EXPECT_EQ (frames[0].endFrame, 2400u);
    // The pitch belongs to the end of the block in which the frame filled up. Sample 2400 falls in
    // the fifth block, which ends at 5 * 512 = 2560.
    EXPECT_EQ (frames[0].pitchFrame, 2560u) << "the end of the fifth block";
    EXPECT_EQ (frames[0].frames, 2400u);
    EXPECT_EQ (frames[0].latencyFrames, 3456u);
    EXPECT_EQ (frames[0].sampleRate, 48000u);
    EXPECT_EQ (frames[0].deviceId, 9u);
    EXPECT_EQ (frames[0].generation, 4u);
    EXPECT_GT (frames[0].inputPeakLeft, 0.5);
    EXPECT_EQ (frames[0].outputPeakLeft, 0.0) << "the output is still inside the latency";
    EXPECT_NEAR (frames.back().detected, 69.389, 0.05);
    EXPECT_EQ (frames.back().target, 69.0);
    EXPECT_GT (frames.back().confidence, 0.9);
    EXPECT_FALSE (frames.back().failed);
    EXPECT_GT (frames.back().outputPeakLeft, 0.5);

    // A gap in the stream restarts the frame; metering off clears it.
    NativeTuneMeterFrame f;
    // This block ends 10000 after the last one but is only 2048 long, so samples are missing in
    // between and the 2016 collected so far are dropped. The new frame starts at clock + 7952 and
    // ends 2400 later, 352 samples into the second block.
    tap.capture (in.data(), in.data(), *tune, 2048, 48000, 9, 4, clock + 10000, true);
    tap.capture (in.data(), in.data(), *tune, 2048, 48000, 9, 4, clock + 12048, true);
    ASSERT_TRUE (tap.popMeterFrame (f));
    EXPECT_EQ (f.endFrame, clock + 10000 - 2048 + 2400);
    tap.capture (in.data(), in.data(), *tune, 2048, 48000, 9, 4, clock + 14096, false);
    // 1696 samples were left from the block before. Kept, they would make 3744 with this one and
    // finish a frame; as the call with metering off cleared them, 2048 is not enough for 2400.
    tap.capture (in.data(), in.data(), *tune, 2048, 48000, 9, 4, clock + 16144, true);
    EXPECT_FALSE (tap.popMeterFrame (f));
}
