#include "rackmond/studio/NativeTakeCapture.h"

#include <chrono>
#include <cmath>

void NativeTakeCapture::Session::fail (uint32_t code)
{
    uint32_t expected = 0;
    state.compare_exchange_strong (expected, code);
}

void NativeTakeCapture::Session::failStorage (uint32_t code)
{
    uint32_t expected = 0;
    storageFailure.compare_exchange_strong (expected, code);
}

NativeTakeCapture::~NativeTakeCapture()
{
    stop();
}

bool NativeTakeCapture::start (std::unique_ptr<NativeTakeSink> sink, uint32_t rate, int32_t inputIndex,
                               uint64_t deviceGeneration)
{
    if (inputIndex < 0 || inputIndex > 63 || owned != nullptr || sink == nullptr || rate < 8000 || rate > 384000)
        return false;
    auto session = std::make_unique<Session>();
    session->inputIndex = inputIndex;
    session->rate = rate;
    session->deviceGeneration = deviceGeneration;
    session->sink = std::move (sink);
    session->ring.assign (ringSamples, 0.0f);
    session->writer = std::thread ([s = session.get()] { runWriter (*s); });
    owned = std::move (session);
    active.store (owned.get(), std::memory_order_release);
    return true;
}

NativeTakeCapture::Result NativeTakeCapture::stop()
{
    active.store (nullptr, std::memory_order_seq_cst);
    while (inUse.load (std::memory_order_seq_cst) != 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    if (owned == nullptr)
        return last;
    auto& s = *owned;
    s.stopWriter.store (true);
    if (s.writer.joinable())
        s.writer.join();
    Result r;
    r.storageFailure = s.storageFailure.load();
    r.acceptedFrames = s.accepted.load();
    r.writtenFrames = s.written;
    r.sampleRate = s.rate;
    r.sourceFailure = s.state.load();
    r.hasStart = s.hasStart.load();
    r.firstDeviceFrame = s.firstDeviceFrame.load();
    r.endDeviceFrame = s.nextDeviceFrame.load();
    r.deviceGeneration = s.deviceGeneration;
    r.complete = s.finished && r.storageFailure == 0 && r.sourceFailure == 0;
    last = r;
    owned.reset();
    return r;
}

void NativeTakeCapture::fail (uint32_t code)
{
    // Counted like process: stop cannot free the session while it is held.
    inUse.fetch_add (1, std::memory_order_seq_cst);
    if (Session* s = active.load (std::memory_order_seq_cst))
        s->fail (code);
    inUse.fetch_sub (1, std::memory_order_seq_cst);
}

void NativeTakeCapture::process (const float* const* inputs, int numInputs, int frames, uint32_t rate,
                                 uint64_t deviceGeneration, uint64_t deviceFrame)
{
    inUse.fetch_add (1, std::memory_order_seq_cst);
    Session* s = active.load (std::memory_order_seq_cst);
    if (s != nullptr && s->state.load (std::memory_order_relaxed) == 0 && frames > 0)
    {
        if (rate != s->rate || deviceGeneration != s->deviceGeneration)
            s->fail (1);
        else if (s->inputIndex >= numInputs || inputs == nullptr || inputs[s->inputIndex] == nullptr)
            s->fail (2);
        else if (s->hasStart.load (std::memory_order_relaxed)
                 && deviceFrame != s->nextDeviceFrame.load (std::memory_order_relaxed))
            s->fail (3);
        else
        {
            if (! s->hasStart.load (std::memory_order_relaxed))
            {
                s->firstDeviceFrame.store (deviceFrame, std::memory_order_relaxed);
                s->hasStart.store (true, std::memory_order_relaxed);
            }
            s->nextDeviceFrame.store (deviceFrame + (uint64_t) frames, std::memory_order_relaxed);
            const uint64_t w = s->ringWrite.load (std::memory_order_relaxed);
            if (w + (uint64_t) frames - s->ringRead.load (std::memory_order_acquire) > ringSamples)
                s->failStorage (1);
            else
            {
                const float* in = inputs[s->inputIndex];
                for (int i = 0; i < frames; ++i)
                {
                    float v = in[i];
                    if (! std::isfinite (v))
                    {
                        s->failStorage (2);
                        v = 0.0f;
                    }
                    s->ring[(size_t) ((w + (uint64_t) i) % ringSamples)] = v;
                }
                s->ringWrite.store (w + (uint64_t) frames, std::memory_order_release);
                s->accepted.fetch_add ((uint64_t) frames, std::memory_order_relaxed);
            }
        }
    }
    inUse.fetch_sub (1, std::memory_order_seq_cst);
}

void NativeTakeCapture::runWriter (Session& s)
{
    const auto drain = [&s] {
        const uint64_t end = s.ringWrite.load (std::memory_order_acquire);
        uint64_t r = s.ringRead.load (std::memory_order_relaxed);
        while (r < end)
        {
            const size_t at = (size_t) (r % ringSamples);
            const size_t count = (size_t) std::min<uint64_t> (end - r, ringSamples - at);
            if (s.storageFailure.load() != 3 && ! s.sink->write (s.ring.data() + at, count))
                s.failStorage (3);
            else
                s.written += count;
            r += count;
            s.ringRead.store (r, std::memory_order_release);
        }
    };
    while (! s.stopWriter.load())
    {
        drain();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    drain();
    s.finished = s.sink->finish (s.rate);
    if (! s.finished)
        s.failStorage (3);
}
