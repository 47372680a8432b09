// The Studio driver and its engine: results and failure codes of a device block, long blocks
// rendered in chunks, recorded runs handed to the take recorder where they were heard, lanes
// lost when they cannot be, a reconfigure that never holds two engines, an audio thread that
// never allocates, and a control thread that meets it only through the hand-overs (also run
// under ThreadSanitizer).
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "test_support/AllocationScope.h"
#include "test_support/NativeRackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using namespace rack_fixtures;
using Route = NativeStudioEngine::Route;
using Routes = NativeStudioEngine::Routes;
constexpr double rate = 48000.0;
constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();

/** A configured driver with three output channels and one input channel of up to 5000 frames. */
struct Rig
{
    // EXPECT, because ASSERT cannot be used in a constructor. The generation 1 given here is the
    // one block() passes.
    explicit Rig (const std::vector<uint64_t>& lanes = { 1 })
    {
        EXPECT_TRUE (driver.configure (rate, 1, lanes, 0, createNativeSendProcessors));
        // 9 is neither silence nor a value the tests expect, so a sample the driver never wrote
        // stands out.
        for (auto& channel : outputs)
            channel.assign (5000, 9.0f);
    }

    // The reference is good until a configure replaces the owned engine.
    NativeStudioEngine& engine() { return driver.owned->engine; }
    int32_t failure() const { return driver.owned->failure.load(); }

    /** One device block at the running device frame; the outputs are refilled with 9 first. */
    int32_t block (int frames, const NativeStudioEngine::Recorder* recorder = nullptr, uint64_t mask = 1)
    {
        for (auto& channel : outputs)
            std::fill (channel.begin(), channel.end(), 9.0f);
        float* outs[3] = { outputs[0].data(), outputs[1].data(), outputs[2].data() };
        // The input has 65536 samples and the offset stays below 32768, so a block of up to 32768
        // frames stays inside it. From device frame 32768 on the signal starts again at index 0,
        // so a test that looks up samples by device frame has to stay below that.
        const float* in = input.data() + frame % 32768;
        // Both channels carry the same signal. The default mask of 1 marks only channel 0 as
        // present, even though two pointers are passed.
        const float* ins[2] = { in, in };
        const int32_t result = driver.process (ins, 2, mask, outs, 3, frames, rate, 1, frame, recorder);
        // The frame moves on even when the driver refused the block, as a real device's clock
        // would. A negative count leaves it alone.
        frame += (uint64_t) std::max (0, frames);
        return result;
    }

    // Exactly zero on all three channels; a leftover 9 counts as sound.
    bool silent (size_t frames) const
    {
        for (const auto& channel : outputs)
            for (size_t i = 0; i < frames; ++i)
                if (channel[i] != 0.0f)
                    return false;
        return true;
    }

    NativeStudioDriver driver;
    // Three empty channels, which the constructor sizes.
    std::vector<std::vector<float>> outputs { 3 };
    /** Input frame f reads (f mod 1000) / 1000, so a recorded sample names its device frame. */
    std::vector<float> input = [] {
        std::vector<float> x (1 << 16);
        for (size_t f = 0; f < x.size(); ++f)
            x[f] = (float) (f % 1000) / 1000.0f;
        return x;
    }();
    uint64_t frame = 0;
};

// Lanes beyond the given list keep the default route. The index here is the lane's place in the
// configured order, not its id.
Routes routesOf (const std::vector<Route>& lanes, uint64_t revision = 1)
{
    Routes r;
    r.revision = revision;
    for (size_t i = 0; i < lanes.size(); ++i)
        r.lanes[i] = lanes[i];
    return r;
}

// A result of 0 leaves the output to the host, 1 means the engine rendered, and 2 means the driver
// owns the output but rendered nothing. The failure code is 1 for another rate or generation, 2
// for a device frame out of step, 3 for unusable buffers or counts and 4 for a transport out of
// step with the engine.
TEST (StudioDriver, ResultsAndFailureCodesOfADeviceBlock)
{
    float a[256] {}, b[256] {};
    // The refused calls claim up to 65 channels or 32769 frames over these small buffers, so they
    // depend on the driver checking its arguments before it touches a sample.
    float* two[2] = { a, b };
    // Calls the driver directly where block() cannot make the arguments wrong. The defaults are
    // those of a healthy block without inputs, so each case changes one thing. The rig's frame
    // does not advance.
    const auto call = [&] (Rig& r, float* const* outs, int count, int frames, const float* const* ins = nullptr,
                           int inCount = 0, double rateGiven = rate, uint64_t generation = 1) {
        return r.driver.process (ins, inCount, 0, outs, count, frames, rateGiven, generation, r.frame, nullptr);
    };
    struct Case
    {
        const char* what;
        std::function<int32_t (Rig&)> act;
        int32_t result;
        int32_t failure;
        /** The rig's outputs were handed over and must come back silent. */
        bool silenced = true;
    };
    // In the skipping case the first block ends at 256, the second is given 257 and fails, and the
    // third is given 512, where an unbroken run would be; it still returns 2 because the failure
    // is latched. Near the end of 64 bits, adding 256 frames would wrap the next device frame.
    // Without a first output the rig's channel 0 is zeroed by hand, since the driver never
    // receives it, and the silence check is about the other two.
    const std::vector<Case> cases = {
        { "never activated: the host renders", [] (Rig& r) { return r.block (256); }, 0, 0, false },
        { "a healthy block", [] (Rig& r) { return r.block (256); }, 1, 0, false },
        { "a block of no frames renders nothing and latches nothing", [] (Rig& r) { return r.block (0); }, 1, 0, false },
        { "a rate one step away", [&] (Rig& r) {
              float* outs[3] = { r.outputs[0].data(), r.outputs[1].data(), r.outputs[2].data() };
              return call (r, outs, 3, 256, nullptr, 0, std::nextafter (rate, 96000.0));
          }, 2, 1 },
        { "another device generation", [&] (Rig& r) {
              float* outs[3] = { r.outputs[0].data(), r.outputs[1].data(), r.outputs[2].data() };
              return call (r, outs, 3, 256, nullptr, 0, rate, 2);
          }, 2, 1 },
        { "a device frame that skips ahead, then one back in step", [] (Rig& r) {
              r.block (256);
              r.frame += 1;
              r.block (256);
              r.frame -= 1;
              return r.block (256);
          }, 2, 2 },
        { "a device frame at the end of 64 bits", [] (Rig& r) {
              r.frame = u64max - 100;
              return r.block (256);
          }, 2, 2 },
        { "no output array", [&] (Rig& r) { return call (r, nullptr, 2, 256); }, 2, 3, false },
        { "65 output channels", [&] (Rig& r) { return call (r, two, 65, 256); }, 2, 3, false },
        { "more than 32768 frames", [&] (Rig& r) { return call (r, two, 2, 32769); }, 2, 3, false },
        { "negative frames", [&] (Rig& r) { return call (r, two, 2, -1); }, 2, 3, false },
        { "65 inputs", [&] (Rig& r) {
              const float* ins[65] {};
              return call (r, two, 2, 256, ins, 65);
          }, 2, 3, false },
        { "no first output channel", [&] (Rig& r) {
              float* outs[3] = { nullptr, r.outputs[1].data(), r.outputs[2].data() };
              r.outputs[0].assign (5000, 0.0f);
              return call (r, outs, 3, 256);
          }, 2, 3 },
        { "inputs missing while one is counted", [&] (Rig& r) {
              float* outs[3] = { r.outputs[0].data(), r.outputs[1].data(), r.outputs[2].data() };
              return call (r, outs, 3, 256, nullptr, 1);
          }, 2, 3 },
        { "a transport that rendered before its first block", [] (Rig& r) {
              auto block = std::make_unique<NativeTransport::Block>();
              r.engine().transport().render (256, *block);
              return r.block (256);
          }, 2, 4 },
        { "stopped: the output stays owned and silent", [] (Rig& r) {
              r.block (256);
              r.driver.stop();
              return r.block (256);
          }, 2, 0 },
        { "released after a stop: the host renders again", [] (Rig& r) {
              r.block (256);
              r.driver.stop();
              EXPECT_TRUE (r.driver.release());
              return r.block (256);
          }, 0, 0, false },
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.what);
        // A new rig for each case, because a failure stays with its engine.
        Rig r;
        if (i > 0)
        {
            // Only the first case runs without activation.
            ASSERT_TRUE (r.driver.activate());
        }
        EXPECT_EQ (c.act (r), c.result);
        EXPECT_EQ (r.failure(), c.failure);
        EXPECT_TRUE (! c.silenced || r.silent (256));
        // This block has valid arguments, so a 2 can only come from the failure before it.
        EXPECT_TRUE (c.failure == 0 || r.block (256) == 2) << "a latched failure stays";
    }
}

// The caller's block size must not be audible: 5000 frames in one call have to give the same
// samples as many short calls.
TEST (StudioDriver, ALongBlockIsRenderedInChunksBackToBack)
{
    // Lane 1 monitors input 0; the same signal in blocks of 256 frames is the reference.
    const Routes routes = routesOf ({ { .left = 0, .monitor = 2 } });
    Rig longBlock, blocks, mono;
    for (Rig* r : { &longBlock, &blocks, &mono })
    {
        ASSERT_TRUE (r->engine().publishRoutes (routes));
        ASSERT_TRUE (r->driver.activate());
    }
    ASSERT_EQ (longBlock.block (5000), 1);

    std::vector<float> left, right;
    while (blocks.frame < 5000)
    {
        // 5000 frames are 19 blocks of 256 and a last one of 136.
        const int n = (int) std::min<uint64_t> (256, 5000 - blocks.frame);
        ASSERT_EQ (blocks.block (n), 1);
        // Copied at once, because the next block refills the outputs with 9.
        left.insert (left.end(), blocks.outputs[0].begin(), blocks.outputs[0].begin() + n);
        right.insert (right.end(), blocks.outputs[1].begin(), blocks.outputs[1].begin() + n);
    }
    // Compared for exact equality, so a gap, a repeat or a state reset between chunks would show.
    EXPECT_EQ (longBlock.outputs[0], left);
    EXPECT_EQ (longBlock.outputs[1], right);
    // Two silent outputs would be equal as well; the input peaks at 0.999.
    EXPECT_GT (*std::max_element (left.begin(), left.end()), 0.9f) << "the input reached the output";
    EXPECT_EQ (longBlock.outputs[2], std::vector<float> (5000, 0.0f)) << "outputs 2 and up stay zero";

    float* one[1] = { mono.outputs[0].data() };
    const float* ins[1] = { mono.input.data() };
    ASSERT_EQ (mono.driver.process (ins, 1, 1, one, 1, 5000, rate, 1, 0, nullptr), 1);
    EXPECT_EQ (mono.outputs[0], left) << "one output channel gets the left mix";
}

/** Collects what the engine hands over; refuses once `accept` is cleared. */
struct TakeRecorder
{
    // The first samples are copied during the call, so later checks do not depend on how long the
    // block's pointers stay good.
    struct Got
    {
        NativeStudioEngine::RawBlock block;
        float firstLeft = 0, firstRight = 0;
    };

    // Runs inside the device block, so it must not allocate. The context is the recorder that
    // hook() put there.
    static bool take (void* context, const NativeStudioEngine::RawBlock& block)
    {
        auto& self = *static_cast<TakeRecorder*> (context);
        // Counted before the refusal, so the number of calls also shows whether a lane is asked
        // again.
        ++self.calls;
        if (! self.accept)
            return false;
        // Stores only within the reserved space, because growing the vector would allocate on the
        // audio thread. Further blocks are accepted and counted but not kept.
        if (self.got.size() < self.got.capacity())
            self.got.push_back ({ block, block.left[0], block.right[0] });
        return true;
    }

    // The hook points to this object, which has to stay in place while blocks use it.
    NativeStudioEngine::Recorder hook() { return { this, &TakeRecorder::take }; }

    std::vector<Got> got = [] {
        std::vector<Got> v;
        v.reserve (256);
        return v;
    }();
    int calls = 0;
    bool accept = true;
};

// Starts playing and recording together and locates to the default position, so a pass begins at
// position 0. The delay and the key are the timing the take is aligned for.
NativeTransport::Command recordingCommand (uint64_t revision, int32_t delay, uint64_t key)
{
    NativeTransport::Command c;
    c.revision = revision;
    c.playing = c.locate = c.recording = true;
    c.recordingDelayFrames = delay;
    c.recordingTimingKey = key;
    return c;
}

TEST (StudioEngine, RecordedRunsReachTheRecorderWhereTheyWereHeard)
{
    // Lane 1 records input 0; lane 2 names input 1 for its right side, which the mask leaves out.
    Rig r ({ 1, 2 });
    ASSERT_TRUE (r.engine().publishRoutes (routesOf ({ { .left = 0, .armed = true }, { .left = 0, .right = 1, .armed = true } })));
    ASSERT_TRUE (r.driver.activate());
    // One block runs before recording, so the pass starts at device frame 256 and a mix-up of
    // device frame and song position would be noticed.
    ASSERT_EQ (r.block (256), 1);
    // The settled flag is not part of the timing, so it is removed before the word serves as the
    // key.
    const uint64_t key = r.engine().mixer().recordingTimingWord() & ~NativeMixerGraph::timingSettledBit;
    ASSERT_TRUE (r.driver.owned->publishTransport (recordingCommand (1, 300, key)));
    TakeRecorder recorder;
    const auto hook = recorder.hook();
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ (r.block (256, &hook), 1);

    // Recording began at device frame 256; each frame comes out 300 frames later, at the
    // position that was playing then.
    ASSERT_FALSE (recorder.got.empty());
    // Position 0 was rendered at frame 256 and belongs to the input of frame 556. The first block
    // with the hook covers 256 to 511 and hands nothing over; the first run starts 44 frames into
    // the next, since 556 - 512 = 44, and its first sample is 0.556.
    uint64_t nextFrame = 256 + 300;
    int64_t nextPosition = 0;
    for (const auto& g : recorder.got)
    {
        const auto& b = g.block;
        EXPECT_EQ (b.laneId, 1u);
        EXPECT_EQ (b.deviceGeneration, 1u);
        EXPECT_EQ (b.recordPassGeneration, 1u);
        // Each run must start where the last one ended, with no gap and no overlap, whatever its
        // length.
        EXPECT_EQ (b.deviceFrame, nextFrame);
        EXPECT_EQ (b.position, nextPosition);
        EXPECT_EQ (g.firstLeft, r.input[b.deviceFrame]) << "the run's own input samples";
        EXPECT_EQ (g.firstRight, g.firstLeft) << "right -1 takes the left channel";
        nextFrame += b.frames;
        nextPosition += b.frames;
    }
    EXPECT_EQ (nextFrame, r.frame) << "every frame out of the delay line was handed over";
    // The bits follow the lane order, so lane 2 is bit 1.
    EXPECT_EQ (r.engine().lostLaneMask.load(), 0b10u) << "lane 2 has no right input";

    // A look-ahead on lane 1 changes the latency the take was aligned for.
    ASSERT_TRUE (r.engine().mixer().setTrackChain (1, rack (1, { compressorDevice (5, 5.0) })));
    // The new rack arrives through a hand-over and changes the timing word only once blocks have
    // run, so several are rendered before the check.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ (r.block (256, &hook), 1);
    // The key given with the take no longer fits, so lane 1 is given up rather than recorded at
    // the wrong place.
    EXPECT_EQ (r.engine().lostLaneMask.load(), 0b11u);
    const auto handed = recorder.calls;
    ASSERT_EQ (r.block (256, &hook), 1);
    EXPECT_EQ (recorder.calls, handed) << "a lost lane hands nothing over for the rest of the pass";
}

// Recorded sound that nobody takes is reported through the mask, while playback goes on.
TEST (StudioEngine, ALaneWhoseBlocksCannotBeTakenIsLost)
{
    struct Case
    {
        const char* what;
        bool hook, callback, accept;
        // Four blocks run, but a refusing recorder is asked once: after that the lane is lost and
        // not offered again.
        int calls;
    };
    const std::vector<Case> cases = {
        { "no recorder", false, false, true, 0 },
        { "a recorder without a callback", true, false, true, 0 },
        { "a recorder that refuses", true, true, false, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig r;
        ASSERT_TRUE (r.engine().publishRoutes (routesOf ({ { .left = 0, .armed = true } })));
        ASSERT_TRUE (r.driver.activate());
        // With no delay the first block already has frames to hand over.
        ASSERT_TRUE (r.driver.owned->publishTransport (recordingCommand (1, 0, 0)));
        TakeRecorder recorder;
        recorder.accept = c.accept;
        NativeStudioEngine::Recorder hook { &recorder, c.callback ? &TakeRecorder::take : nullptr };
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ (r.block (256, c.hook ? &hook : nullptr), 1) << "a lost lane does not stop the engine";
        EXPECT_EQ (r.engine().lostLaneMask.load(), 1u);
        EXPECT_EQ (recorder.calls, c.calls);
    }
}

TEST (StudioDriver, AReconfigureLetsTheUsedEngineGoFirst)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers own free, so freed memory is not counted";
#endif
    const std::vector<uint64_t> lanes { 1, 2, 3, 4, 5, 6, 7, 8 };
    NativeStudioDriver driver;
    // The peak while the first engine is built serves as the size of one engine.
    int64_t oneEngine = 0;
    {
        CountAllocations scope;
        ASSERT_TRUE (driver.configure (rate, 1, lanes, 0, createNativeSendProcessors));
        oneEngine = scope.peakBytes();
    }
    // The engine must be larger than 10 MiB, so that a quarter of it is still well above small
    // side allocations.
    ASSERT_GT (oneEngine, 10 << 20);
    ASSERT_TRUE (driver.activate());
    // The engine is now used and detached, the state in which configure may free it.
    driver.stop();
    {
        CountAllocations scope;
        // Freeing the old engine offsets the memory of the new one. Building first and freeing
        // later would show a peak of about a whole engine.
        ASSERT_TRUE (driver.configure (rate, 1, lanes, 0, createNativeSendProcessors));
        EXPECT_LT (scope.peakBytes(), oneEngine / 4) << "the used engine was freed before the new one was built";
    }

    // An unused engine may still be activated: a refused configure leaves it.
    EXPECT_FALSE (driver.configure (rate, 1, { 1, 1 }, 0, createNativeSendProcessors));
    EXPECT_FALSE (driver.configure (rate, 1, lanes, 1048577, createNativeSendProcessors));
    EXPECT_TRUE (driver.activate());
    driver.stop();
}

// The setup switches on as much of the render path as it can before counting starts, since code
// that never runs cannot show an allocation.
TEST (StudioEngine, TheAudioThreadNeverAllocates)
{
    // Eight lanes monitoring and recording their input through EQ and compressor racks, the
    // tune device on one of them, both sends and the limiter.
    Rig r ({ 1, 2, 3, 4, 5, 6, 7, 8 });
    auto& engine = r.engine();
    auto& mixer = engine.mixer();
    std::vector<Route> routes (8, { .left = 0, .armed = true, .monitor = 2 });
    ASSERT_TRUE (engine.publishRoutes (routesOf (routes)));
    NativeMixerGraph::Mix mix;
    mix.revision = 1;
    for (size_t l = 0; l < 8; ++l)
    {
        // Strips are addressed by lane position from 0, while setTrackChain takes the lane id,
        // here the position plus 1.
        mix.strips[l] = { .gain = 0.5f, .pan = 0.3f, .sendA = 0.4f, .sendB = 0.2f };
        // Device ids differ between lanes as well as within a rack.
        std::vector<NativeChainDevice> devices { eqDevice (10 + l, 3.0), compressorDevice (20 + l, 2.0) };
        if (l == 0)
            devices.push_back (tuneDevice (30));
        ASSERT_TRUE (mixer.setTrackChain (l + 1, rack (1, devices)));
    }
    ASSERT_TRUE (mixer.publishMix (mix));
    NativeSendSettings sends;
    sends.revision = 1;
    ASSERT_TRUE (mixer.publishSends (sends));
    ASSERT_TRUE (r.driver.activate());
    TakeRecorder recorder;
    const auto hook = recorder.hook();
    ASSERT_TRUE (r.driver.owned->publishTransport (recordingCommand (1, 0, 0)));

    // Counting starts after activation, so setup is left out, but the first blocks that take over
    // the published racks, mix, sends and transport are included.
    CountAllocations scope;
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ (r.block (256, &hook), 1);
    EXPECT_EQ (scope.count(), 0);
    // Without this and the next check, the count of 0 could come from an engine that neither
    // recorded nor played.
    EXPECT_GT (recorder.calls, 0);
    EXPECT_GT (*std::max_element (r.outputs[0].begin(), r.outputs[0].begin() + 256), 0.01f);
}
// The device thread keeps calling through six rounds of configure, activate, edit, stop and
// release, as a real device would that does not pause for them.
TEST (StudioDriver, TheControlThreadMeetsTheAudioThreadOnlyThroughItsHandOvers)
{
    NativeStudioDriver driver;
    std::atomic<bool> running { true };
    std::atomic<uint64_t> rendered { 0 };
    std::thread device ([&] {
        const NativeAudioThreadScope audioThread;
        std::vector<float> left (256), right (256), input (256, 0.25f);
        float* outs[2] = { left.data(), right.data() };
        const float* ins[1] = { input.data() };
        // The frame runs on through all rounds, so each new engine starts at whatever frame the
        // device has reached. Only blocks the engine rendered are counted; 0 and 2 are normal
        // between rounds.
        for (uint64_t frame = 0; running.load(); frame += 256)
            rendered.fetch_add (driver.process (ins, 1, 1, outs, 2, 256, rate, 1, frame, nullptr) == 1);
    });
    // Configure and release refuse rather than wait while a block may hold the engine.
    const auto until = [] (const std::function<bool()>& done) {
        for (int i = 0; i < 100000; ++i)
            if (done())
                return true;
            else
                std::this_thread::yield();
        return false;
    };
    // It rises through all rounds and is shared by the mix, sends, rack and transport of one step,
    // so each message is newer than the last of its kind.
    uint64_t revision = 0;
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE (round);
        ASSERT_TRUE (until ([&] { return driver.configure (rate, 1, { 1, 2 }, 0, createNativeSendProcessors); }));
        // Taken anew each round, because configure replaced the engine.
        auto& engine = driver.owned->engine;
        ASSERT_TRUE (engine.publishRoutes (routesOf ({ { .left = 0, .monitor = 2 }, { .left = 0, .monitor = 1 } })));
        ASSERT_TRUE (until ([&] { return driver.activate(); }));
        // Read after activation, so any increase comes from this round's engine.
        const uint64_t before = rendered.load();
        for (int i = 0; i < 40; ++i)
        {
            ++revision;
            NativeMixerGraph::Mix mix;
            mix.revision = revision;
            mix.strips[0].gain = (float) (i % 3) * 0.5f;
            mix.strips[1].sendA = 0.5f;
            // The results of these publishes are ignored: a queue may be full when the audio
            // thread has not caught up, and the test is about the threads meeting, not about each
            // message arriving.
            engine.mixer().publishMix (mix);
            NativeSendSettings sends;
            sends.revision = revision;
            engine.mixer().publishSends (sends);
            // The look-ahead switches between 0 and 3, so the track's latency changes again and
            // again while it plays, along with the EQ gain.
            engine.mixer().setTrackChain (1, rack (revision, { eqDevice (5, (double) (i % 4)), compressorDevice (6, i % 2 * 3.0) }));
            NativeTransport::Command play;
            play.revision = revision;
            play.playing = i % 2 == 0;
            engine.transport().publish (play);
            (void) engine.mixer().recordingTimingWord();
            (void) engine.mixer().track (0).meter.read (1, 0, ~0ULL);
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        // Waits for at least one rendered block, so a round in which the device thread got no time
        // does not pass unseen.
        EXPECT_TRUE (until ([&] { return rendered.load() > before; })) << "the engine rendered";
        driver.stop();
        // Stop does not wait for a block in progress, so release may be refused until that block
        // has returned.
        ASSERT_TRUE (until ([&] { return driver.release(); }));
        // Release keeps the engine allocated, so its failure code can still be read.
        EXPECT_EQ (driver.owned->failure.load(), 0);
    }
    running = false;
    device.join();
}
} // namespace
