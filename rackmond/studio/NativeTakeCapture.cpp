/*
 * Gates each device block on its way into a take's writer. A take is published to the audio thread
 * by one pointer, and each block must match the session's rate, device generation, channel and
 * expected frame before its samples go into the writer's ring. A mismatch latches a source
 * failure, a full ring or a non-finite sample a writer failure; either ends the recording of
 * samples, but the session stays until it is stopped. Stopping unpublishes the session, waits for
 * the audio thread to leave, then gathers both failure codes.
 */
#include "rackmond/studio/NativeTakeCapture.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

void NativeTakeCapture::Session::fail (uint32_t code)
{
    uint32_t expected = running;
    sourceFailure.compare_exchange_strong (expected, code);
}

NativeTakeCapture::~NativeTakeCapture()
{
    stop();
}

bool NativeTakeCapture::start (std::unique_ptr<NativeTakeSink> sink, unsigned sampleRate, int inputChannel,
                               uint64_t deviceGeneration)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (inputChannel < 0 || inputChannel > 63 || owned != nullptr)
        return false;
    auto writer = NativeTakeWriter::create (std::move (sink), sampleRate);
    if (writer == nullptr)
        return false;
    auto session = std::make_unique<Session>();
    session->writer = std::move (writer);
    session->inputChannel = inputChannel;
    session->sampleRate = sampleRate;
    session->deviceGeneration = deviceGeneration;
    owned = std::move (session);
    // The session is filled in completely before this, as the audio thread may use it from the
    // next instruction on.
    active.exchange (owned.get(), std::memory_order_seq_cst);
    return true;
}

NativeTakeCapture::Result NativeTakeCapture::stop()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    active.exchange (nullptr, std::memory_order_seq_cst);
    while (inUse.load (std::memory_order_seq_cst) != 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    if (owned == nullptr)
        return last;
    auto& s = *owned;
    // No put can follow here, since the audio thread is out, so the writer's counts are final once
    // it has stopped.
    s.writer->stop();
    const auto& w = s.writer->result();
    // Filled by position: the order must match the fields of Result. A take cut short by a source
    // failure can still be complete.
    last = { w.complete, w.storageFailure, w.accepted, w.written, w.sampleRate, s.sourceFailure.load(), s.hasStart,
             s.firstDeviceFrame, s.endDeviceFrame, s.deviceGeneration };
    owned.reset();
    return last;
}

void NativeTakeCapture::process (const float* const* inputs, int inputCount, size_t frames, unsigned sampleRate,
                                 uint64_t deviceGeneration, uint64_t deviceFrame)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    inUse.fetch_add (1, std::memory_order_seq_cst);
    Session* s = active.load (std::memory_order_seq_cst);
    // Every way through ends at the one decrement below: stop waits for it.
    if (s != nullptr && frames > 0 && s->sourceFailure.load (std::memory_order_relaxed) == running)
    {
        auto& writer = *s->writer;
        const auto n = (uint64_t) frames;
        // Once storage has failed nothing more is recorded: the blocks it dropped are no gap in
        // the device's frames.
        if (writer.refusing())
        {
        }
        else if (sampleRate != s->sampleRate || deviceGeneration != s->deviceGeneration)
            s->fail (deviceChanged);
        else if (inputs == nullptr || s->inputChannel >= inputCount || inputs[s->inputChannel] == nullptr)
            s->fail (channelMissing);
        else if (deviceFrame > std::numeric_limits<uint64_t>::max() - n || (s->hasStart && deviceFrame != s->endDeviceFrame))
            s->fail (discontinuity);
        else if (n > NativeTakeWriter::ringSamples || writer.space() < n)
            writer.fail (NativeTakeWriter::ringOverflow);
        else
        {
            const float* in = inputs[s->inputChannel];
            bool finite = true;
            // The whole block is checked before any of it is put, so a bad last sample keeps out
            // the good ones before it too.
            for (uint64_t i = 0; i < n && finite; ++i)
                finite = std::isfinite (in[i]);
            if (! finite)
                writer.fail (NativeTakeWriter::notFinite);
            else
            {
                writer.put (in, n);
                if (! s->hasStart)
                {
                    s->firstDeviceFrame = deviceFrame;
                    s->hasStart = true;
                }
                // A block of 256 frames at 1000 sets this to 1256; a next block at 1300 then
                // latches discontinuity.
                s->endDeviceFrame = deviceFrame + n;
            }
        }
    }
    inUse.fetch_sub (1, std::memory_order_seq_cst);
}
