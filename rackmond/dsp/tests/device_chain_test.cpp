// The insert rack: publishing through its ring, parameter changes in place, structural changes
// behind the fade, latency bookkeeping, the sidechain resolver and non-finite input.
#include "rackmond/dsp/NativeDeviceChain.h"
#include "test_support/NativeRackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace rack_fixtures;

// Returns the chain on the heap, already prepared at the given rate. The check inside is an
// EXPECT, so a refused rate marks the test as failed but still returns an unprepared chain, and
// later publishes on it then fail too.
std::unique_ptr<NativeDeviceChain> preparedChain (double rate = 48000)
{
    auto chain = std::make_unique<NativeDeviceChain>();
    chain->prepare (rate);
    EXPECT_TRUE (chain->isPrepared());
    return chain;
}

// Runs a constant input through the rack and returns the left output.
std::vector<float> runConstant (NativeDeviceChain& chain, float value, int frames, int block = 256)
{
    // The input holds 2048 frames and each pass reads it from the start, which works because the
    // value is constant. A block above 2048 would read past its end.
    std::vector<float> in (2048, value), out;
    for (int pos = 0; pos < frames; pos += block)
    {
        // The last block is cut to what is left: 300 frames in blocks of 256 run as 256 and 44, so
        // the result has exactly the requested length.
        const int n = std::min (block, frames - pos);
        EXPECT_TRUE (chain.process (in.data(), in.data(), n, 1, 0, nullptr));
        // The output is copied after each call because the chain's pointers show only the latest
        // block. Callers rely on the joined result to follow a fade across block borders.
        out.insert (out.end(), chain.outputLeft(), chain.outputLeft() + n);
    }
    return out;
}

// How often the output fell from its level to silence and rose back, and how long each ramp took.
struct FadeShape
{
    // The frame counts cover only the frames strictly between the level and silence, so a ramp of
    // 480 steps may count as 479 or 480. Callers allow for one frame.
    int downs = 0, ups = 0, downFrames = 0, upFrames = 0;
};

// Walks the output with a four-state machine. A frame is at level when it lies within a
// hundred-thousandth of it (5e-6 for 0.5), while silence must be exactly 0.
FadeShape fadeShape (const std::vector<float>& out, float level)
{
    FadeShape shape;
    // The machine starts at level, so the recording must begin after earlier fades have ended. A
    // recording that opens below the level would count a fall at its first frame.
    enum { atLevel, falling, silent, rising } state = atLevel;
    for (float v : out)
    {
        const bool full = std::abs (v - level) <= 1e-5f * std::abs (level);
        switch (state)
        {
            case atLevel: if (! full) { state = falling; ++shape.downs; ++shape.downFrames; } break;
            // A fall ends only at an exact zero. If a fade turns back early, the state stays here,
            // ups remains 0 and downFrames keeps growing, so the checks on the shape fail.
            case falling: if (v == 0.0f) state = silent; else ++shape.downFrames; break;
            case silent: if (v != 0.0f) { state = rising; ++shape.ups; ++shape.upFrames; } break;
            case rising: if (full) state = atLevel; else ++shape.upFrames; break;
        }
    }
    return shape;
}
} // namespace

TEST (DeviceChain, PublishRefusesBadRacks)
{
    struct Case
    {
        const char* name;
        double rate;
        // The rack is built by a function when its case runs, which lets a row edit one field of a
        // valid rack in place.
        std::function<NativeChainSettings()> settings;
        bool accepted;
    };
    // Each refused row breaks one rule at a time. The nine-device row hands out ids from 1
    // upwards, so a zero or repeated id cannot be what refuses it. The 24000 Hz row still
    // prepares, so its refusal comes from the tune and not from the rate.
    const std::vector<Case> cases {
        { "an EQ and a compressor", 48000, [] { return rack (1, { eqDevice (1), compressorDevice (2) }); }, true },
        { "revision 0", 48000, [] { return rack (0, { eqDevice (1) }); }, false },
        { "nine devices", 48000, [] { auto s = rack (1, {}); s.count = 9; for (auto& d : s.devices) d.id = 1 + (&d - s.devices.data()); return s; }, false },
        { "device id 0", 48000, [] { return rack (1, { eqDevice (0) }); }, false },
        { "a repeated id", 48000, [] { return rack (1, { eqDevice (4), compressorDevice (4) }); }, false },
        { "kind 3", 48000, [] { auto d = eqDevice (1); d.kind = 3; return rack (1, { d }); }, false },
        { "an EQ gain of +30 dB", 48000, [] { return rack (1, { eqDevice (1, 30) }); }, false },
        { "a compressor ratio of 40", 48000, [] { auto d = compressorDevice (1); d.compressor.ratio = 40; return rack (1, { d }); }, false },
        { "a tune retune of 900 ms", 48000, [] { auto d = tuneDevice (1); d.tune.retuneMs = 900; return rack (1, { d }); }, false },
        { "a tune at 24000 Hz", 24000, [] { return rack (1, { tuneDevice (1) }); }, false },
        { "a tune at 32000 Hz", 32000, [] { return rack (1, { tuneDevice (1) }); }, true },
        { "an invalid device past the count is ignored", 48000, [] { auto s = rack (1, { eqDevice (1) }); s.devices[3].kind = 7; return s; }, true },
    };
    for (const auto& c : cases)
    {
        // A new chain per case is needed because nearly all rows use revision 1, and a chain that
        // has accepted revision 1 refuses it the second time.
        auto chain = preparedChain (c.rate);
        EXPECT_EQ (chain->publish (c.settings()), c.accepted) << c.name;
    }
    NativeDeviceChain unprepared;
    EXPECT_FALSE (unprepared.publish (rack (1, { eqDevice (1) }))) << "before prepare";
    // A rate of 4000 leaves the chain unprepared, and publish must answer as it did before any
    // prepare.
    unprepared.prepare (4000);
    EXPECT_FALSE (unprepared.isPrepared());
    EXPECT_FALSE (unprepared.publish (rack (1, { eqDevice (1) }))) << "after a bad rate";
}

TEST (DeviceChain, RingTakesSevenAndRevisionsMustRise)
{
    auto chain = preparedChain();
    // Seven racks fit while no block runs. They differ only in gain, but since nothing is
    // installed yet, together they still count as one structural change.
    for (std::uint64_t r = 1; r <= 7; ++r)
        EXPECT_TRUE (chain->publish (rack (r, { eqDevice (1, static_cast<double> (r)) }))) << r;
    EXPECT_FALSE (chain->publish (rack (8, { eqDevice (1) }))) << "the eighth waits for a block";
    // One block of 256 frames empties the ring but is shorter than the 480-frame fade, so the
    // racks have been taken while revision 0 is still running.
    runConstant (*chain, 0.1f, 256);
    EXPECT_EQ (chain->runningRevision(), 0u) << "a structural change waits for the fade";
    EXPECT_FALSE (chain->publish (rack (7, { eqDevice (1) }))) << "a revision equal to the last";
    EXPECT_FALSE (chain->publish (rack (3, { eqDevice (1) }))) << "an older revision";
    // Revision 8 was refused earlier because the ring was full, and it is accepted now. A refused
    // publish therefore must not move the last accepted revision forward, or the caller could not
    // retry.
    EXPECT_TRUE (chain->publish (rack (8, { eqDevice (1) })));
    // With the first 256 frames this makes 1280, enough for the fade down and the install that
    // follows it.
    runConstant (*chain, 0.1f, 1024);
    EXPECT_EQ (chain->runningRevision(), 8u);
    EXPECT_EQ (chain->installs(), 1u) << "only the newest of the queued racks was installed";
    chain->prepare (48000);
    EXPECT_TRUE (chain->publish (rack (1, { eqDevice (1) }))) << "prepare starts the revisions again";
}

TEST (DeviceChain, ParameterChangesNeverDipTheSignal)
{
    auto chain = preparedChain();
    // The three ids, kinds and their order stay the same in the whole test. That makes each later
    // rack a parameter change and not a structural one.
    ASSERT_TRUE (chain->publish (rack (1, { eqDevice (1, 3), compressorDevice (2), eqDevice (3, -4) })));
    // The 4096 frames let the first install and its fade finish, so the level read next is the
    // settled one that later output is compared with.
    runConstant (*chain, 0.01f, 4096);
    const float level = runConstant (*chain, 0.01f, 256).back();
    ASSERT_NEAR (level, 0.01f, 1e-4f);
    const auto installs = chain->installs();
    for (std::uint64_t r = 2; r <= 6; ++r)
    {
        // Revisions 2 to 6 give ratios of 3 to 7 and thresholds of -10 down to -30 dB. The input
        // of 0.01 is -40 dB, below all of them, so the compressor has no reason to change the
        // level.
        auto comp = compressorDevice (2);
        comp.compressor.ratio = 1 + static_cast<double> (r);
        comp.compressor.thresholdDb = -5 * static_cast<double> (r);
        ASSERT_TRUE (chain->publish (rack (r, { eqDevice (1, 2 * static_cast<double> (r)), comp, eqDevice (3, -static_cast<double> (r)) })));
        // Coefficient glides may ripple the level by a fraction of a percent; a fade would reach 0.
        for (float v : runConstant (*chain, 0.01f, 1024))
            ASSERT_NEAR (v, level, 0.01f * level) << "revision " << r;
        EXPECT_EQ (chain->runningRevision(), r) << "applied in place at once";
    }
    // An install would add to this count even if the dip were too small to notice, so the count is
    // checked as well as the samples.
    EXPECT_EQ (chain->installs(), installs);
}

TEST (DeviceChain, StructuralChangesFadeDownAndUpOnce)
{
    struct Case
    {
        const char* name;
        std::vector<NativeChainDevice> before, after;
    };
    // The rows show what makes up the structure: the number of devices, their order, and the kind
    // behind an id. Swapping keeps both ids, and changing a kind keeps id 1, yet both need an
    // install.
    const std::vector<Case> cases {
        { "adding a device", { eqDevice (1) }, { eqDevice (1), compressorDevice (2) } },
        { "removing a device", { eqDevice (1), compressorDevice (2) }, { eqDevice (1) } },
        { "swapping two devices", { eqDevice (1), compressorDevice (2) }, { compressorDevice (2), eqDevice (1) } },
        { "changing a kind", { eqDevice (1) }, { compressorDevice (1) } },
        { "emptying the rack", { eqDevice (1) }, {} },
    };
    for (const auto& c : cases)
    {
        auto chain = preparedChain();
        ASSERT_TRUE (chain->publish (rack (1, c.before)));
        // The first rack also arrives through a fade. Its 480 frames down and 480 up fit into
        // 2048, so the recording below starts at a steady 0.5.
        runConstant (*chain, 0.5f, 2048);
        ASSERT_EQ (chain->installs(), 1u) << c.name;
        ASSERT_TRUE (chain->publish (rack (2, c.after)));
        const auto shape = fadeShape (runConstant (*chain, 0.5f, 4096), 0.5f);
        EXPECT_EQ (shape.downs, 1) << c.name;
        EXPECT_EQ (shape.ups, 1) << c.name;
        // 480 frames are 10 ms at 48 kHz. The tolerance of one frame covers the end points that
        // fadeShape leaves out.
        EXPECT_NEAR (shape.downFrames, 480, 1) << c.name;
        EXPECT_NEAR (shape.upFrames, 480, 1) << c.name;
        EXPECT_EQ (chain->installs(), 2u) << c.name;
        EXPECT_EQ (chain->runningRevision(), 2u) << c.name;
    }
}

TEST (DeviceChain, ATuneQualityChangeIsStructuralAndItsParametersAreNot)
{
    auto chain = preparedChain();
    ASSERT_TRUE (chain->publish (rack (1, { tuneDevice (5) })));
    runConstant (*chain, 0.1f, 2048);
    ASSERT_EQ (chain->installs(), 1u);
    // The id stays 5 and only the retune time changes, so the running tune can take the value
    // without being replaced.
    auto retuned = tuneDevice (5);
    retuned.tune.retuneMs = 200;
    ASSERT_TRUE (chain->publish (rack (2, { retuned })));
    // 1024 frames would be long enough for a fade and an install, so an unchanged count here means
    // that none was started.
    runConstant (*chain, 0.1f, 1024);
    EXPECT_EQ (chain->installs(), 1u) << "a tune parameter is applied in place";
    EXPECT_EQ (chain->runningRevision(), 2u);
    // The id is 5 again and the second argument selects the other quality. An equal id and kind
    // are thus not enough to keep an instance.
    ASSERT_TRUE (chain->publish (rack (3, { tuneDevice (5, true) })));
    runConstant (*chain, 0.1f, 1024);
    EXPECT_EQ (chain->installs(), 2u) << "another quality is another instance";
}

TEST (DeviceChain, ARackRevertedBeforeTheFadeEndsInstallsNothing)
{
    auto chain = preparedChain();
    ASSERT_TRUE (chain->publish (rack (1, { eqDevice (1) })));
    runConstant (*chain, 0.5f, 2048);
    ASSERT_TRUE (chain->publish (rack (2, { eqDevice (1), compressorDevice (2) })));
    // 128 frames are well short of the 480 that the fade down takes, so the output has dropped but
    // the new rack is not yet in place.
    auto out = runConstant (*chain, 0.5f, 128, 128);
    EXPECT_LT (out.back(), 0.5f) << "the fade has begun";
    // This rack has the structure of the one still running and differs only in gain. It withdraws
    // the waiting change, and its own gain is applied in place.
    ASSERT_TRUE (chain->publish (rack (3, { eqDevice (1, 2) })));
    auto rest = runConstant (*chain, 0.5f, 2048);
    // Both recordings are joined so that the check for silence also covers the block border where
    // the fade turns round.
    out.insert (out.end(), rest.begin(), rest.end());
    for (float v : out)
        ASSERT_GT (v, 0.0f) << "the fade turned back before silence";
    EXPECT_NEAR (out.back(), 0.5f, 1e-6f);
    EXPECT_EQ (chain->installs(), 1u);
    // The running revision moves to 3 although installs stays at 1: revisions follow applied
    // parameters as well as installed racks.
    EXPECT_EQ (chain->runningRevision(), 3u);
}

TEST (DeviceChain, OfTwoStructuralRacksBeforeABlockOnlyTheNewerIsInstalled)
{
    auto chain = preparedChain();
    // The compressor asks for a look-ahead of 5 ms, which is 240 frames at 48 kHz. Had this rack
    // been counted, the latency figures at the end would not be 0.
    ASSERT_TRUE (chain->publish (rack (1, { compressorDevice (2, 5) })));
    ASSERT_TRUE (chain->publish (rack (2, { eqDevice (1) })));
    runConstant (*chain, 0.5f, 2048);
    EXPECT_EQ (chain->installs(), 1u);
    EXPECT_EQ (chain->runningRevision(), 2u);
    EXPECT_EQ (chain->latencyFrames(), 0u);
    EXPECT_EQ (chain->maxLatencyFrames(), 0u) << "the skipped compressor never counted";
}

TEST (DeviceChain, SkippedAndReplacedTunesGiveTheirInstancesBack)
{
    // Each round queues two racks of eight new tunes; the pool of 80 would run dry within five
    // rounds if a skipped or replaced rack kept its references.
    auto chain = preparedChain();
    // Ids are not reused, so no tune can be carried over from an earlier rack. Eight rounds of two
    // racks with eight tunes ask for 128 instances in total.
    std::uint64_t id = 1, revision = 1;
    for (int round = 0; round < 8; ++round)
    {
        for (int publishes = 0; publishes < 2; ++publishes)
        {
            std::vector<NativeChainDevice> devices;
            for (int i = 0; i < 8; ++i)
                devices.push_back (tuneDevice (id++));
            ASSERT_TRUE (chain->publish (rack (revision++, devices))) << "round " << round;
        }
        runConstant (*chain, 0.1f, 1024, 512);
        // The revision was advanced after the last publish, so the newest rack is one below it:
        // after the first round the counter is 3 and revision 2 must be running.
        ASSERT_EQ (chain->runningRevision(), revision - 1);
    }
}

TEST (DeviceChain, LatencyFollowsTheCompressorsAndTheMaximumStays)
{
    auto chain = preparedChain();
    ASSERT_TRUE (chain->publish (rack (1, { eqDevice (1), compressorDevice (2, 5) })));
    runConstant (*chain, 0.1f, 2048);
    // The current latency is the 5 ms in use, 240 frames. The maximum reads 480 for the same rack,
    // so it is not merely the highest current latency seen so far.
    EXPECT_EQ (chain->latencyFrames(), 240u);
    EXPECT_EQ (chain->maxLatencyFrames(), 480u);
    ASSERT_TRUE (chain->publish (rack (2, { eqDevice (1), tuneDevice (3) })));
    runConstant (*chain, 0.1f, 2048);
    EXPECT_GT (chain->latencyFrames(), 0u);
    // The tune's share is kept as a measured value and not written as a number, so the later check
    // needs only that the maximum stays equal.
    const auto withTune = chain->maxLatencyFrames();
    EXPECT_GT (withTune, 480u);
    ASSERT_TRUE (chain->publish (rack (3, { eqDevice (1) })));
    runConstant (*chain, 0.1f, 2048);
    EXPECT_EQ (chain->latencyFrames(), 0u);
    EXPECT_EQ (chain->maxLatencyFrames(), withTune) << "never shrinks while the stream runs";
    // Only a new prepare puts the maximum back to 0.
    chain->prepare (48000);
    EXPECT_EQ (chain->maxLatencyFrames(), 0u);
}

TEST (DeviceChain, NonFiniteInputNeverReachesTheOutput)
{
    struct Case
    {
        const char* name;
        std::vector<NativeChainDevice> devices;
    };
    for (const auto& c : std::vector<Case> { { "empty rack", {} }, { "EQ", { eqDevice (1, 6) } },
                                             { "compressor then EQ", { compressorDevice (2), eqDevice (1) } } })
    {
        auto chain = preparedChain();
        ASSERT_TRUE (chain->publish (rack (1, c.devices)));
        // The first fade must be over before the bad samples go in, or the exact values expected
        // from the empty rack would be scaled by it.
        runConstant (*chain, 0.25f, 2048);
        std::vector<float> left (512, 0.25f), right (512, -0.25f);
        // The channels get different faults at frame 100, and frame 200 is bad on the left only,
        // so NaN and both infinities are covered in one block.
        left[100] = NAN;
        right[100] = INFINITY;
        left[200] = -INFINITY;
        ASSERT_TRUE (chain->process (left.data(), right.data(), 512, 1, 0, nullptr)) << c.name;
        // All 512 frames are checked because a bad value kept in a recursive filter would spoil
        // the frames after it too.
        for (int i = 0; i < 512; ++i)
        {
            ASSERT_TRUE (std::isfinite (chain->outputLeft()[i])) << c.name << " " << i;
            ASSERT_TRUE (std::isfinite (chain->outputRight()[i])) << c.name << " " << i;
        }
        // Exact values are compared only with no devices in the rack. There a bad sample becomes 0
        // and the next one, frame 101, is 0.25 again, so the replacement lasts one sample.
        if (c.devices.empty())
        {
            EXPECT_EQ (chain->outputLeft()[100], 0.0f);
            EXPECT_EQ (chain->outputRight()[100], 0.0f);
            EXPECT_EQ (chain->outputLeft()[200], 0.0f);
            EXPECT_EQ (chain->outputLeft()[101], 0.25f);
        }
    }
}

TEST (DeviceChain, FrameCountsAndMissingChannels)
{
    NativeDeviceChain unprepared;
    // The buffer has one frame more than the limit of 2048, so the oversized call is given memory
    // that really exists.
    std::vector<float> in (2049, 0.5f);
    EXPECT_FALSE (unprepared.process (in.data(), in.data(), 16, 1, 0, nullptr));
    auto chain = preparedChain();
    ASSERT_TRUE (chain->publish (rack (1, { eqDevice (1) })));
    runConstant (*chain, 0.5f, 2048);
    EXPECT_FALSE (chain->process (in.data(), in.data(), 2049, 1, 0, nullptr));
    EXPECT_FALSE (chain->process (in.data(), in.data(), -1, 1, 0, nullptr));
    // The sample is read after the two refused calls and compared after the call with 0 frames,
    // which succeeds but must leave the earlier output in place.
    const float before = chain->outputLeft()[0];
    EXPECT_TRUE (chain->process (in.data(), in.data(), 0, 1, 0, nullptr));
    EXPECT_EQ (chain->outputLeft()[0], before) << "0 frames writes nothing";
    ASSERT_TRUE (chain->process (in.data(), nullptr, 64, 1, 0, nullptr));
    EXPECT_EQ (chain->outputLeft()[63], 0.5f);
    EXPECT_EQ (chain->outputRight()[63], 0.0f) << "a null channel is silence";
}

TEST (DeviceChain, TheResolverGetsEachCompressorsKeyLaneAndCanFailTheBlock)
{
    struct Call
    {
        std::uint32_t slot;
        std::uint64_t device, lane;
        std::uint32_t latencyBefore;
        int frames;
    };
    struct Context
    {
        std::vector<Call> calls;
        bool ok = true;
        // The key is as long as the largest block, and it belongs to the context, so the pointers
        // handed out stay valid after the callback returns.
        std::vector<float> key = std::vector<float> (2048, 0.9f);
    } context;
    NativeDeviceChain::SidechainResolver resolver;
    resolver.context = &context;
    // The lambda captures nothing and reaches the test's records through the context pointer. It
    // returns the key through the two reference parameters, and its result decides whether the
    // block succeeds.
    resolver.resolve = [] (void* c, std::uint32_t slot, std::uint64_t device, std::uint64_t lane, std::uint32_t latency,
                           int frames, const float*& keyLeft, const float*& keyRight) {
        auto* ctx = static_cast<Context*> (c);
        ctx->calls.push_back ({ slot, device, lane, latency, frames });
        keyLeft = keyRight = ctx->key.data();
        return ctx->ok;
    };
    auto chain = preparedChain();
    auto keyed = compressorDevice (9);
    // The source lane is set together with the flag for an external key. The first compressor
    // leaves the flag alone and must therefore be asked for with lane 0.
    keyed.compressor.externalSidechain = true;
    keyed.sidechainSource = 77;
    ASSERT_TRUE (chain->publish (rack (1, { compressorDevice (4, 5), eqDevice (1), keyed })));
    std::vector<float> in (256, 0.1f);
    // The loop stops once the rack is installed, within four blocks or 1024 frames. The count is
    // asserted afterwards because the loop can also end by running out of blocks.
    for (int block = 0; block < 4 && chain->installs() == 0; ++block)
        ASSERT_TRUE (chain->process (in.data(), in.data(), 256, 1, 0, &resolver));
    ASSERT_EQ (chain->installs(), 1u);
    // Calls made while waiting for the install are dropped, so the next block alone fills the
    // list.
    context.calls.clear();
    ASSERT_TRUE (chain->process (in.data(), in.data(), 256, 1, 0, &resolver));
    // Three devices give two calls, as the EQ takes no key. It still occupies slot 1, which is why
    // the second compressor reports slot 2.
    ASSERT_EQ (context.calls.size(), 2u);
    EXPECT_EQ (context.calls[0].device, 4u);
    EXPECT_EQ (context.calls[0].slot, 0u);
    EXPECT_EQ (context.calls[0].lane, 0u) << "no external key";
    EXPECT_EQ (context.calls[0].latencyBefore, 0u);
    EXPECT_EQ (context.calls[1].device, 9u);
    EXPECT_EQ (context.calls[1].slot, 2u);
    EXPECT_EQ (context.calls[1].lane, 77u);
    EXPECT_EQ (context.calls[1].latencyBefore, 240u) << "the look-ahead of the compressor before it";
    EXPECT_EQ (context.calls[1].frames, 256);
    // The callback now reports failure and process must pass that on. The call after it, without a
    // resolver, shows that the chain still works after a failed block.
    context.ok = false;
    EXPECT_FALSE (chain->process (in.data(), in.data(), 256, 1, 0, &resolver));
    EXPECT_TRUE (chain->process (in.data(), in.data(), 256, 1, 0, nullptr)) << "no resolver, no key";
}
