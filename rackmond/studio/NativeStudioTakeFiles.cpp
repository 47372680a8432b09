/*
 * Makes the two files and the writer of each lane in path order, noting each file in `created` as
 * soon as its open succeeds. `rollback` works from those notes, so a file whose open was refused,
 * such as one that already existed, is left alone. Both `prepare` overloads go through
 * prepareWithoutThreads and start threads only once every lane has its writer. A failed step just
 * returns false; cleaning up is left to `rollback` or the destructor.
 */
#include "rackmond/studio/NativeStudioTakeFiles.h"

#include <system_error>

// `paths` is declared before `created`, so it is already filled when its size is read here.
NativeStudioTakeFiles::NativeStudioTakeFiles (std::vector<Path> lanePaths)
    : paths (std::move (lanePaths)), created (paths.size())
{
    lanes.reserve (paths.size());
}

NativeStudioTakeFiles::~NativeStudioTakeFiles()
{
    rollback();
}

bool NativeStudioTakeFiles::prepare (uint32_t sampleRate, uint64_t deviceGeneration, int32_t recordingDelayFrames,
                                     uint64_t recordingTimingKey)
{
    return prepare ([] (const std::filesystem::path& p) { return NativeTakeFile::create (p); }, sampleRate,
                    deviceGeneration, recordingDelayFrames, recordingTimingKey);
}

bool NativeStudioTakeFiles::prepare (const Opener& open, uint32_t sampleRate, uint64_t deviceGeneration,
                                     int32_t recordingDelayFrames, uint64_t recordingTimingKey)
{
    if (! prepareWithoutThreads (open, sampleRate, deviceGeneration, recordingDelayFrames, recordingTimingKey))
        return false;
    for (const auto& lane : lanes)
    {
        lane.writer->requestReady();
        if (! lane.writer->startThread())
        {
            // Undoes what prepareWithoutThreads set. Earlier lanes' threads may be running; they
            // end when `rollback` deletes their writers.
            prepared = false;
            return false;
        }
    }
    return true;
}

bool NativeStudioTakeFiles::prepareWithoutThreads (const Opener& open, uint32_t sampleRate, uint64_t deviceGeneration,
                                                   int32_t recordingDelayFrames, uint64_t recordingTimingKey,
                                                   NativeStudioTakeStorage* storage)
{
    if (prepareCalled)
        return false;
    prepareCalled = true;
    for (size_t i = 0; i < paths.size(); ++i)
    {
        auto audio = open (paths[i].audio);
        if (audio == nullptr)
            return false;
        // Noted before the journal is tried: if lane 1's journal fails, lane 0's two files and
        // lane 1's audio are removed, three in all.
        created[i].audio = true;
        auto journal = open (paths[i].journal);
        if (journal == nullptr)
            return false;
        created[i].journal = true;
        auto writer = NativeStudioTakeWriter::make (std::move (audio), std::move (journal), sampleRate,
                                                    paths[i].laneId, deviceGeneration, recordingDelayFrames,
                                                    recordingTimingKey, storage);
        if (writer == nullptr)
            return false;
        // Here rather than on 64 threads at once: no thread to wait for, and no thread starts to
        // make before the take can begin. Kept buffers have theirs in: the process keeps them.
        if (! writer->buffersKept())
            writer->bringInFirstPages();
        lanes.push_back ({ paths[i].laneId, std::move (writer) });
    }
    prepared = true;
    return true;
}

bool NativeStudioTakeFiles::rollback()
{
    if (handedOver)
        return true;
    // Writers go before files: deleting one joins its thread and closes both sinks, so nothing
    // still writes to a file being removed.
    while (! lanes.empty())
        lanes.pop_back();
    bool clean = true;
    const auto removeIf = [&clean] (bool& flag, const std::filesystem::path& path) {
        if (! flag)
            return;
        std::error_code error;
        std::filesystem::remove (path, error);
        // A file that is already gone gives no error, so it counts as removed.
        if (error)
            clean = false;
        else
            flag = false;
    };
    for (size_t i = 0; i < paths.size(); ++i)
    {
        removeIf (created[i].audio, paths[i].audio);
        removeIf (created[i].journal, paths[i].journal);
    }
    return clean;
}
