#pragma once

#include <cstdint>

/** One complete settings snapshot of the two send effects: send A's reverb and send B's delay. */
struct NativeSendSettings
{
    uint64_t revision = 0;
    /** When false the mixer skips both effects. */
    bool enabled = true;
    float reverbSize = 0.6f;
    float reverbDecay = 0.5f;
    float reverbDamping = 0.4f;
    float reverbWidth = 1.0f;
    /** Seconds, 0.05..1. */
    float delayTime = 0.28f;
    /** 0..0.85. */
    float delayFeedback = 0.35f;
    /** Cut-off of the low-pass in the delay loop, 500..12,000 Hz. */
    float delayTone = 4000.0f;
};
