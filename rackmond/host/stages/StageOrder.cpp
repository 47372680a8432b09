/*
 * Packs three stage numbers into a code and runs the stages it names, one after another on the
 * same buffer.
 */
#include "rackmond/host/stages/StageOrder.h"

#include "rackmond/host/stages/HostComp.h"
#include "rackmond/host/stages/HostEq.h"
#include "rackmond/host/stages/HostVerb.h"

uint32_t nfxOrderCode (int first, int second, int third) noexcept
{
    // Higher bits are masked off, so 5 is stored as 1. (0, 1, 2) gives 0 + 4 + 32 = 36.
    return ((uint32_t) first & 3u) | (((uint32_t) second << 2) & 12u) | (((uint32_t) third << 4) & 48u);
}

HostStage stageAt (uint32_t code, int position) noexcept
{
    // Code 36 at position 2: 36 >> 4 = 2, the reverb.
    return (HostStage) ((code >> (2 * position)) & 3u);
}

void runStageOrder (uint32_t code, HostEq& eq, HostComp& comp, HostVerb& verb, juce::AudioBuffer<float>& buffer) noexcept
{
    for (int position = 0; position < 3; ++position)
    {
        switch (stageAt (code, position))
        {
            case HostStage::eq: eq.process (buffer); break;
            case HostStage::comp: comp.process (buffer); break;
            case HostStage::verb: verb.process (buffer); break;
            case HostStage::none: break;
        }
    }
}
