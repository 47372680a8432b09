#include "rackmond/studio/NativeStudioTakeFiles.h"

#include <system_error>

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
    if (prepareCalled)
        return false;
    prepareCalled = true;
    for (size_t i = 0; i < paths.size(); ++i)
    {
        auto audio = open (paths[i].audio);
        if (audio == nullptr)
            return false;
        created[i].audio = true;
        auto journal = open (paths[i].journal);
        if (journal == nullptr)
            return false;
        created[i].journal = true;
        auto writer = NativeStudioTakeWriter::create (std::move (audio), std::move (journal), sampleRate,
                                                      paths[i].laneId, deviceGeneration, recordingDelayFrames,
                                                      recordingTimingKey);
        if (writer == nullptr)
            return false;
        lanes.push_back ({ paths[i].laneId, std::move (writer) });
    }
    // Then the writers' threads bring their rings' pages in side by side; the take begins once
    // the part the audio thread writes first is in everywhere.
    for (const auto& lane : lanes)
        lane.writer->requestReady();
    for (const auto& lane : lanes)
        lane.writer->waitUntilReady();
    prepared = true;
    return true;
}

bool NativeStudioTakeFiles::rollback()
{
    if (handedOver)
        return true;
    while (! lanes.empty())
        lanes.pop_back();
    bool clean = true;
    const auto removeIf = [&clean] (bool& flag, const std::filesystem::path& path) {
        if (! flag)
            return;
        std::error_code error;
        std::filesystem::remove (path, error);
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
