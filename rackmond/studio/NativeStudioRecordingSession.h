#pragma once

#include "rackmond/studio/NativeDeviceTiming.h"
#include "rackmond/studio/NativeStudioDriver.h"
#include "rackmond/studio/NativeStudioRecorder.h"
#include "rackmond/studio/NativeStudioTakeFiles.h"
#include "rackmond/studio/NativeStudioTakeStorage.h"
#include "rackmond/studio/NativeTakeThread.h"
#include "rackmond/studio/NativeTransport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** A multi-lane Studio take from its "take_start" to the collection of every lane's outcome, and
    the record of the last take that status reports: idle → preparing (its files and writers made
    on a thread of its own) → idle (taken back by the take start) → recording (begin) → stopping
    (a transport with recording off) → finalizing (the stop applied, or the engine failed or was
    detached) → idle (poll collected every lane); begin goes straight to finalizing when its
    recording command could not be published. Message thread only, but for the preparing thread
    (started by the first take start, it waits for the next one and ends with the session);
    the device thread reaches the lanes through the recorder's hook alone. */
class NativeStudioRecordingSession
{
public:
    enum State : uint32_t { idle = 0, recording = 1, stopping = 2, finalizing = 3, preparing = 4 };

    /** What the device callback tells a take start of the device, read when it is asked. */
    struct Device
    {
        /** Why no take may start now (no healthy engine owns the output, or no input lease);
            empty when one may. */
        std::string refusal;
        NativeDeviceTiming::Snapshot timing;
        uint64_t generation = 0;
        int32_t rate = 0;
    };

    /** The last take: message thread only. */
    struct Take
    {
        /** Set once the take has really started; a take_start with it again starts nothing. */
        std::string id;
        /** Where each of its lanes is written. */
        std::vector<NativeStudioTakeFiles::Path> paths;
        /** One record per lane once the take has ended (or failed to start). */
        std::vector<NativeStudioRecorder::Completed> completed;
    };

    NativeStudioRecordingSession() = default;
    /** Ends a preparation at its next file (what it made is removed), then the take's lanes. */
    ~NativeStudioRecordingSession();
    NativeStudioRecordingSession (const NativeStudioRecordingSession&) = delete;
    NativeStudioRecordingSession& operator= (const NativeStudioRecordingSession&) = delete;

    // ---- Message thread: the take_start word and the take record --------------------------------
    /** Checks a take from the text after "take_start" (id, lane count, lanes, recording
        transport) against the engine and the device and has its lane files and writers made on
        the preparing thread (`prepared` is called there once they are); an error text, empty
        when the take is preparing (or, for its own id again, has started already). Once
        prepared, finishTakeStart starts it. */
    std::string startTake (std::istream& in, NativeStudioDriver& driver, const Device& device,
                           std::function<void()> prepared = {});
    /** Blocks until a preparation has ended. */
    void waitPrepared();
    /** After the preparation has ended: checks again what may have changed meanwhile and starts
        recording; the take start's error text, empty on success. A start that fails leaves one
        failed record per lane in `take`. */
    std::string finishTakeStart (NativeStudioDriver& driver, const Device& device);
    /** While a take is pending, polls into `take`; once a rejected start's lanes are collected,
        removes their files. */
    void pollTake (NativeStudioDriver& driver);

    /** Hands the prepared lanes to the recorder (moved out only when it takes them) and publishes
        the recording transport. False when refused (still idle: not idle before, no selected,
        attached, healthy engine, a command without playing and recording, a lane the engine was
        not configured with, or the recorder refused) or when the command could not be published
        (then every lane has failed with code 3 and the take waits in finalizing for poll). */
    bool begin (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Lane>&& lanes,
                const NativeTransport::Command& command);
    /** Starts the threads of the take's writers not started yet; after begin, once the take
        start is answered (the lanes queue what comes meanwhile). A thread that cannot start fails
        its lane for storage, as status then shows. */
    void startWriters();
    /** A transport command while recording; one with recording off starts the stop. False when
        not recording or the engine refuses it. */
    bool transport (NativeStudioDriver& driver, const NativeTransport::Command& command);
    /** Once the take has ended, replaces `completed` by one record per lane and returns true (the
        session is then idle); false while idle, while recording on an attached engine, while the
        stop has not reached the audio thread, or while the hook is still inside (a later call
        finishes). A failed or detached engine fails every lane with code 3; a stop fails the
        lanes the engine lost. */
    bool poll (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Completed>& completed);

    /** Read by any thread; written on the message thread. */
    std::atomic<uint32_t> state { idle };
    Take take;
    /** The lane queues every take's writers use; before the recorder, which must go first. */
    NativeStudioTakeStorage storage;
    /** Its hook goes to the driver on every device block. */
    NativeStudioRecorder recorder;

private:
    /** What a take start keeps while its files are made. */
    struct Start
    {
        std::string takeId;
        NativeTransport::Command command;
        uint32_t sampleRate = 0;
        uint64_t deviceGeneration = 0;
    };

    /** idle → preparing: the files' `prepareWithoutThreads` (files, headers, writers with queues
        from `storage`) runs on the preparing thread, so that nothing the take start does holds the
        message thread; `prepared` is called on that thread once it has ended, whether or not it
        succeeded. False, leaving everything as it was, when not idle or the thread cannot start. */
    bool prepare (std::unique_ptr<NativeStudioTakeFiles> files, Start start, std::function<void()> prepared);
    /** Once the preparation has ended: preparing → idle, handing back its files (prepared or
        not) and its start; null while still preparing or when none was started. */
    std::unique_ptr<NativeStudioTakeFiles> takePrepared (Start& start);
    /** Replaces the take's completed records with one failed record per lane. */
    void failTakeLanes (NativeStudioLaneQueue::Failure code, const Device& device);
    void failLostLanes (const NativeStudioDriver::Session& engine);

    uint64_t stopRevision = 0;
    /** The files of a start that handed its lanes over but could not record: they hold nothing
        and are removed once pollTake has collected the lanes. */
    std::unique_ptr<NativeStudioTakeFiles> rejectedFiles;

    /** The preparing thread's loop: runs each preparation handed to it until the session ends. */
    void runPreparations();

    // The preparation: its files and start belong to its thread until `prepareEnded` is set.
    std::unique_ptr<NativeStudioTakeFiles> preparingFiles;
    Start preparingStart;
    std::atomic<bool> prepareEnded { false };
    std::atomic<bool> abandonPreparation { false };
    // The hand-over to the preparing thread, under `preparationLock`: the next preparation, whether
    // one is handed over or running (until its `prepared` has returned), and the session's end.
    std::mutex preparationLock;
    std::condition_variable preparationChanged;
    std::function<void()> nextPreparation;
    bool preparationBusy = false;
    bool preparerQuits = false;
    NativeTakeThread preparer;
};
