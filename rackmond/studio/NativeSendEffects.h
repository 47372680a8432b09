#pragma once

#include "rackmond/studio/NativeSendSettings.h"

#include <cstdint>
#include <memory>

/** The fixed effects of the two send buses, fully wet: bus 0 (send A) a stereo reverb, any other
    bus (send B) a stereo feedback delay. The engine host chooses the implementation by the factory
    it passes into configure; the mixer makes one object per engine at its prepare. */
class NativeSendEffects
{
public:
    virtual ~NativeSendEffects() = default;

    // ---- Message thread (the mixer's prepare) ---------------------------------------------------
    /** Allocates everything the effects need; false, changing nothing, for a rate that is not
        finite within 8,000..192,000. */
    virtual bool prepare (double sampleRate) = 0;

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Takes the newest settings (at most once per chunk). */
    virtual void update (const NativeSendSettings& settings) = 0;
    /** Processes one bus in place. */
    virtual void process (uint32_t bus, float* left, float* right, uint32_t frames) = 0;
};

/** The send effects the engine host hands to every configure: `NativeSendProcessors`, unprepared. */
std::unique_ptr<NativeSendEffects> createNativeSendProcessors();
