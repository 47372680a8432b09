#pragma once

// A session of calls that the EQ engine and its first form (FirstEqEngine.h, included before this
// under whatever namespace name the test gives it) both take: every state (steady, gliding,
// crossfading, soloed, bypassed, reset), odd block lengths, -0, huge and NaN input, runaway samples
// mid-block and long silences the filters decay in. The outputs, meters, fault counts and transition
// counters must match bit for bit after every block.

#include "rackmond/dsp/EqEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

// Internal to each test file: the unfused test builds these with other floating-point options.
namespace eq_session
{
namespace
{
// One step of a session: what changes before the block, then the block's length.
struct Step
{
    enum What
    {
        nothing,
        moveBands,    // same topology: a glide
        changeTypes,  // a crossfade
        switchBand,   // a band off or on: a crossfade
        solo,
        unsolo,
        bypass,
        reset,
        hugeInput,
        nanInput,
        sparse, // some bands only: from 1 to 32 sections; two in a row glide, else a crossfade
        spike,   // a runaway sample in the middle of the block, on each channel
        silence, // both channels silent (the right -0): the filters decay through 1e-30 to rest
    } what;
    int frames;
};

// Both engines take the same calls through this.
template <typename Engine>
void apply (Engine& eq, const Step& step, int index)
{
    const double shift = 1.0 + 0.07 * (index % 5);
    switch (step.what)
    {
        case Step::moveBands:
            for (unsigned b = 0; b < 8; ++b)
                eq.setBand (b, b == 0 ? 3 : (b == 7 ? 4 : b % 3), 48, b != 4, (60.0 + 900.0 * b) * shift, b % 2 ? 5.5 : -7.25, 0.4 + 0.3 * b);
            eq.setOutputGainDb (-1.5 * (index % 3));
            eq.commit (false);
            break;
        case Step::changeTypes:
            for (unsigned b = 0; b < 8; ++b)
                eq.setBand (b, (b + (unsigned) index) % 6, 12 * (1 + (b % 4)), true, 80.0 + 1700.0 * b, 3.0 - b, 1.0 + 0.5 * b);
            eq.commit (false);
            break;
        case Step::switchBand:
            eq.setBand ((unsigned) index % 8, 0, 12, index % 2 == 0, 1200, 9, 2);
            eq.commit (false);
            break;
        case Step::solo:
            eq.setSoloBand (index % 8);
            eq.commit (false);
            break;
        case Step::unsolo:
            eq.setSoloBand (-1);
            eq.commit (false);
            break;
        case Step::bypass:
            eq.setBypass (index % 2 == 0);
            eq.commit (false);
            break;
        case Step::reset: eq.commit (true); break;
        case Step::sparse:
        {
            const unsigned set = (unsigned) index / 2, passes = set % 9, peaks = std::min (set % 4, 8 - passes);
            for (unsigned b = 0; b < 8; ++b)
                eq.setBand (b, b < passes ? 3 + b % 2 : 0, 48, b < passes + peaks, (90.0 + 650.0 * b) * (index % 2 ? 1.05 : 1.0),
                            b % 2 ? 4.0 : -2.5, 0.8 + 0.1 * b);
            eq.commit (false);
            break;
        }
        default: break;
    }
}

void fill (float* left, float* right, int frames, int index, Step::What what)
{
    std::uint32_t seed = 77u + (std::uint32_t) index;
    for (int i = 0; i < frames; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        const float noise = (float) (seed >> 8) / 16777216.0f - 0.5f;
        left[i] = 0.4f * (float) std::sin (0.031 * (index * 64 + i)) + 0.1f * noise;
        right[i] = index % 7 == 3 ? 0.0f : (index % 7 == 5 ? -0.0f : 0.6f * noise);
    }
    if (what == Step::hugeInput && frames > 3)
        left[2] = right[3] = 1.0e30f;
    if (what == Step::nanInput && frames > 1)
        right[1] = std::numeric_limits<float>::quiet_NaN();
    if (what == Step::spike && frames > 80)
    {
        left[frames / 2] = 3.0e25f;
        right[frames / 2 + 37] = -2.0e20f;
    }
    if (what == Step::silence)
        for (int i = 0; i < frames; ++i)
            left[i] = 0.0f, right[i] = -0.0f;
}

// Runs the session at three rates on the engine and on First, a first engine.
template <typename First>
void expectTheFirstEnginesOutput()
{
    const std::vector<Step> session {
        { Step::nothing, 256 },    { Step::nothing, 3 },      { Step::nothing, 64 },   { Step::nothing, 1 },
        { Step::nothing, 128 },    { Step::nothing, 256 },    { Step::moveBands, 256 },  { Step::nothing, 2048 }, { Step::moveBands, 97 },
        { Step::moveBands, 1 },    { Step::nothing, 512 },    { Step::changeTypes, 256 }, { Step::moveBands, 300 },
        { Step::nothing, 2048 },   { Step::switchBand, 64 },  { Step::switchBand, 2048 }, { Step::solo, 700 },
        { Step::nothing, 2048 },   { Step::unsolo, 33 },      { Step::nothing, 2048 },   { Step::hugeInput, 256 },
        { Step::nanInput, 256 },   { Step::bypass, 1500 },    { Step::bypass, 2048 },   { Step::reset, 0 },
        { Step::changeTypes, 5 },  { Step::nothing, 2048 },   { Step::moveBands, 2048 },
        { Step::sparse, 300 },     { Step::sparse, 900 },     { Step::sparse, 64 },     { Step::nothing, 1024 },
        { Step::sparse, 2048 },    { Step::sparse, 128 },     { Step::sparse, 700 },    { Step::nothing, 333 },
        { Step::sparse, 1800 },    { Step::sparse, 1600 },    { Step::hugeInput, 256 }, { Step::sparse, 1500 },
        { Step::spike, 256 },      { Step::moveBands, 300 },  { Step::spike, 2048 },    { Step::changeTypes, 64 },
        { Step::spike, 700 },      { Step::silence, 2048 },   { Step::silence, 2048 },  { Step::silence, 2048 },
        { Step::nothing, 300 },    { Step::changeTypes, 128 }, { Step::silence, 2048 }, { Step::silence, 1024 },
        { Step::hugeInput, 5 },    { Step::nothing, 7 },      { Step::moveBands, 9 },   { Step::hugeInput, 6 },
        { Step::nothing, 256 },
    };
    for (const double rate : { 48000.0, 44100.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        auto eq = std::make_unique<tovel::EqEngine>();
        auto first = std::make_unique<First>();
        ASSERT_EQ (eq->tovel_eq_prepare (rate), 1);
        ASSERT_EQ (first->tovel_eq_prepare (rate), 1);
        int differing = 0, firstDiffering = -1;
        for (int round = 0; round < 3; ++round)
            for (std::size_t s = 0; s < session.size(); ++s)
            {
                const int index = round * (int) session.size() + (int) s;
                apply (*eq, session[s], index);
                apply (*first, session[s], index);
                const int frames = session[s].frames;
                fill (eq->input (0), eq->input (1), frames, index, session[s].what);
                fill (first->input (0), first->input (1), frames, index, session[s].what);
                ASSERT_EQ (eq->tovel_eq_process (frames), first->tovel_eq_process (frames));
                for (unsigned ch = 0; ch < 2; ++ch)
                    differing += std::memcmp (eq->output (ch), first->output (ch), (std::size_t) frames * sizeof (float)) != 0;
                differing += std::memcmp (eq->meters(), first->meters(), 4 * sizeof (float)) != 0;
                if (differing > 0 && firstDiffering < 0)
                    firstDiffering = index;
                EXPECT_EQ (eq->faults(), first->faults()) << "step " << index;
                EXPECT_EQ (eq->crossfadeFramesLeft(), first->crossfadeFramesLeft()) << "step " << index;
                EXPECT_EQ (eq->glideFramesLeft(), first->glideFramesLeft()) << "step " << index;
            }
        EXPECT_EQ (differing, 0) << "from step " << firstDiffering;
        EXPECT_GT (eq->faults(), 0u) << "the huge and NaN inputs were faults";
    }
}

// Makes the engines run one build of the frame loop while it lives, the widest again after.
struct UsingFrameLoop
{
    explicit UsingFrameLoop (tovel::EqEngine::FrameLoop loop) { tovel::EqEngine::useFrameLoop (loop); }
    ~UsingFrameLoop() { tovel::EqEngine::useFrameLoop (tovel::EqEngine::widestFrameLoop()); }
};
} // namespace
} // namespace eq_session
