#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <memory>

/** The master recording's buffer between the device thread and the disk: a FIFO of stereo
    samples that the recorder's thread drains into the file every `drainMs`. A JUCE ThreadedWriter
    looks again a millisecond after every write while frames come in, a wake of its thread each
    time; a recording needs its frames on disk only in time, and the FIFO holds far more than the
    pause. A block that does not fit is dropped whole, as the ThreadedWriter drops it. */
class MasterRecordBuffer final : private juce::TimeSliceClient
{
public:
    static constexpr int drainMs = 50;

    /** Takes the writer over; `samples` per channel (at least 4096). */
    MasterRecordBuffer (juce::AudioFormatWriter* writer, juce::TimeSliceThread& thread, int samples);
    /** Off the device thread, once no push can reach it: writes what is left and closes the
        writer, which completes the file. */
    ~MasterRecordBuffer() override;
    MasterRecordBuffer (const MasterRecordBuffer&) = delete;
    MasterRecordBuffer& operator= (const MasterRecordBuffer&) = delete;

    // ---- Device thread ----------------------------------------------------------------------------
    /** Queues both channels' `frames` samples; false (nothing queued) when they do not fit. */
    bool write (const float* const* channels, int frames) noexcept;

private:
    // ---- The recorder's thread --------------------------------------------------------------------
    int useTimeSlice() override;
    void drain();

    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::TimeSliceThread& thread;
    // Single producer (device thread), single consumer (the recorder's thread).
    juce::AbstractFifo fifo;
    juce::AudioBuffer<float> samples;
};
