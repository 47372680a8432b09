// The EQ engine: band responses against their analytic curves, glides and crossfades, bypass,
// solo, clamping, fault handling and the frame-count limits; the rack slot's settings path.
#include "rackmond/dsp/EqEngine.h"
#include "rackmond/dsp/NativeMonitorEq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr double g_pi = 3.14159265358979323846;

// Prepares the engine at the given rate and expects the 1 that means success. Many tests build a
// new engine per case, so no filter state or pending transition carries over.
std::unique_ptr<tovel::EqEngine> preparedEq (double rate)
{
    auto eq = std::make_unique<tovel::EqEngine>();
    EXPECT_EQ (eq->tovel_eq_prepare (rate), 1);
    return eq;
}

// Feeds a sine of amplitude 0.5 on both channels and returns the output's gain in dB, fitted by
// least squares over the last `measure` frames after `settle` frames.
double sineGainDb (tovel::EqEngine& eq, double frequency, int settle, int measure = 8192)
{
    const double rate = eq.rate();
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0, ysR = 0, ycR = 0;
    // The settling frames are processed like the rest but left out of the sums, so glides and the
    // filter's start-up do not disturb the fit.
    const int total = settle + measure;
    for (int pos = 0; pos < total; pos += tovel::EqEngine::maxFrames)
    {
        const int n = std::min (tovel::EqEngine::maxFrames, total - pos);
        for (int i = 0; i < n; ++i)
        {
            // The phase comes from the absolute frame number, so the sine runs on smoothly over
            // block borders. A phase restarted in each block would add clicks to the measurement.
            const auto v = static_cast<float> (0.5 * std::sin (2 * g_pi * frequency * (pos + i) / rate));
            eq.input (0)[i] = v;
            eq.input (1)[i] = v;
        }
        EXPECT_EQ (eq.tovel_eq_process (n), 1);
        for (int i = 0; i < n; ++i)
        {
            if (pos + i < settle)
                continue;
            const double phase = 2 * g_pi * frequency * (pos + i) / rate;
            const double s = std::sin (phase), c = std::cos (phase);
            ss += s * s;
            sc += s * c;
            cc += c * c;
            ys += eq.output (0)[i] * s;
            yc += eq.output (0)[i] * c;
            ysR += eq.output (1)[i] * s;
            ycR += eq.output (1)[i] * c;
        }
    }
    // Solves the two normal equations for the sine and cosine parts. The mixed sum is kept because
    // the window need not hold whole periods, in which case the two are not quite orthogonal.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    const double aR = (ysR * cc - ycR * sc) / det, bR = (ycR * ss - ysR * sc) / det;
    EXPECT_NEAR (std::hypot (a, b), std::hypot (aR, bR), 1e-6) << "channels differ";
    // The amplitude is the length of the two parts, so a phase shift in the filter does not
    // matter. An output amplitude of 1 against the input's 0.5 gives about 6.02 dB.
    return 20 * std::log10 (std::hypot (a, b) / 0.5);
}

// |H| of one cookbook section at frequency f, evaluated on the unit circle.
double cookbookMagnitude (int type, double f0, double gainDb, double q, double f, double fs)
{
    const double w0 = 2 * g_pi * f0 / fs, s = std::sin (w0), c = std::cos (w0);
    // The exponent is divided by 40 because a peaking band reaches A squared at its centre: 12 dB
    // gives A of about 1.995 and a gain of about 3.98. The shelves use r in place of alpha, so q
    // has no effect on them.
    const double A = std::pow (10.0, gainDb / 40), alpha = s / (2 * q), r = std::sqrt (2 * A) * s;
    double b0, b1, b2, a0, a1, a2;
    switch (type)
    {
        case 0: b0 = 1 + alpha * A; b1 = -2 * c; b2 = 1 - alpha * A; a0 = 1 + alpha / A; a1 = -2 * c; a2 = 1 - alpha / A; break;
        case 1:
            b0 = A * ((A + 1) - (A - 1) * c + r); b1 = 2 * A * ((A - 1) - (A + 1) * c); b2 = A * ((A + 1) - (A - 1) * c - r);
            a0 = (A + 1) + (A - 1) * c + r; a1 = -2 * ((A - 1) + (A + 1) * c); a2 = (A + 1) + (A - 1) * c - r; break;
        case 2:
            b0 = A * ((A + 1) + (A - 1) * c + r); b1 = -2 * A * ((A - 1) + (A + 1) * c); b2 = A * ((A + 1) + (A - 1) * c - r);
            a0 = (A + 1) - (A - 1) * c + r; a1 = 2 * ((A - 1) - (A + 1) * c); a2 = (A + 1) - (A - 1) * c - r; break;
        // Type 5 lands here as the notch. Its zeros lie on the unit circle at f0, where the
        // response is 0 and has no finite value in dB, so the cases probe beside the centre.
        default: b0 = 1; b1 = -2 * c; b2 = 1; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
    }
    // This is the one-sample delay at the probe frequency, hence the negative angle. The
    // polynomials below are therefore written in rising powers of it.
    const auto z = std::polar (1.0, -2 * g_pi * f / fs);
    return std::abs ((b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z));
}

// A Butterworth pass filter of order 2n through the bilinear transform.
double butterworthMagnitude (bool highPass, int order, double f0, double f, double fs)
{
    // The ratio of tangents accounts for the frequency warping of the bilinear transform. At the
    // corner it is 1, so the result is 1/sqrt(2), or -3.0103 dB, at any order.
    const double ratio = std::tan (g_pi * f / fs) / std::tan (g_pi * f0 / fs);
    const double r = highPass ? 1 / ratio : ratio;
    return 1 / std::sqrt (1 + std::pow (r, 2 * order));
}

// Splits long runs into blocks the engine accepts. A failed ASSERT leaves only this helper, so the
// calling test goes on with the frames not fed.
void feedConstant (tovel::EqEngine& eq, float value, int frames)
{
    for (int pos = 0; pos < frames; pos += tovel::EqEngine::maxFrames)
    {
        const int n = std::min (tovel::EqEngine::maxFrames, frames - pos);
        for (int i = 0; i < n; ++i)
            eq.input (0)[i] = eq.input (1)[i] = value;
        ASSERT_EQ (eq.tovel_eq_process (n), 1);
    }
}
} // namespace

TEST (EqEngine, SteadySineGainMatchesTheAnalyticResponse)
{
    struct Case
    {
        const char* name;
        std::uint32_t type;
        int slope;
        double f0, gainDb, q, probe, rate;
        double expectedDb;
    };
    const double rate = 48000;
    // The helpers turn the curves into dB at a fixed 48 kHz. Only the Butterworth one takes a
    // rate, since one low-pass case runs at 44.1 kHz.
    const auto peak = [] (double f0, double g, double q, double f) { return 20 * std::log10 (cookbookMagnitude (0, f0, g, q, f, 48000)); };
    const auto lowShelf = [] (double f0, double g, double f) { return 20 * std::log10 (cookbookMagnitude (1, f0, g, 1, f, 48000)); };
    const auto highShelf = [] (double f0, double g, double f) { return 20 * std::log10 (cookbookMagnitude (2, f0, g, 1, f, 48000)); };
    const auto notch = [] (double f0, double q, double f) { return 20 * std::log10 (cookbookMagnitude (5, f0, 0, q, f, 48000)); };
    const auto butter = [] (bool hp, int order, double f0, double f, double fs) { return 20 * std::log10 (butterworthMagnitude (hp, order, f0, f, fs)); };
    // The order handed to the Butterworth curve is the slope divided by 6, so 48 dB is order 8.
    // The row with a slope of 48 on a peaking band still expects 6 dB, because the slope applies
    // to pass filters only.
    const std::vector<Case> cases {
        { "peaking boost at its centre is its gain", 0, 12, 1000, 12, 1, 1000, rate, 12 },
        { "peaking cut at its centre is its gain", 0, 12, 2500, -18, 4, 2500, rate, -18 },
        { "peaking narrow boost off centre", 0, 12, 1000, 9, 8, 1100, rate, peak (1000, 9, 8, 1100) },
        { "peaking wide cut off centre", 0, 12, 300, -6, 0.3, 900, rate, peak (300, -6, 0.3, 900) },
        { "peaking slope has no effect", 0, 48, 1000, 6, 1, 1000, rate, 6 },
        { "low shelf well below its corner is its gain", 1, 12, 2000, 10, 1, 60, rate, lowShelf (2000, 10, 60) },
        { "low shelf at its corner", 1, 12, 500, -12, 1, 500, rate, lowShelf (500, -12, 500) },
        { "high shelf above its corner", 2, 12, 3000, 8, 1, 12000, rate, highShelf (3000, 8, 12000) },
        { "high shelf at its corner", 2, 12, 4000, -9, 1, 4000, rate, highShelf (4000, -9, 4000) },
        { "high-pass 12 dB is -3 dB at its corner", 3, 12, 500, 0, 1, 500, rate, -3.0103 },
        { "high-pass 12 dB below its corner", 3, 12, 1000, 0, 1, 400, rate, butter (true, 2, 1000, 400, rate) },
        { "high-pass 24 dB below its corner", 3, 24, 1000, 0, 1, 500, rate, butter (true, 4, 1000, 500, rate) },
        { "high-pass 36 dB below its corner", 3, 36, 2000, 0, 1, 1400, rate, butter (true, 6, 2000, 1400, rate) },
        { "high-pass 48 dB above its corner", 3, 48, 1000, 0, 1, 1500, rate, butter (true, 8, 1000, 1500, rate) },
        { "low-pass 12 dB above its corner", 4, 12, 2000, 0, 1, 5000, rate, butter (false, 2, 2000, 5000, rate) },
        { "low-pass 24 dB at its corner", 4, 24, 3000, 0, 1, 3000, rate, -3.0103 },
        { "low-pass 48 dB above its corner", 4, 48, 1000, 0, 1, 1300, rate, butter (false, 8, 1000, 1300, rate) },
        { "low-pass 36 dB at 44.1 kHz", 4, 36, 5000, 0, 1, 7000, 44100, butter (false, 6, 5000, 7000, 44100) },
        { "notch beside its centre", 5, 12, 1000, 0, 2, 1050, rate, notch (1000, 2, 1050) },
        { "notch far from its centre passes", 5, 12, 1000, 0, 2, 8000, rate, notch (1000, 2, 8000) },
    };
    for (const auto& c : cases)
    {
        auto eq = preparedEq (c.rate);
        ASSERT_TRUE (eq->setBand (2, c.type, c.slope, true, c.f0, c.gainDb, c.q));
        eq->setOutputGainDb (0);
        // Committing with true leaves no crossfade running, unlike the commits with false in the
        // transition tests.
        eq->commit (true);
        // The 48000 settling frames are one second at 48 kHz, long enough for narrow and low bands
        // to ring out before the fit to 0.01 dB.
        EXPECT_NEAR (sineGainDb (*eq, c.probe, 48000), c.expectedDb, 0.01) << c.name;
    }
}

TEST (EqEngine, PassFilterSectionsTakeTheButterworthQ)
{
    // With q 2 the 12 dB high-pass peaks as a second-order section of Q 2/sqrt(2) does at its corner.
    auto eq = preparedEq (48000);
    // The band's q scales the Butterworth value. With 1 the section has Q 0.707 and sits at -3.01
    // dB at the corner; with 2 it has 1.414 and sits at +3.01 dB.
    ASSERT_TRUE (eq->setBand (0, 3, 12, true, 1000, 0, 2));
    eq->commit (true);
    EXPECT_NEAR (sineGainDb (*eq, 1000, 48000), 20 * std::log10 (2 / std::sqrt (2.0)), 0.01);
}

TEST (EqEngine, OutputGainAndSeveralBandsMultiply)
{
    auto eq = preparedEq (48000);
    // Both bands are centred on the probe frequency, so each adds its full gain: 6 + 4 - 3 = 7 dB.
    // Using bands 0 and 7 covers both ends of the index range.
    ASSERT_TRUE (eq->setBand (0, 0, 12, true, 1000, 6, 1));
    ASSERT_TRUE (eq->setBand (7, 0, 12, true, 1000, 4, 1));
    eq->setOutputGainDb (-3);
    eq->commit (true);
    EXPECT_NEAR (sineGainDb (*eq, 1000, 48000), 7, 0.01);
}

TEST (EqEngine, TransitionLengthFollowsTheRate)
{
    struct Case
    {
        double rate;
        std::uint32_t frames;
    };
    // Each count is 30 ms of the rate: 48000 * 0.03 = 1440 and 44100 * 0.03 = 1323.
    for (const auto& c : std::vector<Case> { { 48000, 1440 }, { 44100, 1323 }, { 8000, 240 }, { 192000, 5760 } })
    {
        auto eq = preparedEq (c.rate);
        EXPECT_EQ (eq->transitionFrames(), c.frames) << c.rate;
        eq->setBand (0, 0, 12, true, 1000, 6, 1);
        // The band was off until now, so this commit changes the structure and starts a crossfade
        // of full length.
        eq->commit (false);
        EXPECT_EQ (eq->crossfadeFramesLeft(), c.frames) << "structural change at " << c.rate;
        // Stopping one frame short and then feeding a single frame pins the end exactly. At 192
        // kHz the 5759 frames run as several blocks, so the count must also carry over between
        // calls.
        feedConstant (*eq, 0.1f, static_cast<int> (c.frames) - 1);
        EXPECT_EQ (eq->crossfadeFramesLeft(), 1u);
        feedConstant (*eq, 0.1f, 1);
        EXPECT_EQ (eq->crossfadeFramesLeft(), 0u);
        // Only the gain differs from the committed band, so the filters keep their structure and
        // the glide counter runs while the crossfade counter stays at 0.
        eq->setBand (0, 0, 12, true, 1000, 3, 1);
        eq->commit (false);
        EXPECT_EQ (eq->crossfadeFramesLeft(), 0u) << "a gain move glides at " << c.rate;
        EXPECT_EQ (eq->glideFramesLeft(), c.frames);
        feedConstant (*eq, 0.1f, static_cast<int> (c.frames));
        EXPECT_EQ (eq->glideFramesLeft(), 0u);
    }
}

TEST (EqEngine, StructuralChangesCrossfadeAndParameterMovesGlide)
{
    struct Case
    {
        const char* name;
        std::function<void (tovel::EqEngine&)> change;
        bool crossfades;
    };
    // Each change repeats the starting values of band 1 or 2 except for what its name says, or
    // touches one global setting. A slope of 48 on the peaking band keeps its single section, so
    // there is no new structure to fade to.
    const std::vector<Case> cases {
        { "raising a gain glides", [] (auto& e) { e.setBand (1, 0, 12, true, 1000, 9, 1); }, false },
        { "moving a frequency glides", [] (auto& e) { e.setBand (1, 0, 12, true, 3000, 3, 1); }, false },
        { "changing a Q glides", [] (auto& e) { e.setBand (1, 0, 12, true, 1000, 3, 5); }, false },
        { "output gain glides", [] (auto& e) { e.setOutputGainDb (-6); }, false },
        { "bypass glides", [] (auto& e) { e.setBypass (true); }, false },
        { "slope on a peaking band changes nothing", [] (auto& e) { e.setBand (1, 0, 48, true, 1000, 3, 1); }, false },
        { "enabling a band crossfades", [] (auto& e) { e.setBand (4, 0, 12, true, 1000, 3, 1); }, true },
        { "disabling a band crossfades", [] (auto& e) { e.setBand (1, 0, 12, false, 1000, 3, 1); }, true },
        { "changing a type crossfades", [] (auto& e) { e.setBand (1, 1, 12, true, 1000, 3, 1); }, true },
        { "high-pass 12 to 24 dB crossfades", [] (auto& e) { e.setBand (2, 3, 24, true, 200, 0, 1); }, true },
        { "soloing a band crossfades", [] (auto& e) { e.setSoloBand (1); }, true },
    };
    for (const auto& c : cases)
    {
        auto eq = preparedEq (48000);
        eq->setBand (1, 0, 12, true, 1000, 3, 1);
        eq->setBand (2, 3, 12, true, 200, 0, 1);
        // The starting state is committed at once, so a crossfade seen afterwards can only come
        // from the change under test.
        eq->commit (true);
        c.change (*eq);
        eq->commit (false);
        // Only the crossfade counter is read. For the rows that do not crossfade this shows that
        // no second filter path was started, not that a glide is under way.
        EXPECT_EQ (eq->crossfadeFramesLeft() > 0, c.crossfades) << c.name;
    }
}

TEST (EqEngine, CommitDuringACrossfadeIsAppliedWhenItEnds)
{
    auto eq = preparedEq (48000);
    eq->setBand (0, 0, 12, true, 1000, 6, 1);
    eq->commit (false);
    feedConstant (*eq, 0.1f, 100);
    eq->setBand (1, 0, 12, true, 2000, 6, 1);
    eq->commit (false); // deferred, not lost
    // The second commit must leave the running crossfade alone: 1440 less the 100 frames fed is
    // 1340. A restart would show 1440 here.
    EXPECT_EQ (eq->crossfadeFramesLeft(), 1340u);
    feedConstant (*eq, 0.1f, 1340);
    EXPECT_EQ (eq->crossfadeFramesLeft(), 0u);
    // The counter is 0 between the two crossfades, and the waiting commit is taken up by the next
    // processed frame. That frame already counts, which leaves 1439.
    feedConstant (*eq, 0.1f, 1);
    EXPECT_EQ (eq->crossfadeFramesLeft(), 1439u) << "the deferred commit started the next crossfade";
    // Finishes the second crossfade and adds a second of settling, which is why the measurement
    // after it can start with no settling frames.
    feedConstant (*eq, 0.1f, 1439 + 48000);
    // Band 1 gives its 6 dB at its own centre, and band 0 adds what its curve has left at 2000 Hz.
    // Both must be present, so neither commit was lost.
    EXPECT_NEAR (sineGainDb (*eq, 2000, 0), 20 * std::log10 (cookbookMagnitude (0, 1000, 6, 1, 2000, 48000)) + 6, 0.01);
}

TEST (EqEngine, BypassPassesTheInputOnceTheGlideEnds)
{
    auto eq = preparedEq (48000);
    // A steep high-pass and -12 dB of output gain change the signal strongly, so even a small rest
    // of the processed path would show in the comparison below.
    eq->setBand (0, 3, 48, true, 5000, 0, 1);
    eq->setOutputGainDb (-12);
    eq->commit (true);
    eq->setBypass (true);
    eq->commit (false);
    // 1440 frames are the full transition at 48 kHz. The comparison starts with the first frame
    // after it.
    feedConstant (*eq, 0.25f, 1440);
    for (int i = 0; i < 256; ++i)
        eq->input (0)[i] = eq->input (1)[i] = static_cast<float> (std::sin (0.01 * i));
    ASSERT_EQ (eq->tovel_eq_process (256), 1);
    // The samples must be equal, not just close, so a finished bypass has to pass the input itself
    // and not a mix whose weight is nearly 1. The input buffer still holds the block after
    // processing.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (eq->output (0)[i], eq->input (0)[i]) << i;
}

TEST (EqEngine, SoloListensToTheBandPassAtUnity)
{
    struct Case
    {
        const char* name;
        std::uint32_t type;
        bool enabled;
    };
    for (const auto& c : std::vector<Case> { { "enabled peaking", 0, true }, { "disabled band", 0, false },
                                             { "low shelf", 1, true }, { "low-pass 48 dB", 4, true } })
    {
        auto eq = preparedEq (48000);
        // The band's gain of 12 dB, its type and its slope of 48 must all drop out while it is
        // soloed. Only its frequency and q shape what is heard, even when the band is disabled.
        eq->setBand (3, c.type, 48, c.enabled, 2000, 12, 2);
        eq->setBand (0, 0, 12, true, 2000, -20, 1); // not heard while soloing
        eq->setOutputGainDb (-12);
        eq->setSoloBand (3);
        eq->commit (true);
        // 0 dB at the centre also shows that the output gain of -12 dB and the cut in band 0 are
        // left out of the solo path.
        EXPECT_NEAR (sineGainDb (*eq, 2000, 24000), 0, 0.01) << c.name;
        // The same engine is measured again at an octave above the centre, and the settling frames
        // cover the jump from one sine to the other.
        const double offset = sineGainDb (*eq, 4000, 24000);
        const double w = 2 * g_pi * 4000 / 48000, w0 = 2 * g_pi * 2000 / 48000;
        const auto z = std::polar (1.0, -w);
        // This is sin(w0) / (2q) with the band's q of 2. The expression below it is a band-pass
        // whose value at the centre is exactly 1.
        const double alpha = std::sin (w0) / 4;
        const double expected = std::abs (alpha * (1.0 - z * z) / ((1 + alpha) - 2 * std::cos (w0) * z + (1 - alpha) * z * z));
        EXPECT_NEAR (offset, 20 * std::log10 (expected), 0.01) << c.name;
    }
}

TEST (EqEngine, SettingABandClampsAndReplacesBadNumbers)
{
    struct Case
    {
        const char* name;
        double rate, frequency, gainDb, q;
        double wantFrequency, wantGain, wantQ;
    };
    // The upper frequency limit is the lower of 20 kHz and 0.475 of the rate: 32000 * 0.475 =
    // 15200 and 8000 * 0.475 = 3800. Numbers that are not finite become 1000 Hz, 0 dB and q 1
    // instead of being clamped.
    const std::vector<Case> cases {
        { "20 kHz at 32 kHz is 15.2 kHz", 32000, 20000, 0, 1, 15200, 0, 1 },
        { "top at 8 kHz is 3.8 kHz", 8000, 5000, 0, 1, 3800, 0, 1 },
        { "below 20 Hz is 20 Hz", 48000, 5, 0, 1, 20, 0, 1 },
        { "Q 0 becomes 0.1", 48000, 1000, 0, 0, 1000, 0, 0.1 },
        { "Q 40 becomes 18", 48000, 1000, 0, 40, 1000, 0, 18 },
        { "+30 dB becomes +24", 48000, 1000, 30, 1, 1000, 24, 1 },
        { "-30 dB becomes -24", 48000, 1000, -30, 1, 1000, -24, 1 },
        { "non-finite numbers take defaults", 48000, NAN, INFINITY, NAN, 1000, 0, 1 },
    };
    for (const auto& c : cases)
    {
        auto eq = preparedEq (c.rate);
        ASSERT_TRUE (eq->setBand (5, 0, 12, true, c.frequency, c.gainDb, c.q)) << c.name;
        // The values are read without a commit, so the limits have to be applied when the band is
        // set.
        const auto& band = eq->pendingParameters().bands[5];
        EXPECT_EQ (band.frequency, c.wantFrequency) << c.name;
        EXPECT_EQ (band.gainDb, c.wantGain) << c.name;
        EXPECT_EQ (band.q, c.wantQ) << c.name;
    }
    tovel::EqEngine eq;
    // A band index above 7 or a type above 5 is refused, whereas a number out of range is
    // corrected and accepted.
    EXPECT_FALSE (eq.setBand (8, 0, 12, true, 1000, 0, 1));
    EXPECT_FALSE (eq.setBand (0, 6, 12, true, 1000, 0, 1));
    ASSERT_TRUE (eq.setBand (0, 3, 36, true, 30000, 0, 1));
    EXPECT_EQ (eq.pendingParameters().bands[0].frequency, 20000) << "unprepared clamps at 48 kHz";
    // Each section gives 12 dB per octave, so a slope of 36 needs three. The peaking band below
    // keeps one section whatever its slope.
    EXPECT_EQ (eq.pendingParameters().bands[0].sections, 3u);
    ASSERT_TRUE (eq.setBand (1, 0, 24, true, 1000, 0, 1));
    EXPECT_EQ (eq.pendingParameters().bands[1].sections, 1u);
    ASSERT_TRUE (eq.setBand (2, 4, 30, true, 1000, 0, 1));
    EXPECT_EQ (eq.pendingParameters().bands[2].sections, 1u) << "an unknown slope is 12 dB";
    // The output gain stops at +12 dB, stored as a linear factor of about 3.98. A NaN gives the
    // neutral factor 1.
    eq.setOutputGainDb (40);
    EXPECT_NEAR (eq.pendingParameters().outputGain, std::pow (10.0, 12.0 / 20), 1e-12);
    eq.setOutputGainDb (NAN);
    EXPECT_EQ (eq.pendingParameters().outputGain, 1.0);
    eq.setSoloBand (8);
    EXPECT_EQ (eq.pendingParameters().soloBand, -1);
    // This is the largest unsigned 32-bit value, passed as a 64-bit number. Like 8, it lies
    // outside the bands and ends as -1, meaning no solo.
    eq.setSoloBand (4294967295LL);
    EXPECT_EQ (eq.pendingParameters().soloBand, -1);
}

TEST (EqEngine, NonFiniteInputIsAFaultAndSilence)
{
    auto eq = preparedEq (48000);
    feedConstant (*eq, 0.5f, 10);
    // The left channel gets two bad samples and the right none. Faults are counted per sample,
    // giving 2, and the right channel must come through unchanged.
    eq->input (0)[0] = NAN;
    eq->input (1)[0] = 0.5f;
    eq->input (0)[1] = INFINITY;
    eq->input (1)[1] = 0.5f;
    ASSERT_EQ (eq->tovel_eq_process (2), 1);
    EXPECT_EQ (eq->output (0)[0], 0.0f);
    EXPECT_EQ (eq->output (0)[1], 0.0f);
    EXPECT_EQ (eq->output (1)[0], 0.5f);
    EXPECT_EQ (eq->faults(), 2u);
    // A runaway input through a band trips the section guard instead of reaching the output.
    eq->setBand (0, 0, 12, true, 1000, 12, 1);
    eq->commit (true);
    // The value is finite and fits a float, so the check on the input lets it pass. It is the
    // filter section that has to catch it, and the output must be 0.
    eq->input (0)[0] = eq->input (1)[0] = 3e37f;
    ASSERT_EQ (eq->tovel_eq_process (1), 1);
    EXPECT_EQ (eq->output (0)[0], 0.0f);
    // Only a rise is required, because the number of faults that one runaway frame causes is not
    // part of the rule.
    EXPECT_GT (eq->faults(), 2u);
    eq->tovel_eq_prepare (48000);
    EXPECT_EQ (eq->faults(), 0u) << "prepare clears the count";
}

TEST (EqEngine, FrameCountsOutsideTheLimitAreRefused)
{
    tovel::EqEngine unprepared;
    // Even 0 frames are refused before prepare, while a prepared engine accepts them. The result
    // therefore tells the two states apart.
    EXPECT_EQ (unprepared.tovel_eq_process (0), 0);
    // 7999 and 192001 lie just outside the accepted range. Its ends, 8000 and 192000, are prepared
    // in the transition test.
    EXPECT_EQ (unprepared.tovel_eq_prepare (7999), 0);
    EXPECT_EQ (unprepared.tovel_eq_prepare (192001), 0);
    EXPECT_EQ (unprepared.tovel_eq_prepare (NAN), 0);
    EXPECT_FALSE (unprepared.isPrepared());
    auto eq = preparedEq (48000);
    // A marker is written into the output buffer and read after the next three calls, so it shows
    // that neither the refused calls nor the one with 0 frames touched it.
    eq->output (0)[0] = 42;
    EXPECT_EQ (eq->tovel_eq_process (2049), 0);
    EXPECT_EQ (eq->tovel_eq_process (-1), 0);
    EXPECT_EQ (eq->tovel_eq_process (0), 1);
    EXPECT_EQ (eq->output (0)[0], 42.0f) << "0 frames writes nothing";
    EXPECT_EQ (eq->tovel_eq_process (2048), 1);
    // There are two channels, 0 and 1, and another index gives a null pointer that a caller must
    // not write through.
    EXPECT_EQ (eq->input (2), nullptr);
    EXPECT_EQ (eq->output (2), nullptr);
}

TEST (EqEngine, MetersHoldPeaksUntilCleared)
{
    auto eq = preparedEq (48000);
    eq->setOutputGainDb (-6);
    eq->commit (true);
    // The peak is taken from the absolute value, so -0.8 reads as 0.8. The second frame is smaller
    // on both channels and must not pull the meters down.
    eq->input (0)[0] = -0.8f;
    eq->input (1)[0] = 0.3f;
    eq->input (0)[1] = 0.1f;
    eq->input (1)[1] = 0.1f;
    ASSERT_EQ (eq->tovel_eq_process (2), 1);
    EXPECT_FLOAT_EQ (eq->meters()[0], 0.8f);
    EXPECT_FLOAT_EQ (eq->meters()[1], 0.3f);
    // The third meter is the left output after the gain: 0.8 * 0.501 is about 0.401. The first two
    // are taken before it, so they keep the input's values.
    EXPECT_NEAR (eq->meters()[2], 0.8 * std::pow (10.0, -6.0 / 20), 1e-6);
    eq->clearMeters();
    EXPECT_EQ (eq->meters()[0], 0.0f);
}

TEST (MonitorEqSlot, RackSettingsReachTheEngine)
{
    auto slot = std::make_unique<NativeMonitorEq>();
    // The refused rate comes first to show that a failed prepare does not stop a later one from
    // succeeding.
    ASSERT_FALSE (slot->prepare (4000));
    ASSERT_TRUE (slot->prepare (48000));
    EXPECT_TRUE (slot->engine().pendingParameters().bypass) << "a prepared slot starts bypassed";
    MonitorEqSettings settings;
    settings.bypass = false;
    settings.outputGainDb = -2;
    // The values stand in the order type, frequency, gain, q, slope, enabled. This differs from
    // setBand, which takes the slope and the enabled flag right after the type.
    settings.bands[6] = { 0, 1500, 5, 1, 12, true };
    settings.bands[3] = { 3, 400, 0, 1, 36, true };
    // There is no band 9, so the engine must end up with no solo. If the index were kept, the gain
    // measured below would not be that of the bands.
    settings.soloBand = 9;
    slot->applyAudioSettings (settings, true);
    const auto& p = slot->engine().pendingParameters();
    EXPECT_EQ (p.soloBand, -1);
    EXPECT_EQ (p.bands[3].sections, 3u);
    // Responses multiply, so the 5 dB peak, the sixth-order high-pass at 400 Hz and the -2 dB of
    // output gain add up in dB.
    EXPECT_NEAR (sineGainDb (slot->engine(), 1500, 48000),
                 20 * std::log10 (cookbookMagnitude (0, 1500, 5, 1, 1500, 48000) * butterworthMagnitude (true, 6, 400, 1500, 48000)) - 2,
                 0.01);
    // A band with an unknown type keeps its previous values.
    settings.bands[6].type = 9;
    // The gain is changed along with the type, so the 5 read back shows that the whole band was
    // refused and not just its type.
    settings.bands[6].gainDb = -10;
    slot->applyAudioSettings (settings, false);
    EXPECT_EQ (slot->engine().pendingParameters().bands[6].gainDb, 5);
}
