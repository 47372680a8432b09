#pragma once

#include "rackmond/host/master/MasterRecordBuffer.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include "rackmond/host/core/HostWavOutcome.h"

#include <atomic>
#include <cstdint>
#include <memory>

/** Records the limited master output as a 24-bit stereo WAV file, either every block or only the
    frames of an armed window of track positions [start, stop). Frames go from the device thread into
    a `MasterRecordBuffer`; this thread ("master-rec-io") writes them to disk (HostWavWriter:
    a header that always matches the file, a write failure reported on standard error). */
class MasterRecorder : public juce::TimeSliceThread
{
public:
    MasterRecorder();
    ~MasterRecorder() override;

    // Device-start path.

    /** The rate of the next recording's WAV file (48000 until a device starts). */
    void setSampleRate (double rate) { wavRate.store (rate, std::memory_order_relaxed); }

    // Reader thread.

    /** Told, on the thread that met it, of a failure that ends the file while recording. */
    using FailureReport = std::function<void (const HostWavOutcome&)>;
    /** Finishes any recording, replaces the file at `path` and records into it; with
        `armedStartPosition` ≥ 0 only the track positions from it up to `armedStopPosition` (when that
        is after the start). A file or writer that cannot be made records nothing: the result says
        why (empty when recording). */
    std::string start (const juce::String& path, int64_t armedStartPosition = -1, int64_t armedStopPosition = -1,
                       FailureReport report = {});
    /** Ends the recording and completes its file; returns what became of it (an empty path when no
        file was open). */
    HostWavOutcome stop();
    /** True while a file is open (also once an armed window has ended, until `stop`). */
    bool hasFile() const { return owned != nullptr; }

    // Device thread.

    /** Hands one block to the writer; `position` is the track position of its first frame, -1 for
        no playing track. Never blocks; frames that do not fit the writer's buffer are lost. */
    void push (const float* const* channels, int numChannels, int frames, int64_t position);

private:
    HostWavOutcome finishFile();

    std::unique_ptr<MasterRecordBuffer> owned;
    // Reader thread: the open file's outcome, which its writer fills.
    std::shared_ptr<HostWavOutcome> outcome;

    // The device thread marks `inPush` before it loads `active` and clears it when done; both are
    // sequentially consistent, so once `finishFile` has cleared `active` and then seen `inPush`
    // false, no push can still hold the old writer. The armed window is stored before `active` is
    // published, so a push never sees a new writer with an old window.
    std::atomic<MasterRecordBuffer*> active { nullptr };
    std::atomic<bool> inPush { false };
    std::atomic<int64_t> armedStart { -1 };
    std::atomic<int64_t> armedStop { -1 };
    std::atomic<double> wavRate { 48000.0 };
};
