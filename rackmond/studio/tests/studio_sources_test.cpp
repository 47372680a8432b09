// Real audio files decoded into assets at the engine rate, the windowed-sinc conversion, and the
// source store: its commands, its limits and the errors of a background load.
#include "rackmond/studio/NativePcmAssetConverter.h"
#include "rackmond/studio/NativePcmTimeline.h"
#include "rackmond/studio/NativeSourceLoader.h"
#include "rackmond/studio/NativeStudioSources.h"
#include "test_support/AllocationScope.h"
#include "test_support/FileText.h"
#include "test_support/NativeSourceTestFiles.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using native_source_test::lame;
using native_source_test::loudestFrame;
using native_source_test::sine;
using native_source_test::writeAudioFile;

namespace
{
// Cancel flag for the calls that are meant to run to their end. It is const, so no test can raise
// it for another; tests of cancelling declare their own flag.
const std::atomic<bool> noCancel { false };

// Rising zero crossings, interpolated, over the middle 80 % of a signal.
double frequency (const std::vector<float>& s, double rate)
{
    // Skipping a tenth at each end keeps the edges out of the measurement, where the conversion
    // window reaches past the signal and a lossy codec may not have settled.
    const size_t from = s.size() / 10, to = s.size() - s.size() / 10;
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from; i + 1 < to; ++i)
        if (s[i] < 0.0f && s[i + 1] >= 0.0f)
        {
            // The crossing is placed on the straight line between the two samples. Both s[i] and
            // the difference are negative, so the fraction is positive: samples of -0.25 and 0.75
            // give i + 0.25. Without this the result would be limited to whole frames and miss the
            // tight tolerances below.
            const double at = (double) i + s[i] / (s[i] - s[i + 1]);
            first = first < 0.0 ? at : first;
            last = at;
            ++crossings;
        }
    // A run of n crossings encloses n - 1 periods: 441 crossings spread over 48,000 frames at 48
    // kHz give 440 Hz. With fewer than two there is no period to measure, and 0 makes any
    // comparison with a real pitch fail.
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

// Root mean square over the same middle 80 % that frequency uses. The sum is divided by the number
// of frames, so the signal must not be empty. A sine with a peak of 0.5 gives 0.5 / sqrt (2),
// about 0.354, which is the level the tests compare with.
double rms (const std::vector<float>& s)
{
    double sum = 0.0;
    const size_t from = s.size() / 10, to = s.size() - s.size() / 10;
    for (size_t i = from; i < to; ++i)
        sum += (double) s[i] * s[i];
    return std::sqrt (sum / (double) (to - from));
}

// The commands are made of words separated by spaces, so a path travels as base64 and stays one
// word even when it contains spaces.
std::string base64 (const std::string& text)
{
    return juce::Base64::toBase64 (text.data(), text.size()).toStdString();
}

/** A WAV of `frames` frames: channel c carries sample (c, frame). */
fs::path wav (const fs::path& path, double rate, int channels, int bits, int64_t frames,
              const std::function<float (int, int64_t)>& sample)
{
    juce::WavAudioFormat format;
    // A fatal ASSERT needs a function returning void. This one returns the path, so a failed write
    // is recorded and the test goes on with the path as it is.
    EXPECT_TRUE (writeAudioFile (format, path, rate, channels, bits, frames, sample)) << path;
    return path;
}

// The sample function ignores the channel index, so all channels carry the same 440 Hz tone. Tests
// that must tell left from right build their own signal.
fs::path toneWav (const fs::path& path, double rate, int channels, int64_t frames)
{
    return wav (path, rate, channels, 16, frames, [rate] (int, int64_t i) { return sine (440.0, rate, i); });
}

/** A source store bound to 48 kHz and device generation 1, with a timeline of lanes 1 and 2. */
struct Store
{
    explicit Store (double rate = 48000.0)
    {
        // The generation given here has to match the one passed to poll, and wait uses 1 by
        // default. A test that resets the store to another generation must pass that one to wait.
        sources.reset (rate, 1);
        timeline.prepare (rate, { 1, 2 });
    }

    std::string apply (const std::string& text) { return applyNativeStudioSourceCommand (sources, timeline, text); }
    // Returns as soon as the command is handled: with the refusal's text, or with an empty string
    // when the load has begun in the background. The asset is not in the store until wait has
    // polled for it.
    std::string load (uint64_t id, const fs::path& path)
    {
        return apply ("asset_load " + std::to_string (id) + " " + base64 (path.string()));
    }
    /** Polls until the running load is collected; its error ("" when stored). */
    std::string wait (double rate, uint64_t generation = 1)
    {
        // The count bounds the wait: 1,200,000 rounds with sleeps of at least 100 microseconds
        // allow two minutes or more. A load that hangs then fails the expectation below instead of
        // blocking the whole run.
        for (int i = 0; i < 1200000 && sources.loadingId.load() != 0; ++i)
        {
            // Polling is what collects a finished load, on the calling thread. The rate and
            // generation are those of the device at this moment; a result prepared for others is
            // dropped with an error instead of being stored.
            sources.poll (rate, generation);
            // Checked again after the poll so that a load just collected returns at once, without
            // one more sleep.
            if (sources.loadingId.load() != 0)
                std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
        EXPECT_EQ (sources.loadingId.load(), 0u) << "the load never finished";
        return sources.lastError;
    }
    // A refused start returns its text without waiting, since no load of its own is running.
    // Otherwise the result is the error of the finished load. The rate must be the one the store
    // was reset to, or the asset is dropped as prepared for another device.
    std::string loadAndWait (uint64_t id, const fs::path& path, double rate = 48000.0)
    {
        const auto error = load (id, path);
        return error.empty() ? wait (rate) : error;
    }

    NativeStudioSources sources;
    NativePcmTimeline timeline;
};

// Writes one second of tone in each format, loads it at 48 kHz and checks length, pitch and level.
// Together these catch a wrong rate, lost frames, a changed gain and swapped channels, none of
// which a successful load alone would show.
TEST (StudioSourceDecoding, EveryFormatLoadsAtTheEngineRateWithItsPitch)
{
    tovel_test::TempDir dir;
    juce::WavAudioFormat wavFormat;
    juce::AiffAudioFormat aiffFormat;
    juce::FlacAudioFormat flacFormat;
    juce::OggVorbisAudioFormat oggFormat;
    struct Case
    {
        const char* what;
        juce::AudioFormat* format; // null: MP3 through lame
        const char* extension;
        double rate;
        int channels;
        int bits;
        bool lossy;
    };
    const std::vector<Case> cases = {
        { "wav 16-bit stereo 44.1 kHz", &wavFormat, ".wav", 44100, 2, 16, false },
        { "wav 24-bit mono 96 kHz", &wavFormat, ".wav", 96000, 1, 24, false },
        { "wav 32-bit float stereo 48 kHz", &wavFormat, ".wav", 48000, 2, 32, false },
        { "aiff 16-bit mono 44.1 kHz", &aiffFormat, ".aiff", 44100, 1, 16, false },
        { "aiff 24-bit stereo 96 kHz", &aiffFormat, ".aif", 96000, 2, 24, false },
        { "flac 24-bit stereo 96 kHz", &flacFormat, ".flac", 96000, 2, 24, false },
        { "flac 16-bit mono 44.1 kHz", &flacFormat, ".flac", 44100, 1, 16, false },
        { "ogg stereo 44.1 kHz", &oggFormat, ".ogg", 44100, 2, 16, true },
        { "ogg mono 48 kHz", &oggFormat, ".ogg", 48000, 1, 16, true },
        { "mp3 stereo 44.1 kHz", nullptr, ".mp3", 44100, 2, 16, true },
        { "mp3 mono 48 kHz", nullptr, ".mp3", 48000, 1, 16, true },
    };
    // The two sides carry different tones, so a swap or a fold to mono changes the measured pitch.
    constexpr double leftHz = 997.0, rightHz = 1499.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The first twelve characters of the description name the file, as in "wav 16-bit s.wav".
        // They differ between all the cases, so no case overwrites the file of another; a new case
        // has to keep that up.
        const auto path = dir.path() / (std::string (c.what).substr (0, 12) + c.extension);
        const int64_t frames = (int64_t) c.rate; // one second
        const auto tone = [&] (int channel, int64_t i) { return sine (channel == 0 ? leftHz : rightHz, c.rate, i); };
        if (c.format != nullptr)
        {
            // Ogg is written with the last of its quality options, which keeps the coding error
            // within the lossy tolerances. The other formats take the first option.
            const int quality = c.format == &oggFormat ? c.format->getQualityOptions().size() - 1 : 0;
            ASSERT_TRUE (writeAudioFile (*c.format, path, c.rate, c.channels, c.bits, frames, tone, quality));
        }
        else
        {
            // The encoder reads a file, so the tone is first written as a WAV. Each MP3 case
            // overwrites the same source, which is no longer needed once the MP3 exists.
            const auto source = wav (dir.path() / "mp3-source.wav", c.rate, c.channels, 16, frames, tone);
            ASSERT_TRUE (lame (source, path)) << "lame is missing: run scripts/install-deps.sh";
        }

        // The budget of 1 << 20 is 1,048,576 frames, far above the 48,000 expected, so a failure
        // here is never about length.
        const auto result = NativeSourceLoader::load (juce::File (path.string()), 48000.0, 1 << 20, noCancel);
        ASSERT_NE (result.asset, nullptr) << result.error;
        const auto& asset = *result.asset;
        EXPECT_EQ (asset.sampleRate, 48000.0);
        EXPECT_EQ (asset.frames(), 48000u) << "an MP3 without its encoder's delay and padding";
        // Lossless sources must keep their pitch within 0.05 Hz. Lossy coding adds noise that
        // shifts the crossings a little, so those get ten times as much.
        const double tolerance = c.lossy ? 0.5 : 0.05;
        EXPECT_NEAR (frequency (asset.left, 48000.0), leftHz, tolerance);
        // The level catches what the pitch cannot: a tone at the wrong gain, or one with gaps of
        // silence in it, may still cross zero at the right rate.
        EXPECT_NEAR (rms (asset.left), 0.5 / std::sqrt (2.0), c.lossy ? 0.02 : 0.002);
        if (c.channels == 2)
        {
            EXPECT_NEAR (frequency (asset.right, 48000.0), rightHz, tolerance);
        }
        else
        {
            EXPECT_EQ (asset.right, asset.left) << "a mono source plays on both sides";
        }
    }
}

// Encodes a single click per channel and looks for the loudest frame after decoding. The position
// shows whether the encoder's and decoder's delay was removed, and the length shows whether the
// padding at the end was removed too.
TEST (StudioSourceDecoding, AnMp3ClickLandsOnItsFrameAndTheMp3LastsAsLongAsItsSource)
{
    tovel_test::TempDir dir;
    struct Case
    {
        const char* what;
        double rate;
        int channels;
        std::vector<std::string> lameOptions;
        // Frames by which the decoded audio lags its source. The cases that leave it out keep 0,
        // which also selects the check for an exact length below.
        int64_t delay = 0;
    };
    const std::vector<std::string> cbr { "-b", "192" }, vbr { "-V", "2" };
    const std::vector<Case> cases = {
        { "44.1 kHz mono CBR", 44100, 1, cbr },   { "44.1 kHz stereo CBR", 44100, 2, cbr },
        { "44.1 kHz mono VBR", 44100, 1, vbr },   { "44.1 kHz stereo VBR", 44100, 2, vbr },
        { "48 kHz mono CBR", 48000, 1, cbr },     { "48 kHz stereo CBR", 48000, 2, cbr },
        { "48 kHz mono VBR", 48000, 1, vbr },     { "48 kHz stereo VBR", 48000, 2, vbr },
        // Without its header (-t) nothing says what to leave out: the encoder's 576 frames and the
        // decoder's 529 stay, and every frame of 1152 is decoded from the first.
        { "48 kHz stereo CBR without the encoder's header", 48000, 2, { "-t", "-b", "192" }, 576 + 529 },
    };
    // Neither click lies on a multiple of the encoder's frame or granule.
    constexpr int64_t leftClick = 12345, rightClick = 23456;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const int64_t frames = (int64_t) c.rate;
        // All samples but one per channel are zero, so the loudest decoded frame can only come
        // from the click or the codec's smear around it.
        const auto source = wav (dir.path() / "click.wav", c.rate, c.channels, 16, frames, [] (int channel, int64_t i) {
            return i == (channel == 0 ? leftClick : rightClick) ? 0.8f : 0.0f;
        });
        const auto mp3 = dir.path() / "click.mp3";
        ASSERT_TRUE (lame (source, mp3, c.lameOptions)) << "lame is missing: run scripts/install-deps.sh";

        // At the source's own rate nothing is converted: the decoder's frames are the asset's.
        const auto result = NativeSourceLoader::load (juce::File (mp3.string()), c.rate, 1 << 20, noCancel);
        ASSERT_NE (result.asset, nullptr) << result.error;
        if (c.delay == 0)
        {
            EXPECT_EQ (result.asset->frames(), (size_t) frames);
        }
        else
        {
            // Whole frames of 1152 that cover the source and its delay: 48,000 + 1105 is 49,105,
            // so at least 43 frames, or 49,536 samples, must come out.
            EXPECT_EQ (result.asset->frames() % 1152, 0u);
            EXPECT_GE (result.asset->frames(), (size_t) (frames + c.delay));
        }
        // Coding may move the peak to a neighbouring sample, hence the tolerance of one. With the
        // delay left in, the left click is expected at 12,345 + 1105 = 13,450.
        EXPECT_NEAR (loudestFrame (result.asset->left), leftClick + c.delay, 1);
        if (c.channels == 2)
        {
            EXPECT_NEAR (loudestFrame (result.asset->right), rightClick + c.delay, 1);
        }
        else
        {
            EXPECT_EQ (result.asset->right, result.asset->left);
        }
    }
}

// Reference: the conversion written out tap by tap, three trigonometric calls per tap.
std::vector<float> referenceConversion (const std::vector<float>& in, double from, double to)
{
    // g lowers the cutoff when the target rate is below the source rate, and h, half the window's
    // width in source frames, grows to match. From 192 to 8 kHz g is 1/24 and h is 768; from 44.1
    // to 48 kHz g stays 1 and h is 32. Without the cap at 1, a rise in rate would let through
    // images above the source's own band.
    const double g = std::min (to / from, 1.0), h = 32.0 / g, pi = std::numbers::pi;
    const int64_t n = (int64_t) in.size();
    // The length is rounded to the nearest frame: 3000 frames from 44.1 to 48 kHz are 3265.3 and
    // become 3265. The converter must round alike, since the sizes are compared before the
    // samples.
    std::vector<float> out ((size_t) std::llround ((double) n * to / from));
    for (size_t i = 0; i < out.size(); ++i)
    {
        // Position of output frame i in source frames, usually between two of them. It is computed
        // afresh from i, so no rounding error builds up along the signal.
        const double t = (double) i * from / to;
        double sum = 0.0, weights = 0.0;
        // The taps are the source frames within h of t. Near the ends j runs below 0 or beyond the
        // last frame, which the clamp below takes care of.
        for (int64_t j = (int64_t) std::ceil (t - h); j <= (int64_t) std::floor (t + h); ++j)
        {
            const double d = t - (double) j, x = pi * g * d;
            // At the centre the quotient would be 0 / 0, so its limit of 1 is used.
            const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (x) / x;
            // The three cosine terms form a Blackman window: at d = 0 they add up to 1, and at d =
            // h to 0.42 - 0.5 + 0.08 = 0, so the taps fade out instead of being cut off.
            const double w = g * sinc * (0.42 + 0.5 * std::cos (pi * d / h) + 0.08 * std::cos (2.0 * pi * d / h));
            // Taps outside the signal repeat its first or last sample. Taking zeros instead would
            // fade both ends and no longer match the converter.
            sum += w * in[(size_t) std::clamp<int64_t> (j, 0, n - 1)];
            weights += w;
        }
        // Dividing by the sum of the weights gives a constant input back unchanged, wherever t
        // falls between two frames.
        out[i] = (float) (sum / weights);
    }
    return out;
}

// Feeds the converter in pieces and compares every output sample with the reference, which sees
// the whole signal at once. An error in what is carried over from one push to the next, or in the
// phase at an awkward ratio, shows up as a difference.
TEST (StudioSourceConversion, StreamedPiecesMatchTheWindowedSincAtAnyRatio)
{
    struct Case
    {
        const char* what;
        double from, to;
        size_t piece;
    };
    const std::vector<Case> cases = {
        { "44.1 to 48 kHz in pieces of 4096", 44100, 48000, 4096 },
        { "48 to 44.1 kHz frame by frame", 48000, 44100, 1 },
        { "192 to 8 kHz in odd pieces", 192000, 8000, 333 },
        { "8 to 192 kHz in odd pieces", 8000, 192000, 77 },
        { "96 to 48 kHz in one piece", 96000, 48000, 1 << 20 },
        { "44,101 to 48 kHz, a ratio of large numbers", 44101, 48000, 1000 },
        { "a rate between whole numbers", 22050.5, 48000, 4096 },
    };
    std::vector<float> left (3000), right (3000);
    for (size_t i = 0; i < left.size(); ++i)
    {
        // An extra pulse on every 17th frame adds content over the whole band, which is more
        // sensitive to filter errors than a smooth sine. The right channel is a slow sweep, so
        // mixed-up channels differ as well.
        left[i] = (float) std::sin (0.05 * (double) i) + (i % 17 == 0 ? 0.5f : 0.0f);
        right[i] = (float) std::cos (0.011 * (double) i * (double) i / 3000.0);
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        NativePcmAssetConverter converter (c.from, c.to, left.size(), true);
        for (size_t at = 0; at < left.size(); at += c.piece)
        {
            // The last piece takes what is left: 3000 frames in pieces of 333 end with one of 3.
            const size_t n = std::min (c.piece, left.size() - at);
            ASSERT_TRUE (converter.push (left.data() + at, right.data() + at, n, noCancel));
        }
        // The last output frames need taps beyond the end of the source, so the result is compared
        // only after complete has followed the final push.
        ASSERT_TRUE (converter.complete (noCancel));
        const auto expectedLeft = referenceConversion (left, c.from, c.to);
        const auto expectedRight = referenceConversion (right, c.from, c.to);
        // Asserted rather than expected, because the loop below indexes the converter's output by
        // the reference's length.
        ASSERT_EQ (converter.left.size(), expectedLeft.size());
        double worst = 0.0;
        for (size_t i = 0; i < expectedLeft.size(); ++i)
            worst = std::max ({ worst, (double) std::abs (converter.left[i] - expectedLeft[i]),
                                (double) std::abs (converter.right[i] - expectedRight[i]) });
        // The bound holds for the worst sample of either channel. It leaves room for rounding to
        // float, but not for a tap missing or shifted.
        EXPECT_LT (worst, 1e-5);
    }
}

// Checks far-apart rates by ear-level measures instead of sample by sample: a tone both rates can
// hold keeps its pitch and level, and one the target cannot hold has to vanish.
TEST (StudioSourceConversion, DistantRatesKeepThePitchAndDropWhatCannotBeHeld)
{
    struct Case
    {
        const char* what;
        double from, to, hz;
        double expectedRms;
    };
    const double full = 0.5 / std::sqrt (2.0);
    const std::vector<Case> cases = {
        { "1 kHz from 192 to 8 kHz", 192000, 8000, 1000, full },
        { "1 kHz from 8 to 192 kHz", 8000, 192000, 1000, full },
        { "6 kHz from 192 to 8 kHz lies above the new Nyquist frequency", 192000, 8000, 6000, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Half a second of signal: 96,000 frames at 192 kHz, which must come out as 4000 at 8 kHz.
        std::vector<float> source ((size_t) c.from / 2);
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = sine (c.hz, c.from, (int64_t) i);
        // The empty second channel marks a mono source, here and in the tests below.
        const auto asset = prepareNativePcm (c.from, c.to, source, {}, 1 << 24, noCancel);
        ASSERT_NE (asset, nullptr);
        EXPECT_EQ (asset->frames(), (uint64_t) (c.to / 2));
        // At 8 kHz nothing above 4 kHz can be represented. If the filter let the 6 kHz tone
        // through, it would fold down to 2 kHz at an audible level, so the expected level is zero.
        EXPECT_NEAR (rms (asset->left), c.expectedRms, 0.003);
        // A tone that was filtered out leaves no pitch to measure.
        if (c.expectedRms > 0.0)
        {
            EXPECT_NEAR (frequency (asset->left, c.to), c.hz, 0.05);
        }
    }
}

TEST (StudioSourceConversion, RefusesBadInputAndStopsOnCancel)
{
    const std::vector<float> one (100, 0.25f);
    auto withNan = one;
    withNan[50] = std::numeric_limits<float>::quiet_NaN();
    auto withInf = one;
    withInf[3] = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        double from, to;
        std::vector<float> left, right;
        size_t maxFrames;
    };
    // The budget applies to both ends of the conversion. 100 source frames exceed 99 even though
    // only 17 would come out at 8 kHz, and 100 frames from 8 to 48 kHz become 600, one above 599.
    // A single frame from 192 to 8 kHz rounds to none, which is refused as well.
    const std::vector<Case> cases = {
        { "a NaN sample", 48000, 44100, withNan, {}, 1000 },
        { "an infinite sample on the right", 48000, 48000, one, withInf, 1000 },
        { "a source rate below 8 kHz", 7999, 48000, one, {}, 1000 },
        { "channels of different lengths", 48000, 44100, one, { 0.0f }, 1000 },
        { "no samples", 48000, 44100, {}, {}, 1000 },
        { "a source longer than the budget", 48000, 8000, one, {}, 99 },
        { "a result longer than the budget", 8000, 48000, one, {}, 599 },
        { "a result shorter than one frame", 192000, 8000, { 1.0f }, {}, 1000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (prepareNativePcm (c.from, c.to, c.left, c.right, c.maxFrames, noCancel), nullptr);
    }
    EXPECT_NE (prepareNativePcm (8000, 48000, one, {}, 600, noCancel), nullptr) << "a result of exactly the budget";

    std::atomic<bool> cancel { false };
    // The converter is told the source's full length of 4000 in advance, and false makes it mono,
    // so push gets a null right channel.
    NativePcmAssetConverter converter (8000, 192000, 4000, false);
    std::vector<float> half (2000, 0.1f);
    ASSERT_TRUE (converter.push (half.data(), nullptr, half.size(), cancel));
    cancel.store (true);
    EXPECT_FALSE (converter.push (half.data(), nullptr, half.size(), cancel)) << "the cancel is seen within 256 frames";
    // After a cancelled push the source is incomplete, so complete must refuse too instead of
    // handing out a shortened result.
    EXPECT_FALSE (converter.complete (cancel));
}

TEST (StudioSourceDecoding, AnAssetIsFiniteAndWithinRange)
{
    const float inf = std::numeric_limits<float>::infinity();
    const auto asset = NativePcmAsset::create (48000, { 2e6f, -inf, std::nanf (""), -3.0f }, {});
    ASSERT_NE (asset, nullptr);
    // Finite samples are clamped to a magnitude of 1e6, but infinities and NaN become 0 rather
    // than the limit. The -3.0 stays, since values beyond full scale are legitimate. The empty
    // right channel becomes a copy of the left.
    EXPECT_EQ (asset->left, (std::vector<float> { 1e6f, 0.0f, 0.0f, -3.0f }));
    EXPECT_EQ (asset->right, asset->left);
    // Out-of-range decoded samples are kept until the asset clamps them; the conversion's overshoot too.
    std::vector<float> loudest (64);
    // Alternating between the largest positive and negative float drives the interpolation past
    // what a float can hold, so the conversion itself may yield infinities from finite input.
    for (size_t i = 0; i < loudest.size(); ++i)
        loudest[i] = i % 2 == 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    // These samples are finite, so the conversion accepts them, unlike the NaN and infinity
    // refused in the test above. The asset then has to bring the result into range.
    const auto loud = prepareNativePcm (44100, 48000, loudest, {}, 1000, noCancel);
    ASSERT_NE (loud, nullptr);
    for (float s : loud->left)
        EXPECT_TRUE (std::isfinite (s) && std::abs (s) <= 1e6f);
    // No frames at all and a rate of 200,000 are refused with a null asset, so a caller has to
    // check the pointer.
    EXPECT_EQ (NativePcmAsset::create (48000, {}, {}), nullptr);
    EXPECT_EQ (NativePcmAsset::create (200000, { 1.0f }, {}), nullptr);
}

// Sends each file through the whole path: the text command, the background load, the poll and the
// store. A refused file must give its exact error text and leave nothing behind in the store.
TEST (StudioSourceStore, LoadsFilesInTheBackgroundAndRefusesWhatItCannotHold)
{
    tovel_test::TempDir dir;
    const auto write = [&] (const char* name, const std::string& bytes) {
        return dir.write (name, bytes);
    };
    const auto tone = toneWav (dir.path() / "tone.wav", 44100, 2, 1000);
    const std::string header = tovel_test::read_file (tone);
    // The lengths 24 and 20 are given because these strings contain zero bytes, at which a plain C
    // string would end. The literal is split after \x18 since the f that follows would otherwise
    // be read as another hex digit.
    const std::string m4a = std::string ("\0\0\0\x18" "ftypM4A \0\0\0\0M4A mp42", 24) + std::string (64, '\x21');
    const std::string caf = std::string ("caff\0\x01\0\0desc\0\0\0\0\0\0\0\x20", 20) + std::string (64, '\x07');
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Opening a FIFO for reading normally blocks until somebody writes to it. A loader that did so
    // would never finish, and the wait would run out.
    const auto fifo = dir.path() / "fifo.wav";
    ASSERT_TRUE (native_source_test::makeFifo (fifo));
    const auto socketPath = dir.path() / "socket.wav";
    // The socket object lives to the end of the test, so the path is still a bound socket when its
    // case runs.
    native_source_test::BoundSocket socket (socketPath);
    ASSERT_TRUE (socket.ok());
    fs::create_directory (dir.path() / "folder.wav");

    struct Case
    {
        const char* what;
        fs::path file;
        double rate;
        std::string expected;
    };
    // The first text is for files that no decoder accepts, the second for files that open but
    // whose channels, rate or length are outside the limits. They are compared word for word, so a
    // change of wording in the loader has to be made here too.
    const std::string unreadable = "Unsupported or unreadable native source file";
    const std::string format = "Native source format or decoded frame budget is unsupported";
    // The long file tests the length after conversion: 1,398,102 frames from 8 to 192 kHz become
    // 33,554,448, just 16 more than 1 << 25. The NaN sits at frame 42 of a valid float WAV, so it
    // is found while reading samples and has its own error. The good file comes last and shows
    // that the same route does store an asset.
    const std::vector<Case> cases = {
        { "a missing file", dir.path() / "missing.wav", 48000, unreadable },
        { "not audio", write ("notes.wav", "just some words, not a RIFF file\n"), 48000, unreadable },
        { "a truncated header", write ("cut.wav", header.substr (0, 20)), 48000, unreadable },
        { "an empty file", write ("empty.wav", ""), 48000, unreadable },
        { "an M4A file", write ("song.m4a", m4a), 48000, unreadable },
        { "a CAF file", write ("song.caf", caf), 48000, unreadable },
        { "a FIFO nobody writes to", fifo, 48000, unreadable },
        { "a character device", "/dev/zero", 48000, unreadable },
        { "a socket", socketPath, 48000, unreadable },
        { "a directory", dir.path() / "folder.wav", 48000, unreadable },
        { "a WAV with a chunk past its end", write ("chunk.wav", native_source_test::wavWithAChunkPastItsEnd()), 48000,
          format },
        { "three channels", toneWav (dir.path() / "three.wav", 48000, 3, 100), 48000, format },
        { "a source rate below 8 kHz", toneWav (dir.path() / "slow.wav", 4000, 1, 100), 48000, format },
        { "more frames than the budget once converted",
          toneWav (dir.path() / "long.wav", 8000, 1, 1398102), 192000, format },
        { "a NaN sample", wav (dir.path() / "nan.wav", 48000, 1, 32, 100,
                               [nan] (int, int64_t i) { return i == 42 ? nan : 0.1f; }),
          48000, "Invalid native source samples or converted duration" },
        { "a good file", tone, 48000, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A fresh store per case lets all of them use id 9 and start from zero frames.
        Store store (c.rate);
        EXPECT_EQ (store.loadAndWait (9, c.file, c.rate), c.expected);
        EXPECT_EQ (store.sources.assets.size(), c.expected.empty() ? 1u : 0u);
        // The good file has 1000 frames at 44.1 kHz, which are 1088.4 at 48 kHz and are stored as
        // 1088.
        EXPECT_EQ (store.sources.framesUsed(), c.expected.empty() ? 1088u : 0u);
    }
}

/** The file with every byte of [from, from + count) inverted. */
fs::path flipped (const fs::path& source, const fs::path& path, size_t from, size_t count)
{
    auto bytes = tovel_test::read_file (source);
    // Inverting all eight bits guarantees that the byte differs from what it was. The second
    // condition stops at the end of the file, so a range reaching past it is shortened.
    for (size_t i = from; i < from + count && i < bytes.size(); ++i)
        bytes[i] = (char) ~bytes[i];
    juce::File (path.string()).replaceWithData (bytes.data(), bytes.size());
    return path;
}

/** The file's first `bytes` bytes. */
fs::path cut (const fs::path& source, const fs::path& path, size_t bytes)
{
    const auto whole = tovel_test::read_file (source);
    // The whole file stays as it is and the copy goes to another path, so several cases can be cut
    // from one source. Asking for more bytes than there are copies the whole file.
    juce::File (path.string()).replaceWithData (whole.data(), std::min (bytes, whole.size()));
    return path;
}

// A decoder that meets damage may fill the gap with silence and carry on. This test demands an
// error and no asset for each damaged file, then loads the undamaged ones to show that the
// refusals come from the damage.
TEST (StudioSourceDecoding, ADamagedOrCutSourceIsRefusedNotPadded)
{
    tovel_test::TempDir dir;
    const auto tone = [] (int channel, int64_t i) { return sine (channel == 0 ? 997.0 : 1499.0, 48000, i); };
    juce::FlacAudioFormat flacFormat;
    juce::OggVorbisAudioFormat oggFormat;
    juce::AiffAudioFormat aiffFormat;
    // Two seconds of stereo at the engine's own rate, so no conversion changes the number of
    // frames compared below.
    const auto wavFile = wav (dir.path() / "whole.wav", 48000, 2, 16, 96000, tone);
    const auto aiffFile = dir.path() / "whole.aiff";
    const auto flacFile = dir.path() / "whole.flac";
    const auto oggFile = dir.path() / "whole.ogg";
    const auto mp3File = dir.path() / "whole.mp3";
    ASSERT_TRUE (writeAudioFile (aiffFormat, aiffFile, 48000, 2, 16, 96000, tone));
    ASSERT_TRUE (writeAudioFile (flacFormat, flacFile, 48000, 2, 16, 96000, tone));
    ASSERT_TRUE (writeAudioFile (oggFormat, oggFile, 48000, 2, 16, 96000, tone));
    ASSERT_TRUE (lame (wavFile, mp3File)) << "lame is missing: run scripts/install-deps.sh";
    // Half the file's size serves as an offset well inside the audio data, away from the headers
    // that the decoder reads first.
    const auto half = [] (const fs::path& p) { return (size_t) fs::file_size (p) / 2; };

    struct Case
    {
        const char* what;
        fs::path file;
        std::string expected;
        uint64_t frames; // of a whole file; lossy ones at least this many
    };
    const std::string failed = "Native source decoding failed";
    // Where the damage lies decides the error. In the audio the file still opens and decoding
    // fails later; in the first bytes of the Ogg, 30 to 45, no decoder opens it and it counts as
    // unreadable. The single bytes near or at the end show that the last page is checked as well,
    // not only the middle.
    const std::vector<Case> cases = {
        { "a WAV whose data ends before the 96,000 frames its header declares",
          cut (wavFile, dir.path() / "cut.wav", half (wavFile)), failed, 0 },
        { "a WAV one byte short", cut (wavFile, dir.path() / "byte.wav", (size_t) fs::file_size (wavFile) - 1), failed, 0 },
        { "an AIFF cut short", cut (aiffFile, dir.path() / "cut.aiff", half (aiffFile)), failed, 0 },
        { "a FLAC with flipped bytes", flipped (flacFile, dir.path() / "flipped.flac", half (flacFile), 16), failed, 0 },
        { "a FLAC with one flipped byte", flipped (flacFile, dir.path() / "bit.flac", half (flacFile), 1), failed, 0 },
        { "a FLAC cut short", cut (flacFile, dir.path() / "cut.flac", half (flacFile)), failed, 0 },
        { "an Ogg with flipped bytes", flipped (oggFile, dir.path() / "flipped.ogg", half (oggFile), 16), failed, 0 },
        { "an Ogg whose last page is damaged",
          flipped (oggFile, dir.path() / "end.ogg", (size_t) fs::file_size (oggFile) - 20, 1), failed, 0 },
        { "an Ogg one byte short", cut (oggFile, dir.path() / "byte.ogg", (size_t) fs::file_size (oggFile) - 1), failed, 0 },
        { "an Ogg with its header damaged", flipped (oggFile, dir.path() / "header.ogg", 30, 16),
          "Unsupported or unreadable native source file", 0 },
        { "an MP3 with flipped bytes", flipped (mp3File, dir.path() / "flipped.mp3", half (mp3File) / 2, 4096), failed, 0 },
        { "an MP3 cut short", cut (mp3File, dir.path() / "cut.mp3", half (mp3File)), failed, 0 },
        { "the whole WAV", wavFile, "", 96000 },
        { "the whole AIFF", aiffFile, "", 96000 },
        { "the whole FLAC", flacFile, "", 96000 },
        { "the whole Ogg", oggFile, "", 96000 },
        { "the whole MP3", mp3File, "", 96000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = NativeSourceLoader::load (juce::File (c.file.string()), 48000.0, 1 << 20, noCancel);
        EXPECT_EQ (result.error, c.expected);
        // An error and an asset exclude each other: no damaged source may hand over the part that
        // was decoded before the fault.
        EXPECT_EQ (result.asset == nullptr, ! c.expected.empty());
        if (result.asset != nullptr)
        {
            EXPECT_GE (result.asset->frames(), c.frames);
            // For the 96,000 frames of a whole file this allows at most 4608 more, so a result
            // between 96,000 and 100,608 passes.
            EXPECT_LE (result.asset->frames(), c.frames + 4 * 1152) << "the encoders' delay and padding at most";
            // The length alone would accept a file padded with zeros; the level would then fall
            // below 0.354.
            EXPECT_NEAR (rms (result.asset->right), 0.5 / std::sqrt (2.0), 0.02) << "no silence in it";
        }
    }
}

// Stores the same audio under other names, with no extension or behind extra bytes, and expects it
// to load whenever its content identifies the format.
TEST (StudioSourceDecoding, TheDecoderIsChosenByWhatTheFileHoldsNotByItsName)
{
    tovel_test::TempDir dir;
    const auto tone = [] (int channel, int64_t i) { return sine (channel == 0 ? 997.0 : 1499.0, 48000, i); };
    juce::AiffAudioFormat aiffFormat;
    juce::FlacAudioFormat flacFormat;
    juce::OggVorbisAudioFormat oggFormat;
    const auto wavFile = wav (dir.path() / "tone.wav", 48000, 2, 16, 48000, tone);
    const auto aiffFile = dir.path() / "tone.aiff", flacFile = dir.path() / "tone.flac";
    const auto oggFile = dir.path() / "tone.ogg", mp3File = dir.path() / "tone.mp3";
    ASSERT_TRUE (writeAudioFile (aiffFormat, aiffFile, 48000, 2, 16, 48000, tone));
    ASSERT_TRUE (writeAudioFile (flacFormat, flacFile, 48000, 2, 16, 48000, tone));
    ASSERT_TRUE (writeAudioFile (oggFormat, oggFile, 48000, 2, 16, 48000, tone));
    ASSERT_TRUE (lame (wavFile, mp3File)) << "lame is missing: run scripts/install-deps.sh";
    const auto bytesOf = [] (const fs::path& p) { return tovel_test::read_file (p); };
    // Copies a file's bytes to a new name, with optional bytes placed before them. The audio is
    // identical in each copy, so a different outcome can come only from the name or the prefix.
    const auto as = [&] (const fs::path& from, const char* name, const std::string& before = {}) {
        return dir.write (name, before + bytesOf (from));
    };
    // An ID3v2.3 tag of 20 bytes of padding.
    const std::string id3 = std::string ("ID3\x03\0\0\0\0\0\x14", 10) + std::string (20, '\0');

    struct Case
    {
        const char* what;
        fs::path file;
        std::string expected;
    };
    const std::string unreadable = "Unsupported or unreadable native source file";
    // The words named .mp3 show that the name merely starts a search, which still has to find
    // frames. The two cut files at the end fail in decoding rather than as unreadable: the decoder
    // was found by content, and only then did the data run out.
    const std::vector<Case> cases = {
        { "a WAV named .mp3", as (wavFile, "wav.mp3"), "" },
        { "a WAV named .wave", as (wavFile, "tone.wave"), "" },
        { "a WAV without an extension", as (wavFile, "wav"), "" },
        { "an AIFF named .aifc", as (aiffFile, "tone.aifc"), "" },
        { "an AIFF without an extension", as (aiffFile, "aiff"), "" },
        { "a FLAC named .ogg", as (flacFile, "flac.ogg"), "" },
        { "a FLAC behind an ID3v2 tag", as (flacFile, "tagged.flac", id3), "" },
        { "an Ogg named .oga", as (oggFile, "tone.oga"), "" },
        { "an Ogg without an extension", as (oggFile, "ogg"), "" },
        { "an MP3 named .wav", as (mp3File, "mp3.wav"), "" },
        { "an MP3 without an extension", as (mp3File, "mp3"), "" },
        { "an MP3 behind an ID3v2 tag, without an extension", as (mp3File, "tagged", id3), "" },
        // Bytes that announce nothing: only the name says to look for MPEG frames in them.
        { "an MP3 behind junk, named .mp3", as (mp3File, "junk.mp3", std::string (100, '\0')), "" },
        { "an MP3 behind junk, named .dat", as (mp3File, "junk.dat", std::string (100, '\0')), unreadable },
        { "words named .mp3", dir.write ("words.mp3", "just some words, not an MPEG stream\n"), unreadable },
        { "an Ogg cut in its first audio page, named .oga",
          dir.write ("cut.oga", native_source_test::oggCutInItsFirstAudioPage (bytesOf (oggFile))),
          "Native source decoding failed" },
        { "a WAV cut short, without an extension", cut (wavFile, dir.path() / "cut", bytesOf (wavFile).size() / 2),
          "Native source decoding failed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = NativeSourceLoader::load (juce::File (c.file.string()), 48000.0, 1 << 20, noCancel);
        EXPECT_EQ (result.error, c.expected);
        if (c.expected.empty())
        {
            ASSERT_NE (result.asset, nullptr);
            // Exact even for the MP3s, since their encoder's header is intact and says how much
            // delay and padding to drop.
            EXPECT_EQ (result.asset->frames(), 48000u);
            // The right channel's own tone shows that real stereo audio was decoded, not merely
            // the right number of frames. The tolerance is the one for lossy formats.
            EXPECT_NEAR (frequency (result.asset->right, 48000.0), 1499.0, 0.5);
        }
    }
}

// Measures the peak of allocated memory during a load. It stays near the size of the result only
// if the source is decoded and converted piece by piece, and if a result that is too long is
// refused before its memory is allocated.
TEST (StudioSourceDecoding, ALongLoadNeedsLittleMoreMemoryThanItsResult)
{
    tovel_test::TempDir dir;
    struct Case
    {
        const char* what;
        fs::path file;
        double rate;
        std::string expected;
        int64_t resultBytes;
    };
    // Decoded whole, the first source alone would take 3.84 MB and the second's refused result
    // 134 MB.
    const std::vector<Case> cases = {
        { "five seconds from 192 to 8 kHz", toneWav (dir.path() / "high.wav", 192000, 1, 960000), 8000, "",
          2 * 40000 * 4 },
        { "a source refused for its converted length", toneWav (dir.path() / "long.wav", 8000, 1, 1398102), 192000,
          "Native source format or decoded frame budget is unsupported", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Created after the files are written and just before the load, so preparing them does not
        // count towards the peak.
        CountAllocations counter;
        const auto result = NativeSourceLoader::load (juce::File (c.file.string()), c.rate, 33554432, noCancel);
        EXPECT_EQ (result.error, c.expected);
        // The lower bound shows that the counter really sees the loader's allocations; otherwise a
        // count of zero would pass the upper one.
        EXPECT_GE (counter.peakBytes(), c.resultBytes) << "the result itself is counted";
        // Allows 512 KiB of working memory. For the first case the limit is 844,288 bytes, well
        // below the source decoded whole.
        EXPECT_LT (counter.peakBytes(), c.resultBytes + 512 * 1024);
    }
}

TEST (StudioSourceStore, StoredAssetsAndTheStoreLimits)
{
    tovel_test::TempDir dir;
    // A file of one frame makes it cheap to fill the store up to its limit on the number of
    // assets.
    const auto one = toneWav (dir.path() / "one.wav", 48000, 1, 1);
    const auto second = toneWav (dir.path() / "second.wav", 44100, 2, 44100);
    const std::string refused = "Native source identity, capacity or loader state is invalid";

    Store store;
    EXPECT_EQ (store.loadAndWait (5, second), "");
    // A reference into the store, to be used only until the reset below empties it.
    const auto& asset = store.sources.assets.at (5);
    EXPECT_EQ (asset->frames(), 48000u);
    EXPECT_EQ (asset->sampleRate, 48000.0);
    EXPECT_EQ (store.load (5, one), refused) << "an id already stored";
    // 0 is what loadingId holds when no load runs, so it cannot be an asset's id. The next one,
    // 9,007,199,254,740,992, is too large. Both are refused before a load begins, so no wait is
    // needed.
    EXPECT_EQ (store.load (0, one), refused);
    EXPECT_EQ (store.load (uint64_t (1) << 53, one), refused);

    // 1024 assets fill the store.
    for (uint64_t id = 6; store.sources.assets.size() < NativeStudioSources::maxAssets; ++id)
        ASSERT_EQ (store.loadAndWait (id, one), "") << id;
    // The first asset grew from 44,100 to 48,000 frames, and the other 1023 have one frame each.
    EXPECT_EQ (store.sources.framesUsed(), 48000u + 1023u);
    EXPECT_EQ (store.load (9999, one), refused) << "too many assets";

    // A configure empties the store; a store never reset refuses every load.
    store.sources.reset (48000, 2);
    EXPECT_TRUE (store.sources.assets.empty());
    EXPECT_EQ (store.sources.framesUsed(), 0u);
    // start is called directly here, since the Store helper always resets its sources first.
    NativeStudioSources fresh;
    EXPECT_EQ (fresh.start (1, juce::File (one.string())), refused);
}

// Follows a single load slot through its states: busy, cancelled by a reset, used again, and
// finished too late for the device. In none of them may a result appear that the current rate and
// generation did not ask for.
TEST (StudioSourceStore, OneLoadAtATimeCancelledByAConfigure)
{
    tovel_test::TempDir dir;
    // At 192 kHz this long 8 kHz source converts for a good while.
    const auto slow = toneWav (dir.path() / "slow.wav", 8000, 1, 400000);
    const auto quick = toneWav (dir.path() / "quick.wav", 48000, 1, 480);
    const std::string refused = "Native source identity, capacity or loader state is invalid";

    Store store (192000);
    // An empty string means the load has begun, not that it is done. The slot stays taken until a
    // poll or a reset frees it, which is what the next checks rely on.
    ASSERT_EQ (store.load (1, slow), "");
    EXPECT_EQ (store.sources.loadingId.load(), 1u);
    EXPECT_EQ (store.load (2, quick), refused) << "a load while another runs";
    // The clip names asset 1, which is still loading. A plan can refer to stored assets only.
    EXPECT_EQ (store.apply ("clips 1 1 1 1 1 0 0 10 1 0 0"), "Native clip source is not ready");

    // A configure to another rate cancels the load and rebinds the store.
    store.sources.reset (48000, 2);
    // The reset frees the slot by itself, without a poll, and the cancelled load leaves no error
    // text behind.
    EXPECT_EQ (store.sources.loadingId.load(), 0u);
    EXPECT_TRUE (store.sources.assets.empty());
    EXPECT_EQ (store.sources.lastError, "");
    // Id 2 is still free because its earlier load was refused. The store now has generation 2, so
    // wait is given that too.
    ASSERT_EQ (store.load (2, quick), "");
    EXPECT_EQ (store.wait (48000, 2), "");
    EXPECT_EQ (store.sources.assets.at (2)->frames(), 480u);

    // A load that finishes for a rate or generation no longer current is dropped.
    ASSERT_EQ (store.load (3, quick), "");
    // The store was last reset to generation 2 while the poll reports 3, as if the device had
    // changed during the load. The file itself is fine, but its asset is discarded and the total
    // stays at the 480 frames of asset 2.
    EXPECT_EQ (store.wait (48000, 3), "Device changed during native source preparation");
    EXPECT_EQ (store.sources.assets.count (3), 0u);
    EXPECT_EQ (store.sources.framesUsed(), 480u);

    // The worker sees a cancel in the middle of a long conversion.
    std::atomic<bool> cancel { false };
    NativeSourceLoader::Result result;
    // The source would become 9,600,000 frames, within the budget of 1 << 25, so its length cannot
    // be what stops the load. The worker writes result by reference, and it may be read only after
    // the join.
    std::thread worker ([&] { result = NativeSourceLoader::load (juce::File (slow.string()), 192000, 1 << 25, cancel); });
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    cancel.store (true);
    worker.join();
    EXPECT_EQ (result.asset, nullptr);
    EXPECT_EQ (result.error, "Native source loading cancelled");
}

// Runs all commands in order against one store that holds asset 3 with 1000 frames. No asset_load
// in the table gets as far as starting a load, so nothing has to be waited for between the cases.
TEST (StudioSourceCommands, EveryRefusalHasItsText)
{
    tovel_test::TempDir dir;
    const auto tone = toneWav (dir.path() / "tone.wav", 48000, 2, 1000);
    Store store;
    ASSERT_EQ (store.loadAndWait (3, tone), "");

    // Made of valid base64 letters, so it is the length, one above 16,384, that gets it refused.
    const std::string longWord (16385, 'A');
    struct Case
    {
        const char* what;
        std::string text;
        std::string expected;
    };
    // After the revision and the clip count, an entry holds an id, lane, asset, start, offset,
    // length, gain, muted flag and one more flag; clips_mix adds pan and pan mode. Order matters
    // from the accepted plan on: refused plans do not use up revision 7, but the accepted one
    // does, so repeating it fails and 8 and 9 follow. That plan reads frames 900 to 1000, exactly
    // to the asset's end, while an offset of 901 goes one frame past it.
    const std::vector<Case> cases = {
        { "an unknown action", "asset_drop 3", "Unknown native source action" },
        { "no action", "   ", "Unknown native source action" },
        { "status", "asset_status  ", "" },
        { "status with data", "asset_status 1", "Unexpected native source status data" },
        { "a load without a path", "asset_load 5", "Invalid native source request" },
        { "a load with a malformed id", "asset_load 5x " + base64 ("/a.wav"), "Invalid native source request" },
        { "a path word too long", "asset_load 5 " + longWord, "Invalid native source request" },
        { "data after the path", "asset_load 5 " + base64 ("/a.wav") + " more", "Unexpected native source request data" },
        { "a path that is not base64", "asset_load 5 ***", "Invalid native source path encoding" },
        { "base64 of nothing", "asset_load 5 ====", "Invalid native source path encoding" },
        { "a zero byte in the path", "asset_load 5 " + base64 (std::string ("/a\0b.wav", 8)), "Invalid native source path" },
        { "a path that is not UTF-8", "asset_load 5 " + base64 ("/a\xff.wav"), "Invalid native source path" },
        { "a relative path", "asset_load 5 " + base64 ("music/a.wav"), "Native source path must be absolute" },
        { "a plan without a count", "clips 7", "Invalid native clip plan" },
        { "a plan of 1025 clips", "clips 7 1025", "Invalid native clip plan" },
        { "a malformed revision", "clips x 0", "Invalid native clip plan" },
        { "a clip cut short", "clips 7 1 1 2 3 0 0 100 1 0", "Invalid native clip entry" },
        { "muted is 2", "clips 7 1 1 2 3 0 0 100 1 2 0", "Invalid native clip entry" },
        { "a malformed gain", "clips 7 1 1 2 3 0 0 100 loud 0 0", "Invalid native clip entry" },
        { "a negative length", "clips 7 1 1 2 3 0 0 -100 1 0 0", "Invalid native clip entry" },
        { "a mix without pan mode", "clips_mix 7 1 1 2 3 0 0 100 1 0 0 0.5", "Invalid native clip mix" },
        { "a pan mode of 2", "clips_mix 7 1 1 2 3 0 0 100 1 0 0 0.5 2", "Invalid native clip mix" },
        { "an asset not in the store", "clips 7 1 1 2 4 0 0 100 1 0 0", "Native clip source is not ready" },
        { "data after the last clip", "clips 7 1 1 2 3 0 0 100 1 0 0 extra", "Unexpected native clip data" },
        { "a gain of 4.5", "clips 7 1 1 2 3 0 0 100 4.5 0 0", "Native clip plan rejected or control queue full" },
        { "an unknown lane", "clips 7 1 1 9 3 0 0 100 1 0 0", "Native clip plan rejected or control queue full" },
        { "a negative start", "clips 7 1 1 2 3 -1 0 100 1 0 0", "Native clip plan rejected or control queue full" },
        { "a clip past the asset's end", "clips 7 1 1 2 3 0 901 100 1 0 0",
          "Native clip plan rejected or control queue full" },
        { "a plan", "clips 7 1 1 2 3 0 900 100 1 0 0", "" },
        { "a revision not above the last", "clips 7 0", "Native clip plan rejected or control queue full" },
        { "a plan with mix", "clips_mix 8 2 1 2 3 0 0 100 0.5 0 1 -0.25 1 2 1 3 50 0 10 1 1 0 1 0", "" },
        { "an empty plan", "clips 9 0", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (store.apply (c.text), c.expected);
    }
}
} // namespace
