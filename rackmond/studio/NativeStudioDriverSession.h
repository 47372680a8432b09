#pragma once

#include "rackmond/studio/NativeStudioDriver.h"
#include "rackmond/studio/NativeStudioEngine.h"
#include "rackmond/studio/NativeTransport.h"

#include <atomic>
#include <cstdint>
#include <vector>

/** One configured engine allocation of the driver, made and freed on the message thread only. */
struct NativeStudioDriver::Session
{
    NativeStudioEngine engine;
    /** Rate and device run it was configured for. */
    double sampleRate = 0.0;
    uint64_t deviceGeneration = 0;
    /** The first NativeStudioFailure, as its code; 0 none. Set only from 0. */
    std::atomic<int32_t> failure { 0 };
    uint32_t laneCount = 0;
    std::vector<uint64_t> laneIds;
    /** Activated once; a used session can never be activated again. */
    bool used = false;
    /** The engine's applied transport revision after the last rendered chunk (take session). */
    std::atomic<uint64_t> appliedTransportRevision { 0 };

    /** Latches a failure code when none is set yet; true when this one was stored. */
    bool latchFailure (NativeStudioFailure code);
    /** Queues a transport command on the engine; false when the transport refuses it. */
    bool publishTransport (const NativeTransport::Command& command) { return engine.transport().publish (command); }

    // Audio thread only.
    uint64_t expectedDeviceFrame = 0;
    bool firstCallbackDone = false;
};
