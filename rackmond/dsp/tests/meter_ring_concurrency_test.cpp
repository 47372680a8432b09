// The compressor's meter ring between the audio thread and a telemetry reader (run under
// ThreadSanitizer too): every frame read is whole, in order, and none is read twice.
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/dsp/NativeCompressor.h"
#include "rackmond/dsp/NativeTunePool.h"
#include "rackmond/dsp/NativeTunePoolEntry.h"
#include "rackmond/dsp/NativeTuneSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

TEST (MeterRingConcurrency, ReaderSeesWholeFramesInOrder)
{
    auto comp = std::make_unique<NativeCompressor>();
    ASSERT_TRUE (comp->prepare (8000, {}, true)); // 400-sample frames: many per block
    std::atomic<bool> done { false };
    std::vector<std::uint64_t> ends;
    std::thread reader ([&] {
        NativeCompressorMeterFrame frame;
        for (;;)
        {
            const bool finished = done.load (std::memory_order_acquire);
            if (comp->popMeterFrame (frame))
            {
                EXPECT_EQ (frame.frames, 400u);
                EXPECT_EQ (frame.deviceId, 5u);
                ends.push_back (frame.endFrame);
            }
            else if (finished)
            {
                break;
            }
        }
    });
    std::vector<float> in (2000, 0.1f);
    std::uint64_t clock = 0;
    for (int block = 0; block < 1500; ++block)
    {
        clock += 2000;
        comp->process (in.data(), nullptr, 2000, nullptr, nullptr, true, 5, 1, clock);
    }
    done.store (true, std::memory_order_release);
    reader.join();
    ASSERT_FALSE (ends.empty());
    for (std::size_t i = 0; i < ends.size(); ++i)
    {
        EXPECT_EQ (ends[i] % 400, 0u);
        if (i > 0)
        {
            ASSERT_GT (ends[i], ends[i - 1]);
        }
    }
}

// The pool deletes an entry only once the audio thread's release of its last reference is
// visible, so nothing the audio thread wrote into the entry races with the deletion.
TEST (TunePoolConcurrency, EntriesReleasedOnTheAudioThreadAreReusedSafely)
{
    NativeTunePool pool;
    std::atomic<NativeTunePool::Entry*> handed { nullptr };
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        const NativeAudioThreadScope audioThread;
        std::vector<float> in (256, 0.1f);
        for (;;)
        {
            auto* entry = handed.exchange (nullptr, std::memory_order_acquire);
            if (entry == nullptr)
            {
                if (done.load (std::memory_order_acquire))
                    break;
                std::this_thread::yield();
                continue;
            }
            entry->tune.process (in.data(), in.data(), 256, false);
            entry->references.fetch_sub (1, std::memory_order_release);
        }
    });
    NativeTuneSettings settings;
    int acquired = 0;
    for (int round = 0; round < 400; ++round)
    {
        // Distinct device ids force new entries into slots whose entries were released.
        auto* entry = pool.acquire (static_cast<std::uint64_t> (1 + round % 120), 32000, settings);
        if (entry == nullptr)
            continue;
        ++acquired;
        NativeTunePool::Entry* expected = nullptr;
        while (! handed.compare_exchange_weak (expected, entry, std::memory_order_release))
        {
            expected = nullptr;
            std::this_thread::yield();
        }
    }
    done.store (true, std::memory_order_release);
    audio.join();
    EXPECT_GT (acquired, 80);
}
