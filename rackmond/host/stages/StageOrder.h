#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

class HostEq;
class HostComp;
class HostVerb;

/** The order of a track's three built-in stages as one code: three 2-bit fields, bits 0-1 the
    first stage, 2-3 the second, 4-5 the third; 0 = EQ, 1 = compressor, 2 = reverb, 3 = nothing.
    A stage named twice runs twice on its one state. */
enum class HostStage : uint32_t
{
    eq = 0,
    comp = 1,
    verb = 2,
    none = 3
};

/** EQ, then compressor, then reverb. */
inline constexpr uint32_t defaultStageOrder = 36;

/** "nfx_order": (first & 3) | ((second << 2) & 12) | ((third << 4) & 48). */
uint32_t nfxOrderCode (int first, int second, int third) noexcept;

/** The stage at position 0..2 of a code. */
HostStage stageAt (uint32_t code, int position) noexcept;

/** Audio thread: runs the three positions of the code over the block, in place. */
void runStageOrder (uint32_t code, HostEq& eq, HostComp& comp, HostVerb& verb, juce::AudioBuffer<float>& buffer) noexcept;
