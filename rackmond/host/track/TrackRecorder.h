#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include "rackmond/host/core/HostWavOutcome.h"

#include <atomic>
#include <functional>
#include <memory>

/** A track's recording: a 24-bit stereo WAV at the renderer's rate (HostWavWriter: a header that
    always matches the file), written on the "rackmond-record" thread through a ThreadedWriter of
    131,072 samples. Without a window every
    rendered block is written whole; with an armed window [start, end) of sample positions only
    the frames inside it are kept, placed by position, and gaps are filled with silence, so the
    file's first frame is the window's start.

    Hand-over: the rendering thread counts itself into `inWriter` before it loads the active
    writer and out after its last use (sequentially consistent, against the message thread's
    store of a null writer followed by its read of the count). The message thread clears the
    active writer first, waits for the count to reach zero and only then touches the window or
    destroys the writer; it sets the window before it publishes a new writer. */
class TrackRecorder
{
public:
    TrackRecorder();
    ~TrackRecorder();
    TrackRecorder (const TrackRecorder&) = delete;
    TrackRecorder& operator= (const TrackRecorder&) = delete;

    // Message thread:
    /** The rate of recordings started from now on (the renderer's prepared rate). */
    void setSampleRate (double rate) noexcept { sampleRate.store (rate); }
    /** Told, on the thread that met it, of a failure that ends the file while recording. */
    using FailureReport = std::function<void (const HostWavOutcome&)>;
    /** "start_recording": ends any recording, then writes every block to a new file at the
        absolute path (an existing file is replaced). False, and not recording, when the file or
        its writer cannot be made (startFailure says why). */
    bool startRecording (const juce::String& path, FailureReport report = {});
    /** "start_recording_at": as startRecording, keeping only the frames in [start, end); a
        window whose end is not above its start has no end. */
    bool startRecordingAt (long long start, long long end, const juce::String& path, FailureReport report = {});
    /** Why the last start made no recording; empty after one that did. */
    std::string startFailure() const { return lastStartFailure; }
    /** "stop_recording": stops writing, waits until no rendering thread is inside the writer,
        then finishes and closes the file; returns what became of it (an empty path when no file
        was open). */
    HostWavOutcome stopRecording();
    /** Blocks still reach the file. */
    bool isRecording() const noexcept { return activeWriter.load() != nullptr; }
    /** A file is open (also after its window is over, until stopped). */
    bool hasOpenFile() const noexcept { return ownedWriter != nullptr; }

    // Rendering thread (device, lead or sprint; never two at once):
    /** renderInto's recording step: a block at its record position. Armed: only while playing,
        through writeArmed; unarmed: the whole block, playing or not. */
    void pushBlock (const juce::AudioBuffer<float>& block, long long position, bool playing) noexcept;
    /** Writes what of the block lies inside the window, after silence for a gap since the last
        written frame; ends the recording's writing once a block starts at or after the end. */
    void writeArmed (juce::AudioFormatWriter::ThreadedWriter& writer, const juce::AudioBuffer<float>& block,
                     long long position, int frames, int channels) noexcept;

private:
    bool begin (const juce::String& path, long long start, long long end, FailureReport report);
    void retireActiveWriter();

    juce::TimeSliceThread recordThread { "rackmond-record" };
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> ownedWriter;
    // Message thread: the open file's outcome (its writer fills it) and why the last start failed.
    std::shared_ptr<HostWavOutcome> outcome;
    std::string lastStartFailure;
    std::atomic<juce::AudioFormatWriter::ThreadedWriter*> activeWriter { nullptr };
    std::atomic<int> inWriter { 0 };
    std::atomic<long long> armStart { -1 };
    std::atomic<long long> armEnd { -1 };
    // Rendering thread while a writer is active; the message thread only while none is.
    long long writtenTo = -1;
    std::atomic<double> sampleRate { 44100.0 };
};
