#include "rackmond/studio/NativeStudioTakeWriter.h"

std::unique_ptr<NativeStudioTakeWriter> NativeStudioTakeWriter::create (std::unique_ptr<NativeTakeSink> audio,
                                                                        std::unique_ptr<NativeTakeSink> journal,
                                                                        uint32_t sampleRate, uint64_t laneId,
                                                                        uint64_t deviceGeneration,
                                                                        int32_t recordingDelayFrames,
                                                                        uint64_t recordingTimingKey)
{
    if (audio == nullptr || journal == nullptr)
        return nullptr;
    std::unique_ptr<NativeStudioTakeWriter> w (new NativeStudioTakeWriter());
    w->audioFile = std::move (audio);
    w->journalFile = std::move (journal);
    w->lane = laneId;
    w->rate = sampleRate;
    w->generation = deviceGeneration;
    w->delayFrames = recordingDelayFrames;
    w->timingKey = recordingTimingKey;
    return w;
}

NativeStudioTakeWriter::~NativeStudioTakeWriter()
{
    close();
}

void NativeStudioTakeWriter::fail (uint32_t code)
{
    uint32_t expected = 0;
    failureCode.compare_exchange_strong (expected, code);
}

bool NativeStudioTakeWriter::close()
{
    audioFile.reset();
    journalFile.reset();
    return failureCode.load() == 0;
}
