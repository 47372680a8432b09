/*
 * Carries stereo samples from the device thread to an audio file writer: `write` copies a block
 * into a ring and only then publishes it, and a time slice on the recorder's thread empties the
 * ring to disk.
 */
#include "rackmond/host/master/MasterRecordBuffer.h"

MasterRecordBuffer::MasterRecordBuffer (juce::AudioFormatWriter* writerToOwn, juce::TimeSliceThread& writerThread, int capacity)
    : writer (writerToOwn), thread (writerThread), fifo (juce::jmax (4096, capacity)), samples (2, juce::jmax (4096, capacity))
{
    thread.addTimeSliceClient (this);
}

MasterRecordBuffer::~MasterRecordBuffer()
{
    // Waits for a drain under way on the thread; the rest is drained here.
    thread.removeTimeSliceClient (this);
    // With the client removed no slice can run, so this thread is now the FIFO's one consumer.
    drain();
    writer.reset();
}

bool MasterRecordBuffer::write (const float* const* channels, int frames) noexcept
{
    if (frames <= 0)
        return true;
    int start1, size1, start2, size2;
    fifo.prepareToWrite (frames, start1, size1, start2, size2);
    if (size1 + size2 < frames)
        return false;
    for (int ch = 0; ch < 2; ++ch)
    {
        samples.copyFrom (ch, start1, channels[ch], size1);
        if (size2 > 0)
            samples.copyFrom (ch, start2, channels[ch] + size1, size2);
    }
    fifo.finishedWrite (size1 + size2);
    return true;
}

int MasterRecordBuffer::useTimeSlice()
{
    drain();
    return drainMs;
}

void MasterRecordBuffer::drain()
{
    int start1, size1, start2, size2;
    // Ready frames that run past the ring's end come as two runs, written in this order to keep
    // the file continuous.
    fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);
    if (size1 > 0)
        writer->writeFromAudioSampleBuffer (samples, start1, size1);
    if (size2 > 0)
        writer->writeFromAudioSampleBuffer (samples, start2, size2);
    fifo.finishedRead (size1 + size2);
}
