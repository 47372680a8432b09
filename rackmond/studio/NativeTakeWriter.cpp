#include "rackmond/studio/NativeTakeWriter.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/base/NativeWavHeader.h"
#include "rackmond/studio/NativeTakeThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

std::unique_ptr<NativeTakeWriter> NativeTakeWriter::create (std::unique_ptr<NativeTakeSink> sink, unsigned sampleRate)
{
    if (sink == nullptr || sampleRate < 8000 || sampleRate > 384000)
        return nullptr;
    std::unique_ptr<NativeTakeWriter> w (new NativeTakeWriter());
    w->sink = std::move (sink);
    w->sampleRate = sampleRate;
    {
        const std::lock_guard<std::timed_mutex> hold (w->recording.lock());
        if (! w->writeHeader (0))
            return nullptr;
    }
    if (! w->thread.start ([raw = w.get()] { raw->run(); }))
        return nullptr;
    return w;
}

NativeTakeWriter::~NativeTakeWriter()
{
    stop();
    {
        // A writer whose thread never ran has a file no seal may touch once the sink goes.
        const std::lock_guard<std::timed_mutex> hold (recording.lock());
        recording.finished();
    }
    sink.reset();
}

void NativeTakeWriter::put (const float* samples, uint64_t count)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    const uint64_t at = writePosition.load (std::memory_order_relaxed);
    const uint64_t offset = at % ringSamples;
    const uint64_t first = std::min (count, ringSamples - offset);
    std::copy (samples, samples + first, ring.begin() + (std::ptrdiff_t) offset);
    std::copy (samples + first, samples + count, ring.begin());
    writePosition.store (at + count, std::memory_order_release);
}

void NativeTakeWriter::fail (uint32_t code)
{
    uint32_t expected = none;
    failure.compare_exchange_strong (expected, code);
}

void NativeTakeWriter::stop()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    stopFlag.store (true, std::memory_order_release);
    if (thread.joinable())
        thread.join();
}

bool NativeTakeWriter::writeHeader (uint64_t samples)
{
    unsigned char header[NativeWavHeader::maxBytes];
    const size_t bytes = NativeWavHeader::write (NativeWavHeader::float32 (1, sampleRate), samples * sizeof (float), header);
    return sink->write (header, bytes);
}

void NativeTakeWriter::run()
{
    uint64_t& written = samplesWritten;
    bool ok = true;
    for (;;)
    {
        // Stop is read before the position: once it is seen, nothing more can be put.
        const bool stopping = stopFlag.load (std::memory_order_acquire);
        const uint64_t read = readPosition.load (std::memory_order_relaxed);
        const uint64_t end = writePosition.load (std::memory_order_acquire);
        if (read == end)
        {
            if (stopping)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            continue;
        }
        const uint64_t taken = std::min<uint64_t> (end - read, samplesPerWrite);
        for (uint64_t i = 0; i < taken; ++i)
            staging[(size_t) i] = ring[(size_t) ((read + i) % ringSamples)];
        readPosition.store (read + taken, std::memory_order_release);
        const std::lock_guard<std::timed_mutex> hold (recording.lock());
        if (ok && written + taken < sampleLimit && sink->write (staging.data(), (size_t) taken * sizeof (float)))
        {
            written += taken;
            continue;
        }
        // Later samples are still taken out of the ring, so the audio thread never finds it full.
        // A write cut short leaves part of a chunk behind: the file ends at once where its header
        // will say, in case the process does not live to finalize it.
        if (ok)
            (void) sink->truncate (NativeWavHeader::float32Bytes + written * sizeof (float));
        ok = false;
        fail (fileFailure);
    }
    finalize (ok, written);
}

void NativeTakeWriter::seal()
{
    unsigned char header[NativeWavHeader::maxBytes];
    const size_t bytes = NativeWavHeader::write (NativeWavHeader::float32 (1, sampleRate), samplesWritten * sizeof (float),
                                                 header);
    (void) sink->truncate (bytes + samplesWritten * sizeof (float));
    (void) sink->writeAt (0, header, bytes);
}

void NativeTakeWriter::finalize (bool ok, uint64_t written)
{
    std::unique_lock<std::timed_mutex> hold (recording.lock());
    // Cut and rewritten even after a failure, so that the header matches the samples in the file.
    if (! sink->truncate (NativeWavHeader::float32Bytes + written * sizeof (float)))
        ok = false;
    if (! sink->rewind() || ! writeHeader (written))
        ok = false;
    const bool flushed = sink->flush();
    const bool closed = sink->close();
    recording.finished();
    hold.unlock();
    if (! ok || ! flushed || ! closed)
        fail (fileFailure);
    outcome.storageFailure = failure.load();
    outcome.accepted = writePosition.load (std::memory_order_relaxed);
    outcome.written = written;
    outcome.sampleRate = sampleRate;
    outcome.complete = outcome.storageFailure == none && written == outcome.accepted;
}
