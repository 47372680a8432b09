#pragma once

#include "rackmond/base/HostRecordingFile.h"
#include "rackmond/host/core/HostWavOutcome.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

/** A 24-bit PCM WAV file for the recorders, written on their ThreadedWriter's thread. Its header
    counts exactly the whole frames that reached the file: written with the file, rewritten about
    once a second while frames arrive, so a crashed engine leaves a file that reads up to the last
    rewrite, and again when the writer is destroyed. A file past 4 GiB becomes RF64 (its header
    keeps room for that). The first failed write (a full disk) ends the file: it is cut back to
    its last whole frame, its header made to match and the failure written to standard error;
    later frames are dropped. An engine that must end at once seals it (HostRecordingFile): cut to
    its last whole frame with a header that counts every frame in it. */
class HostWavWriter final : public juce::AudioFormatWriter
{
public:
    /** Bytes before the first sample: RIFF, a 28-byte chunk kept for RF64, "fmt " and "data". */
    static constexpr int headerBytes = 80;

    /** Creates the file (which must not exist yet) and writes its header into `writer`; empty on
        success, else the system's reason, with `writer` left null, no file left behind (a file
        whose header could not be written is removed) and the failure written to standard error
        and into `outcome`, which the writer fills from then on. */
    static juce::String create (const juce::File& file, double sampleRate, int channels,
                                std::unique_ptr<HostWavWriter>& writer, std::shared_ptr<HostWavOutcome> outcome = {});
    ~HostWavWriter() override;

    // ---- Writer thread ----------------------------------------------------------------------------
    /** Appends samples (32-bit integers, as JUCE hands them to an integer format); false once
        the file has failed. */
    bool write (const int** samples, int numSamples) override;
    /** Rewrites the header's sizes now. */
    bool flush() override;
    /** A write has failed: the file ends where the header says. */
    bool failed() const noexcept { return writeFailed; }
    /** Frames in the file. */
    int64_t framesWritten() const noexcept { return dataBytes / blockAlign; }

private:
    HostWavWriter (int descriptor, const juce::File& file, double sampleRate, int channels,
                   std::shared_ptr<HostWavOutcome> outcome);

    bool writeAll (const void* bytes, size_t count);
    bool writeHeader();
    void fail (int error);
    /** Closes the file without touching it again. */
    void abandon();
    /** The file cut to its last whole frame and the header brought up to date (the lock held). */
    void seal();

    int fd;
    juce::File file;
    int blockAlign;
    int64_t dataBytes = 0;
    bool writeFailed = false;
    juce::uint32 lastHeaderMs = 0;
    juce::HeapBlock<uint8_t> staging;
    std::shared_ptr<HostWavOutcome> outcome;
    // Last, so that it is known only once the rest is made, and gone before the rest goes.
    HostRecordingFile recording { [this] { seal(); } };
};
