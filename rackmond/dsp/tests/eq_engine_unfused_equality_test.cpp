// The plain build of the EQ engine's frame loop, the one a processor without fused multiply-add
// runs, against the first engine as such a processor runs it. This file is compiled with
// -ffp-contract=off, so the first engine's frame loop rounds every product and sum on its own here
// whatever this processor has; it gets a namespace of its own beside the fused one of
// eq_engine_equality_test.
#define first_eq unfused_first_eq
#include "rackmond/dsp/tests/FirstEqEngine.h"
#undef first_eq
#include "rackmond/dsp/tests/EqIdentitySession.h"

#include <gtest/gtest.h>

TEST (EqEngine, PlainFrameLoopGivesTheUnfusedFirstEnginesOutputBitForBit)
{
    eq_session::UsingFrameLoop plain (tovel::EqEngine::FrameLoop::plain);
    eq_session::expectTheFirstEnginesOutput<unfused_first_eq::EqEngine>();
}
