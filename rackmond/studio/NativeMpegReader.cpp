#include "rackmond/studio/NativeMpegReader.h"

#include <mpg123.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

namespace
{
mpg123_ssize_t readStream (void* stream, void* destination, size_t bytes)
{
    return static_cast<juce::InputStream*> (stream)->read (destination, (int) std::min<size_t> (bytes, INT_MAX));
}

off_t seekStream (void* handle, off_t offset, int whence)
{
    auto& stream = *static_cast<juce::InputStream*> (handle);
    // As a file's offset does, the position stays at the end once a read has found it (the
    // source stream sends it far beyond, against parsers that would read on in one place).
    const juce::int64 size = stream.getTotalLength();
    const juce::int64 at = size >= 0 ? std::min (stream.getPosition(), size) : stream.getPosition();
    const juce::int64 from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? at : size;
    const juce::int64 to = from + (juce::int64) offset;
    return to >= 0 && stream.setPosition (to) ? (off_t) to : (off_t) -1;
}

struct Handle
{
    ~Handle()
    {
        if (h != nullptr)
        {
            mpg123_close (h);
            mpg123_delete (h);
        }
    }
    mpg123_handle* release() { return std::exchange (h, nullptr); }
    mpg123_handle* h = nullptr;
};

/** Float samples at the stream's own rate and channel count: no conversion inside the decoder. */
bool allowNativeFloat (mpg123_handle* h)
{
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates (&rates, &count);
    if (mpg123_format_none (h) != MPG123_OK)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (mpg123_format (h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK)
            return false;
    return true;
}
} // namespace

std::unique_ptr<NativeMpegReader> NativeMpegReader::open (juce::InputStream* stream)
{
    static std::once_flag initialised;
    std::call_once (initialised, [] { mpg123_init(); });
    int error = MPG123_OK;
    Handle handle { mpg123_new (nullptr, &error) };
    mpg123_handle* h = handle.h;
    if (h == nullptr || stream == nullptr)
        return nullptr;
    // Quiet: the decoder would write every resync to the engine's stderr. No Frankenstein
    // streams: decoding ends where the header says the stream ends, and its format never changes.
    if (mpg123_param (h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN, 0) != MPG123_OK
        || ! allowNativeFloat (h) || mpg123_replace_reader_handle (h, readStream, seekStream, nullptr) != MPG123_OK
        || mpg123_open_handle (h, stream) != MPG123_OK)
        return nullptr;
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat (h, &rate, &channels, &encoding) != MPG123_OK || (channels != 1 && channels != 2)
        || encoding != MPG123_ENC_FLOAT_32)
        return nullptr;
    // The header has been read with the first frame. Without an encoder's header the length is a
    // guess from the file's size, so the frames are counted.
    long delay = -1;
    if (mpg123_getstate (h, MPG123_ENC_DELAY, &delay, nullptr) != MPG123_OK)
        delay = -1;
    if (delay < 0 && mpg123_scan (h) != MPG123_OK)
        return nullptr;
    const off_t length = mpg123_length (h);

    std::unique_ptr<NativeMpegReader> reader (new NativeMpegReader (stream, handle.release()));
    reader->sampleRate = (double) rate;
    reader->bitsPerSample = 32;
    reader->usesFloatingPointData = true;
    reader->numChannels = (unsigned int) channels;
    reader->lengthInSamples = (juce::int64) length;
    return reader;
}

NativeMpegReader::NativeMpegReader (juce::InputStream* stream, mpg123_handle_struct* decoder)
    : juce::AudioFormatReader (stream, "MPEG audio"), handle (decoder)
{
}

NativeMpegReader::~NativeMpegReader()
{
    mpg123_close (handle);
    mpg123_delete (handle);
}

bool NativeMpegReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                    juce::int64 startSampleInFile, int numSamples)
{
    if (failedRead || startSampleInFile != decoded || numSamples < 0)
        return false;
    const int channels = (int) numChannels;
    interleaved.resize ((size_t) numSamples * (size_t) channels);
    auto* bytes = reinterpret_cast<unsigned char*> (interleaved.data());
    const size_t wanted = interleaved.size() * sizeof (float);
    size_t got = 0;
    // The decoder fills what it is asked for unless the stream ends or fails; a few empty rounds
    // in a row mean it is going nowhere.
    for (int idle = 0; got < wanted && idle < 16;)
    {
        size_t done = 0;
        const int status = mpg123_read (handle, bytes + got, wanted - got, &done);
        got += done;
        idle = done == 0 ? idle + 1 : 0;
        if (status == MPG123_OK)
            continue;
        if (status == MPG123_NEW_FORMAT)
        {
            long rate = 0;
            int now = 0, encoding = 0;
            if (mpg123_getformat (handle, &rate, &now, &encoding) == MPG123_OK && (double) rate == sampleRate
                && now == channels && encoding == MPG123_ENC_FLOAT_32)
                continue;
        }
        break;
    }
    if (got < wanted)
    {
        failedRead = true;
        return false;
    }
    for (int c = 0; c < numDestChannels; ++c)
    {
        if (destChannels[c] == nullptr)
            continue;
        auto* out = reinterpret_cast<float*> (destChannels[c]) + startOffsetInDestBuffer;
        if (c >= channels)
        {
            std::fill (out, out + numSamples, 0.0f);
            continue;
        }
        const float* in = interleaved.data() + c;
        for (int i = 0; i < numSamples; ++i)
            out[i] = in[(size_t) i * (size_t) channels];
    }
    decoded += numSamples;
    return true;
}
