#pragma once

#include "rackmond/studio/NativeStudioRecorder.h"
#include "rackmond/studio/NativeTakeFile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

/** The files of a starting multi-lane Studio take: an audio file and a journal per lane, created
    exclusively with a writer per lane, and removed again unless the recording session took them.
    One per take start, used by one thread at a time (the take's preparing thread, then the
    message thread). */
class NativeStudioTakeFiles
{
public:
    /** Where one lane's files go. */
    struct Path
    {
        uint64_t laneId = 0;
        std::filesystem::path audio;
        std::filesystem::path journal;
    };

    /** Opens a new file that must not exist yet; null on failure. */
    using Opener = std::function<std::unique_ptr<NativeTakeSink> (const std::filesystem::path&)>;

    explicit NativeStudioTakeFiles (std::vector<Path> lanePaths);
    /** Rolls back whatever was not handed over. */
    ~NativeStudioTakeFiles();
    NativeStudioTakeFiles (const NativeStudioTakeFiles&) = delete;
    NativeStudioTakeFiles& operator= (const NativeStudioTakeFiles&) = delete;

    /** Creates both files of every lane (never over an existing file) and its writer, brings in
        the pages of its rings the audio thread writes first and starts its thread; false on the
        first failure, leaving what was made for `rollback`. Only the first call (of this or
        prepareWithoutThreads) does anything. Any thread. */
    bool prepare (uint32_t sampleRate, uint64_t deviceGeneration, int32_t recordingDelayFrames,
                  uint64_t recordingTimingKey);
    /** As prepare, with the file opener given. */
    bool prepare (const Opener& open, uint32_t sampleRate, uint64_t deviceGeneration, int32_t recordingDelayFrames,
                  uint64_t recordingTimingKey);
    /** As prepare, without starting the writers' threads: whoever then owns the writers starts
        them (startThread), and a writer deleted without its thread finalizes its files as they
        are. With `storage`, the writers' buffers are lent by it. Any thread: the take start runs it
        on the take's own. */
    bool prepareWithoutThreads (const Opener& open, uint32_t sampleRate, uint64_t deviceGeneration,
                                int32_t recordingDelayFrames, uint64_t recordingTimingKey,
                                NativeStudioTakeStorage* storage = nullptr);
    /** Deletes the writers and removes the files this object created; true when nothing is left
        behind. A second call retries only the removals that failed. Nothing once handed over. */
    bool rollback();
    /** The recording session owns the lanes and their files from now on. */
    void markHandedOver() { handedOver = true; }
    /** Every lane's files and writer were made. */
    bool isPrepared() const { return prepared; }

    /** The writers `prepare` made, in path order; moved out into the recording session. */
    std::vector<NativeStudioRecorder::Lane> lanes;

private:
    struct Created
    {
        bool audio = false;
        bool journal = false;
    };

    std::vector<Path> paths;
    std::vector<Created> created;
    bool prepareCalled = false;
    bool prepared = false;
    bool handedOver = false;
};
