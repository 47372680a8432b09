#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

struct mpg123_handle_struct;

/** MPEG audio (MP3, and layers I and II) decoded gaplessly with libmpg123: the encoder's delay and
    padding that a LAME or Xing header declares are left out, so a clip's first frame is the
    source's first frame and its length the source's length. The length is the one the header
    declares; a stream that ends before it (cut short, or frames lost to damage) fails its read.
    Without such a header the frames are counted first, and nothing can be left out.
    Source-decoding thread. */
class NativeMpegReader final : public juce::AudioFormatReader
{
public:
    /** A reader that owns `stream`, or null (the stream left with the caller) when its bytes hold
        no MPEG audio stream of 1 or 2 channels. */
    static std::unique_ptr<NativeMpegReader> open (juce::InputStream* stream);
    ~NativeMpegReader() override;

    /** Reads on from where the last read ended: the loader reads a source once, front to back. */
    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

private:
    NativeMpegReader (juce::InputStream* stream, mpg123_handle_struct* handle);

    mpg123_handle_struct* handle;
    /** Frames handed out so far. */
    juce::int64 decoded = 0;
    bool failedRead = false;
    std::vector<float> interleaved;
};
