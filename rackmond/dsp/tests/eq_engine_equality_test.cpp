// The EQ engine against its first form, kept in FirstEqEngine.h: the same calls must give the
// same output samples, meters and fault counts bit for bit, steady, gliding and crossfading, with
// every build of the frame loop that runs here and uses fused multiply-add where the first engine
// does (the plain build is held to an unfused first engine in eq_engine_unfused_equality_test).
#include "rackmond/dsp/tests/FirstEqEngine.h"
#include "rackmond/dsp/tests/EqIdentitySession.h"

#include <gtest/gtest.h>

#include <vector>

TEST (EqEngine, GivesTheFirstEnginesOutputBitForBit)
{
    using Loop = tovel::EqEngine::FrameLoop;
    const Loop widest = tovel::EqEngine::widestFrameLoop();
    std::vector<Loop> loops { Loop::plain };
    if (widest != Loop::plain)
    {
        loops = { Loop::fused4 };
        if (widest == Loop::fused8)
            loops.push_back (Loop::fused8);
    }
    for (const Loop loop : loops)
    {
        SCOPED_TRACE (testing::Message() << "frame loop " << static_cast<int> (loop));
        eq_session::UsingFrameLoop using_ (loop);
        eq_session::expectTheFirstEnginesOutput<first_eq::EqEngine>();
    }
}
