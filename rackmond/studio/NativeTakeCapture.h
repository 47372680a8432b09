#pragma once

#include "rackmond/studio/NativeTakeFile.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

/** Records one device input channel into a mono take: the audio thread copies the channel into a
    ring of 262,144 samples, a writer thread moves it to the sink. The session is handed to the
    audio thread through an atomic pointer; `inUse` counts the audio thread's accesses so that
    `stop` can take the session back safely. */
class NativeTakeCapture
{
public:
    static constexpr size_t ringSamples = 262144;

    /** How a take ended. */
    struct Result
    {
        bool complete = false;
        /** 1 ring overflow, 2 non-finite samples, 3 write failure; 0 none. */
        uint32_t storageFailure = 0;
        uint64_t acceptedFrames = 0;
        uint64_t writtenFrames = 0;
        uint32_t sampleRate = 0;
        /** The session's state word: 1 rate/generation mismatch or restart, 2 missing input,
            3 device-frame gap, 4 monitoring lease ended; 0 none. */
        uint32_t sourceFailure = 0;
        bool hasStart = false;
        uint64_t firstDeviceFrame = 0;
        uint64_t endDeviceFrame = 0;
        uint64_t deviceGeneration = 0;
    };

    /** One running take. */
    struct Session
    {
        std::atomic<uint32_t> state { 0 };
        int32_t inputIndex = 0;
        uint32_t rate = 0;
        uint64_t deviceGeneration = 0;
        std::atomic<bool> hasStart { false };
        std::atomic<uint64_t> firstDeviceFrame { 0 };
        std::atomic<uint64_t> nextDeviceFrame { 0 };

        // Writer: the audio thread writes samples and then publishes ringWrite (release); the
        // writer thread reads up to it and publishes ringRead.
        std::unique_ptr<NativeTakeSink> sink;
        std::vector<float> ring;
        std::atomic<uint64_t> ringWrite { 0 };
        std::atomic<uint64_t> ringRead { 0 };
        std::atomic<uint32_t> storageFailure { 0 };
        std::atomic<uint64_t> accepted { 0 };
        uint64_t written = 0;
        bool finished = false;
        std::atomic<bool> stopWriter { false };
        std::thread writer;

        /** Latches a source failure once (the first wins). */
        void fail (uint32_t code);
        void failStorage (uint32_t code);
    };

    NativeTakeCapture() = default;
    ~NativeTakeCapture();

    // ---- Control thread -------------------------------------------------------------------------
    /** Starts a take; false for an index above 63, a take already running, no sink or a rate
        outside 8000..384000. */
    bool start (std::unique_ptr<NativeTakeSink> sink, uint32_t rate, int32_t inputIndex, uint64_t deviceGeneration);
    /** Ends the take (or returns the last result when none runs). */
    Result stop();
    /** Fails the running take with a source failure code, under the in-use counter; the first
        code wins, and nothing happens without a take. Any thread. */
    void fail (uint32_t code);

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Copies the session's input channel of one block into its ring. */
    void process (const float* const* inputs, int numInputs, int frames, uint32_t rate, uint64_t deviceGeneration,
                  uint64_t deviceFrame);

    std::atomic<Session*> active { nullptr };
    std::atomic<int32_t> inUse { 0 };
    std::unique_ptr<Session> owned;
    Result last;

private:
    static void runWriter (Session& session);
};
