/*
 * Compares the reverb network bit for bit with juce::Reverb, then checks the stage around it.
 * Settings are stored as given, mapped to reverb parameters, and applied only if the result is
 * usable; otherwise the last good parameters stay in force. Further tests follow the reverb's
 * memory, which has to be dropped on a switch-off or on non-finite input. The last one changes
 * settings on one thread while another processes audio.
 */
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/stages/HostVerb.h"
#include "rackmond/host/tests/StageSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using namespace stage_signals;

namespace
{
constexpr double rate = 48000.0;

void impulse (juce::AudioBuffer<float>& buffer)
{
    // The impulse goes to all channels, so a mono buffer works as well as a stereo one.
    buffer.clear();
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        buffer.setSample (ch, 0, 1.0f);
}
} // namespace

TEST (HostVerbNetwork, GivesJuceReverbsSamplesBitForBit)
{
    // juce::Reverb as first used: the same input, parameter changes, rate and clears must give
    // the same bits, down to the denormal range its filters flush. Uneven blocks put the network's
    // chunk ends and four-frame steps anywhere against the filters' wrap points.
    struct Case
    {
        const char* name;
        double rate;
        bool stereo;
        std::vector<int> blocks;
    };
    const std::vector<Case> cases {
        { "stereo at 48 kHz", 48000.0, true, { 256 } },
        { "stereo at 44.1 kHz", 44100.0, true, { 256 } },
        { "mono at 96 kHz", 96000.0, false, { 256 } },
        { "stereo at 48 kHz in uneven blocks", 48000.0, true, { 1, 3, 130, 509, 2, 255, 64 } },
        { "mono at 22.05 kHz in uneven blocks", 22050.0, false, { 7, 509, 1, 250 } },
        { "stereo at 8 kHz, filters shorter than a block", 8000.0, true, { 509, 3 } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::Reverb reference;
        HostVerbNetwork network;
        reference.setSampleRate (c.rate);
        network.setSampleRate (c.rate);
        juce::Reverb::Parameters p;
        // 512 samples are enough for the longest block in the table, 509.
        std::vector<float> l1 (512), r1 (512), l2 (512), r2 (512);
        uint32_t seed = 1;
        int differing = 0;
        for (int block = 0; block < 1500; ++block)
        {
            if (block % 300 == 0)
            {
                // The five steps at blocks 0, 300, 600, 900 and 1200 take the room size from 0.2
                // to 0.8 and the width from 0 to 1. Freeze is on only from block 900 to 1199, so
                // both entering and leaving it are compared.
                p.roomSize = 0.2f + 0.15f * (float) (block / 300);
                p.damping = 0.7f - 0.1f * (float) (block / 300);
                p.wetLevel = 0.3f + 0.1f * (float) (block / 300);
                p.dryLevel = 0.5f * (1.0f - p.wetLevel);
                p.width = (float) (block / 300) / 4.0f;
                p.freezeMode = block == 900 ? 1.0f : 0.0f;
                reference.setParameters (p);
                network.setParameters (p);
            }
            if (block == 1200)
            {
                // Block 1200 also sets new parameters just above; both reverbs must take the two
                // calls in the same order to stay equal.
                reference.reset();
                network.reset();
            }
            const int frames = c.blocks[(size_t) block % c.blocks.size()];
            // Noise, then a tail fading far into the denormals.
            const float scale = block < 1000 ? 0.5f : 1.0e-30f;
            for (size_t i = 0; i < (size_t) frames; ++i)
            {
                // The unsigned multiplication wraps at 2^32, which is well defined, so the noise
                // is the same on every platform.
                seed = seed * 1664525u + 1013904223u;
                // The upper 24 bits fit a float exactly. Divided by 2^24 they give 0 up to just
                // under 1, and the subtraction centres the noise on zero.
                l1[i] = l2[i] = scale * ((float) (seed >> 8) / 16777216.0f - 0.5f);
                r1[i] = r2[i] = scale * std::sin (0.01f * (float) (block * 256 + (int) i));
            }
            if (c.stereo)
            {
                reference.processStereo (l1.data(), r1.data(), frames);
                network.processStereo (l2.data(), r2.data(), frames);
            }
            else
            {
                reference.processMono (l1.data(), frames);
                network.processMono (l2.data(), frames);
            }
            // In mono the right-hand buffers are not processed and still hold equal input, so the
            // second comparison adds nothing there and needs no special case.
            differing += std::memcmp (l1.data(), l2.data(), (size_t) frames * sizeof (float)) != 0
                      || std::memcmp (r1.data(), r2.data(), (size_t) frames * sizeof (float)) != 0;
        }
        EXPECT_EQ (differing, 0);
    }
}

TEST (HostVerb, ParameterMapping)
{
    struct Case
    {
        const char* name;
        HostVerb::Settings settings;
        float roomSize, damping, wet, dry, width;
    };
    // The dry value is half of what the wet part leaves: a wet level of 0.6 gives (1 - 0.6) / 2 =
    // 0.2, and a wet level of 0 gives 0.5, which the doubling turns into unity gain.
    const std::vector<Case> cases {
        { "track defaults", HostVerb::trackDefaults, 0.50333f, 0.4f, 0.6f, 0.2f, 0.35f },
        { "bus defaults are all wet", HostVerb::busDefaults, 0.53333f, 0.4f, 1.0f, 0.0f, 1.0f },
        { "values above one are held to one", { 5, 5, 3, 60, 2, 9 }, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f },
        { "negative values are held to zero", { -1, -1, -1, -1, -1, -1 }, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f },
    };
    for (const auto& c : cases)
    {
        const auto p = HostVerb::mapSettings (c.settings);
        EXPECT_NEAR (p.roomSize, c.roomSize, 1.0e-4) << c.name;
        EXPECT_NEAR (p.damping, c.damping, 1.0e-6) << c.name;
        EXPECT_NEAR (p.wetLevel, c.wet, 1.0e-6) << c.name;
        EXPECT_NEAR (p.dryLevel, c.dry, 1.0e-6) << c.name << " (juce::Reverb doubles the dry level)";
        EXPECT_NEAR (p.width, c.width, 1.0e-6) << c.name;
        EXPECT_EQ (p.freezeMode, 0.0f) << c.name;
    }
}

TEST (HostVerb, MixZeroPassesTheDrySignal)
{
    // The two orders behave differently: settings made before prepare hold from the first sample,
    // while a live change is ramped and needs a block to finish before the output can equal the
    // input.
    for (const bool setBeforePrepare : { true, false })
    {
        HostVerb verb;
        verb.setEnabled (true);
        if (setBeforePrepare)
            verb.setParameters (0.6, 0.4, 0.0, 2.5, 0.4, 0.35);
        verb.prepare (rate);
        if (! setBeforePrepare)
        {
            verb.setParameters (0.6, 0.4, 0.0, 2.5, 0.4, 0.35);
            juce::AudioBuffer<float> warmUp (2, 1024); // the gain ramp of a live change
            fillNoise (warmUp, 1);
            verb.process (warmUp);
        }
        EXPECT_TRUE (leavesNoiseUnchanged (verb, 2048, 4)) << (setBeforePrepare ? "set before prepare" : "set while running");
    }
}

TEST (HostVerb, SwitchingOffClearsTheTail)
{
    HostVerb verb;
    verb.setParameters (0.9, 0.9, 1.0, 6, 0.1, 1.0);
    verb.setEnabled (true);
    verb.prepare (rate);
    juce::AudioBuffer<float> buffer (2, 4800);
    impulse (buffer);
    verb.process (buffer);
    buffer.clear();
    verb.process (buffer);
    ASSERT_GT (buffer.getMagnitude (0, 0, 4800), 1.0e-4f) << "the reverb rings on";

    // No block is processed between off and on, so the stage cannot rely on the audio side seeing
    // it disabled; the switch-off itself has to be remembered.
    verb.setEnabled (false);
    verb.setEnabled (true);
    buffer.clear();
    verb.process (buffer);
    // The input is silent, so exactly zero shows that nothing was left in the reverb's memory.
    EXPECT_EQ (buffer.getMagnitude (0, 0, 4800), 0.0f) << "no old tail after switching back on";
}

TEST (HostVerb, UnusableSettingsKeepTheLastGoodParameters)
{
    HostVerb verb;
    verb.setEnabled (true);
    verb.prepare (rate);
    const double nan = std::nan ("");
    verb.setParameters (nan, 0.4, nan, 2.5, 0.4, 0.35);
    // Huge stored floats: inf - inf in the room size is NaN.
    juce::AudioBuffer<float> buffer (2, 512);
    fillNoise (buffer, 6);
    verb.process (buffer);
    EXPECT_TRUE (allFinite (buffer));
    // 0.6 is the wet level of the track defaults, in force since prepare. It has to survive a NaN
    // in both size and mix.
    EXPECT_NEAR (verb.appliedParameters().wetLevel, 0.6f, 1.0e-6);
    EXPECT_TRUE (std::isnan (verb.settings().size)) << "settings are stored as given";

    // Stored as floats, these become infinities of opposite sign. The mix of 0.3 is usable by
    // itself, yet the wet level must stay at 0.6: a set with one bad result is dropped as a whole.
    verb.setParameters (1.0e300, -1.0e300, 0.3, 2.5, 0.4, 0.35);
    verb.process (buffer);
    EXPECT_TRUE (allFinite (buffer));
    EXPECT_NEAR (verb.appliedParameters().wetLevel, 0.6f, 1.0e-6);
}

TEST (HostVerb, NonFiniteInputIsZeroedAndTheMemoryCleared)
{
    HostVerb verb;
    verb.setParameters (0.9, 0.9, 0.5, 6, 0.1, 1.0);
    verb.setEnabled (true);
    verb.prepare (rate);
    juce::AudioBuffer<float> buffer (2, 1024);
    fillNoise (buffer, 8);
    // One NaN is enough: inside a recirculating reverb it would spread and never fade out.
    buffer.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
    verb.process (buffer);
    EXPECT_TRUE (allFinite (buffer));

    buffer.clear();
    verb.process (buffer);
    EXPECT_TRUE (allFinite (buffer));
    // Noise was fed in along with the NaN, so a normal tail would still sound here. Exact silence
    // means the whole memory was dropped, not just the bad value.
    EXPECT_EQ (buffer.getMagnitude (0, 0, 1024), 0.0f) << "the poisoned memory was cleared";

    fillSine (buffer, 300, rate, 0.5f);
    verb.process (buffer);
    EXPECT_GT (buffer.getMagnitude (0, 0, 1024), 0.1f) << "and it reverberates again";
}

TEST (HostVerb, MonoAndBypass)
{
    HostVerb verb;
    verb.setEnabled (true);
    verb.prepare (rate);
    juce::AudioBuffer<float> mono (1, 4800);
    impulse (mono);
    verb.process (mono);
    EXPECT_TRUE (allFinite (mono));
    // Counting starts at sample 1, so the impulse at sample 0 cannot pass for a reverb tail.
    EXPECT_GT (mono.getMagnitude (0, 1, 4799), 1.0e-4f);

    verb.setBypass (true);
    EXPECT_TRUE (leavesNoiseUnchanged (verb, 512, 3));
}

TEST (HostVerb, BusDefaultsAreEnabledAndWet)
{
    HostVerb bus;
    // Storing the bus defaults also enables the stage; there is no setEnabled call here.
    bus.storeBusDefaults();
    bus.prepare (rate);
    EXPECT_TRUE (bus.isEnabled());
    // These are read before any block has run, so prepare alone must have applied the stored
    // settings.
    EXPECT_EQ (bus.appliedParameters().wetLevel, 1.0f);
    EXPECT_EQ (bus.appliedParameters().dryLevel, 0.0f);
    // The bus call takes no mix and no decay: the mix stays at 1 and the decay at 2.5 s, whatever
    // else is changed.
    bus.setBusParameters (0.2, 0.1, 0.9, 0.5);
    const auto s = bus.settings();
    EXPECT_EQ (s.mix, 1.0f);
    EXPECT_EQ (s.decaySeconds, 2.5f);
    EXPECT_EQ (s.damping, 0.9f);
    EXPECT_EQ (s.width, 0.5f);
}

// Run under ThreadSanitizer: the reader's switch-off must never touch the reverb the audio
// thread is running.
TEST (HostVerb, ReaderWordsWhileTheAudioThreadRuns)
{
    HostVerb verb;
    // The stage is prepared before the thread starts, so the audio loop never meets it half set
    // up.
    verb.setEnabled (true);
    verb.prepare (rate);
    std::atomic<bool> done { false };
    std::atomic<bool> finite { true };
    std::thread audio ([&] {
        const NativeAudioThreadScope audioThread;
        juce::AudioBuffer<float> buffer (2, 256);
        while (! done.load())
        {
            fillNoise (buffer, 2);
            verb.process (buffer);
            // The result goes into an atomic flag that is asserted once after the join, which
            // keeps the loop itself free of test macros.
            if (! allFinite (buffer))
                finite.store (false);
        }
    });
    // The last pass decides the final state: i = 1999 is odd, so the stage ends disabled, and 1999
    // % 7 is 4, so it ends without bypass.
    for (int i = 0; i < 2000; ++i)
    {
        verb.setEnabled (i % 2 == 0);
        verb.setParameters (0.1 * (i % 10), 0.4, 0.5, 2.5, 0.4, 0.35);
        verb.setBypass (i % 7 == 0);
        if (i % 100 == 0)
            std::this_thread::yield();
    }
    // The flag must be set before the join, or the audio loop would never end. After the join only
    // this thread uses the stage, so the final reads do not compete with process.
    done.store (true);
    audio.join();
    EXPECT_TRUE (finite.load()) << "every block the audio thread rendered stays finite";
    EXPECT_FALSE (verb.isEnabled()) << "the last word (off) holds";
    EXPECT_FALSE (verb.isBypassed());
}
