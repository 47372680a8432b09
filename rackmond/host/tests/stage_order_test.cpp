/*
 * Checks that one packed number decides which effect stages run on a buffer, and in what order.
 * The first test pins the packing arithmetic and reads single positions back with stageAt. The
 * second sends the same noise through runStageOrder and through hand-listed calls on another,
 * equally configured set of stages, and the two results must be identical.
 */
#include "rackmond/host/stages/HostComp.h"
#include "rackmond/host/stages/HostEq.h"
#include "rackmond/host/stages/HostVerb.h"
#include "rackmond/host/stages/StageOrder.h"
#include "rackmond/host/tests/StageSignals.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace stage_signals;

TEST (StageOrder, NfxOrderCodes)
{
    struct Case
    {
        const char* name;
        int first, second, third;
        uint32_t code;
    };
    // Each value takes two bits, the first one lowest: 1 2 0 gives 1 + 2 * 4 + 0 * 16 = 9. A 5
    // keeps only its low bits 01, so 5 5 5 gives 1 + 4 + 16 = 21.
    const std::vector<Case> cases {
        { "the defaults give EQ, compressor, reverb", 0, 1, 2, defaultStageOrder },
        { "1 2 0", 1, 2, 0, 9 },
        { "out-of-range values keep their low bits", 5, 5, 5, 21 },
        { "nothing at all", 3, 3, 3, 63 },
        { "a negative value is all ones in its field", -1, 3, 3, 63 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (nfxOrderCode (c.first, c.second, c.third), c.code) << c.name;
    EXPECT_EQ (defaultStageOrder, 36u);
    EXPECT_EQ (stageAt (nfxOrderCode (2, 0, 1), 0), HostStage::verb);
    EXPECT_EQ (stageAt (nfxOrderCode (2, 0, 1), 1), HostStage::eq);
    EXPECT_EQ (stageAt (nfxOrderCode (2, 0, 1), 2), HostStage::comp);
}

namespace
{
// Three enabled stages whose order changes the result.
struct Stages
{
    HostEq eq;
    HostComp comp;
    HostVerb verb;

    Stages()
    {
        eq.prepare (48000);
        eq.setEnabled (true);
        eq.setBand (0, 2000, 12);
        comp.prepare (48000);
        comp.setEnabled (true);
        comp.setParameters (-30, 8, 1, 50, 0);
        verb.setEnabled (true);
        verb.setParameters (0.5, 0.5, 0.4, 2, 0.3, 1);
        verb.prepare (48000);
    }
};
} // namespace

TEST (StageOrder, RunsTheStagesInTheCodedOrder)
{
    using Step = std::function<void (Stages&, juce::AudioBuffer<float>&)>;
    const Step eq = [] (Stages& s, juce::AudioBuffer<float>& b) { s.eq.process (b); };
    const Step comp = [] (Stages& s, juce::AudioBuffer<float>& b) { s.comp.process (b); };
    const Step verb = [] (Stages& s, juce::AudioBuffer<float>& b) { s.verb.process (b); };
    struct Case
    {
        const char* name;
        uint32_t code;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases {
        { "default: EQ, compressor, reverb", defaultStageOrder, { eq, comp, verb } },
        { "2 0 1: reverb, EQ, compressor", nfxOrderCode (2, 0, 1), { verb, eq, comp } },
        { "3 3 3 runs nothing", nfxOrderCode (3, 3, 3), {} },
        { "a stage named twice runs twice", nfxOrderCode (0, 0, 3), { eq, eq } },
    };
    for (const auto& c : cases)
    {
        // Every case gets a fresh pair, because a stage can carry state from one buffer to the
        // next and shared stages would let earlier cases change the result.
        Stages coded, byHand;
        juce::AudioBuffer<float> a (2, 2048);
        fillNoise (a, 12);
        juce::AudioBuffer<float> b (a), input (a);
        runStageOrder (c.code, coded.eq, coded.comp, coded.verb, a);
        for (const auto& step : c.steps)
            step (byHand, b);
        EXPECT_TRUE (identical (a, b)) << c.name;
        // Guards against a match that comes from nothing being processed: the buffer may equal its
        // input only where no step is listed.
        EXPECT_EQ (identical (a, input), c.steps.empty()) << c.name;
    }
}
