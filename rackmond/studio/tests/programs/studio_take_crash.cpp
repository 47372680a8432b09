// Records a Studio take of <lanes> lanes into <folder> through the recorder hook, one 256-frame
// block per lane every millisecond, as the engine hands them over; prints "recording" once 100
// blocks went out and goes on until it is killed (or ends after 60 s with exit code 1).

#include "rackmond/studio/NativeStudioRecorder.h"
#include "rackmond/studio/NativeStudioTakeFiles.h"
#include "test_support/TakeTestSupport.h"

#include <cstdio>
#include <cstdlib>

int main (int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::filesystem::path folder = argv[1];
    const int lanes = std::atoi (argv[2]);
    std::vector<NativeStudioTakeFiles::Path> paths;
    for (int lane = 1; lane <= lanes; ++lane)
        paths.push_back ({ (uint64_t) lane, folder / ("lane" + std::to_string (lane) + ".wav"),
                           folder / ("lane" + std::to_string (lane) + ".tvq") });
    NativeStudioTakeFiles files (std::move (paths));
    NativeStudioRecorder recorder;
    if (lanes < 1 || ! files.prepare (48000, 1, 512, (1ULL << 63) | 512) || ! recorder.start (std::move (files.lanes)))
        return 2;
    files.markHandedOver();
    const auto hook = recorder.endpoint();
    for (uint64_t block = 0; block < 60000; ++block)
    {
        for (int lane = 1; lane <= lanes; ++lane)
        {
            const uint64_t frame = block * 256;
            take_test::Block b ((uint64_t) lane, 1, 1, 1000 + frame, (int64_t) frame, 256, frame);
            if (! hook.callback (hook.context, b.raw))
                return 3;
        }
        if (block == 100)
        {
            std::puts ("recording");
            std::fflush (stdout);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return 1;
}
