#pragma once

#include "rackmond/studio/NativeStudioDriver.h"
#include "rackmond/studio/NativeStudioRecorder.h"
#include "rackmond/studio/NativeTransport.h"

#include <atomic>
#include <cstdint>
#include <vector>

/** A multi-lane Studio take from its start to the collection of every lane's outcome:
    idle → recording (begin) → stopping (a transport with recording off) → finalizing (the stop
    applied, or the engine failed or was detached) → idle (poll collected every lane). Message
    thread only; the device thread reaches the lanes through the recorder hook alone. */
class NativeStudioRecordingSession
{
public:
    enum State : uint32_t { idle = 0, recording = 1, stopping = 2, finalizing = 3 };

    ~NativeStudioRecordingSession();

    // ---- Message thread -------------------------------------------------------------------------
    /** Takes the prepared lanes (moved out only when accepted) and publishes the recording
        transport; false when refused: not idle, no selected, attached, healthy engine, a command
        without playing and recording, or a lane the engine was not configured with. */
    bool begin (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Lane>&& lanes,
                const NativeTransport::Command& command);
    /** A transport command while recording; one with recording off starts the stop. False when
        not recording or the engine refuses it. */
    bool transport (NativeStudioDriver& driver, const NativeTransport::Command& command);
    /** Appends one record per lane once the take has ended and returns true (the session is then
        idle); false while idle or while the take still runs. A failed or detached engine fails
        every lane with code 3. */
    bool poll (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Completed>& completed);

    /** Read by any thread; written on the message thread. */
    std::atomic<uint32_t> state { idle };

private:
    void failLanes (uint64_t laneMask, const NativeStudioDriver::Session* engine);
    void collect (std::vector<NativeStudioRecorder::Completed>& completed);

    std::vector<NativeStudioRecorder::Lane> lanes;
    uint64_t stopRevision = 0;
};
