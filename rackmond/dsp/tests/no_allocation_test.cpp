// The audio-thread calls of the rack's devices never reach the heap: the allocation functions are
// replaced in this test program and count the calls made while a scope is armed on this thread.
#include "rackmond/dsp/NativeCompressor.h"
#include "rackmond/dsp/NativeDeviceChain.h"
#include "rackmond/dsp/EqEngine.h"
#include "rackmond/dsp/NativePitchShifter.h"
#include "rackmond/dsp/NativeTune.h"
#include "rackmond/dsp/NativeTuneMeterTap.h"
#include "rackmond/dsp/NativeTunePool.h"
#include "rackmond/dsp/NativeTunePoolEntry.h"
#include "test_support/AllocationCounter.h"

#include <cmath>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

TEST (NoAllocation, CounterSeesAnAllocation)
{
    CountAllocations counter;
    // The vector object and its four ints are two allocations, and the two frees do not add to the
    // count. Without this check a counter that never counted would let the zero checks below pass.
    auto* p = new std::vector<int> (4);
    delete p;
    EXPECT_EQ (counter.count(), 2);
}

TEST (NoAllocation, CompressorProcessAndSetters)
{
    auto comp = std::make_unique<NativeCompressor>();
    ASSERT_TRUE (comp->prepare (48000, {}, true));
    std::vector<float> in (2048, 0.3f);
    NativeCompressorSettings changed;
    changed.lookaheadMs = 4;
    changed.sidechainListen = true;
    // The counter starts only after prepare and the buffers, which are free to allocate. From here
    // on the passing assertions are counted as well, so they too must stay off the heap.
    CountAllocations counter;
    std::uint64_t clock = 0;
    for (int block = 0; block < 50; ++block)
    {
        clock += 2048;
        ASSERT_TRUE (comp->process (in.data(), in.data(), 2048, in.data(), nullptr, true, 3, 1, clock));
        // The settings change and the restart fall between blocks of a running stream, so the
        // blocks after them also show whether the change makes process allocate later.
        if (block == 10)
            comp->update (changed);
        if (block == 20)
            comp->restart ({});
    }
    NativeCompressorMeterFrame frame;
    // Emptying the ring happens while the counter is still armed, so reading frames is held to the
    // same rule.
    while (comp->popMeterFrame (frame)) {}
    EXPECT_EQ (counter.count(), 0);
}

TEST (NoAllocation, PitchShifterProcessAndSetters)
{
    NativePitchShifter shifter;
    ASSERT_TRUE (shifter.configure (2, 3072, 384, true));
    std::vector<float> in (2048), left (2048), right (2048);
    // The multiplication scatters the values over 200 steps from -0.5 to 0.495, giving a
    // noise-like input that is the same on each run.
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float> ((i * 7919) % 200) / 200.0f - 0.5f;
    const float* inputs[2] = { in.data(), in.data() };
    float* outputs[2] = { left.data(), right.data() };
    CountAllocations counter;
    for (int call = 0; call < 60; ++call)
    {
        // The sizes run from 0 upwards in uneven steps: call 0 has no frames, call 55 has 2035,
        // and call 56 wraps round to 23.
        const int frames = (call * 37) % 2049;
        shifter.setTransposeFactor (1.0 + 0.01 * (call % 13));
        // The two conditions repeat every 3 and every 2 calls, so six calls in a row cover both
        // formant factors with compensation on and off.
        shifter.setFormantFactor (call % 3 == 0 ? 1.0 : 1.2, call % 2 == 0);
        shifter.setFormantBase (0.004 + 0.001 * (call % 5));
        ASSERT_TRUE (shifter.process (inputs, frames, outputs, frames));
    }
    shifter.reset();
    EXPECT_EQ (counter.count(), 0);
}

TEST (NoAllocation, TuneProcessUpdateAndCapture)
{
    NativeTunePool pool;
    // Acquiring may create the entry, so it has to be done before the counter is armed.
    auto* entry = pool.acquire (4, 48000, {});
    ASSERT_NE (entry, nullptr);
    auto tap = std::make_unique<NativeTuneMeterTap>();
    std::vector<float> left (2048), right (2048);
    NativeTuneSettings changed;
    changed.scale = 2;
    changed.formantShiftSemitones = 3;
    changed.pitchOffsetSemitones = -2;
    CountAllocations counter;
    std::uint64_t clock = 0;
    std::size_t phase = 0;
    for (int block = 0; block < 80; ++block)
    {
        // Adding 1 keeps the size between 1 and 2048: block 0 has 1 frame, block 21 has 2038 and
        // block 22 has 87.
        const int frames = 1 + (block * 97) % 2048;
        for (int i = 0; i < frames; ++i, ++phase)
        {
            // The phase runs on across blocks of unequal size, so the tuner hears one steady sine
            // and not a click at each block edge.
            left[static_cast<std::size_t> (i)] = static_cast<float> (0.4 * std::sin (0.06 * static_cast<double> (phase)));
            right[static_cast<std::size_t> (i)] = left[static_cast<std::size_t> (i)] * 0.5f;
        }
        if (block == 30)
            entry->tune.update (changed);
        clock += static_cast<std::uint64_t> (frames);
        ASSERT_TRUE (entry->tune.process (left.data(), right.data(), frames, block % 7 == 0));
        // The capture comes after process because it takes the processed buffers and the tune's
        // state for the same frames, with the clock already moved to the end of the block.
        tap->capture (left.data(), right.data(), entry->tune, frames, 48000, 4, 1, clock, true);
    }
    NativeTuneMeterFrame frame;
    while (tap->popMeterFrame (frame)) {}
    EXPECT_EQ (counter.count(), 0);
}

TEST (NoAllocation, EqEngineProcessAndCommits)
{
    auto eq = std::make_unique<tovel::EqEngine>();
    ASSERT_EQ (eq->tovel_eq_prepare (48000), 1);
    CountAllocations counter;
    for (int block = 0; block < 40; ++block)
    {
        // Bands and types step together with periods 8 and 6, so 40 blocks go through all 24
        // pairings this can give. The frequency climbs from 200 to 8000 Hz.
        eq->setBand (static_cast<std::uint32_t> (block % 8), static_cast<std::uint32_t> (block % 6), 24, block % 3 != 0,
                     200.0 * (1 + block), 3, 1);
        // Block 20 is the only one with a solo, and it is also one of the blocks that commit with
        // true (0, 10, 20 and 30).
        eq->setSoloBand (block == 20 ? 2 : -1);
        eq->commit (block % 10 == 0);
        for (int i = 0; i < 1024; ++i)
            eq->input (0)[i] = eq->input (1)[i] = static_cast<float> ((i % 50) / 50.0 - 0.5);
        ASSERT_EQ (eq->tovel_eq_process (1024), 1);
    }
    EXPECT_EQ (counter.count(), 0);
}

TEST (NoAllocation, DeviceChainProcessInstallsAndTelemetryCapture)
{
    auto chain = std::make_unique<NativeDeviceChain>();
    chain->prepare (48000);
    // Analysis is switched on so that the telemetry capture runs inside the counted blocks too.
    chain->setAnalysisEnabled (true);
    std::vector<float> in (2048);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float> (0.3 * std::sin (0.02 * static_cast<double> (i)));
    std::uint64_t revision = 1;
    for (int round = 0; round < 12; ++round)
    {
        NativeChainSettings s;
        s.revision = revision++;
        s.count = 3;
        for (std::uint32_t d = 0; d < 3; ++d)
        {
            // The order turns by one place every three rounds: 1, 2, 3, then 2, 3, 1, then 3, 1,
            // 2. The kind is taken from the id, so a device keeps its kind while it moves.
            s.devices[d].id = 1 + (d + static_cast<std::uint32_t> (round / 3)) % 3;
            s.devices[d].kind = static_cast<std::uint32_t> (s.devices[d].id - 1);
            s.devices[d].eq.bypass = false;
            s.devices[d].eq.bands[1] = { 0, 800, static_cast<double> (round), 1, 12, true };
            s.devices[d].compressor.lookaheadMs = round % 4;
        }
        ASSERT_TRUE (chain->publish (s)); // control thread: may allocate tune instances
        // A new counter in each round, made after publish, leaves the control thread's allocations
        // out but covers the blocks in which the audio side takes up the new revision.
        CountAllocations counter;
        for (int block = 0; block < 3; ++block)
            ASSERT_TRUE (chain->process (in.data(), in.data(), 512, 1, 0, nullptr));
        EXPECT_EQ (counter.count(), 0) << "round " << round;
    }
    // If no revision were ever installed, the zero counts above would prove nothing about
    // installing.
    EXPECT_GE (chain->installs(), 4u);
}
