#pragma once

// Audio files of our own making for the source tests and the source benchmark.
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace native_source_test
{
/** Writes `frames` frames of `sample (channel, frame)` with one of JUCE's writers; false when the
    writer cannot be made. */
inline bool writeAudioFile (juce::AudioFormat& format, const std::filesystem::path& path, double rate,
                            int channels, int bits, int64_t frames,
                            const std::function<float (int, int64_t)>& sample, int quality = 0)
{
    juce::File file (path.string());
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), rate, (unsigned int) channels, bits, {}, quality));
    if (writer == nullptr)
        return false;
    stream.release();
    juce::AudioBuffer<float> piece (channels, 8192);
    for (int64_t at = 0; at < frames; at += piece.getNumSamples())
    {
        const int n = (int) std::min<int64_t> (piece.getNumSamples(), frames - at);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                piece.setSample (c, i, sample (c, at + i));
        if (! writer->writeFromAudioSampleBuffer (piece, 0, n))
            return false;
    }
    return true;
}

/** Encodes a WAV to MP3 with lame and its options (192 kbit/s CBR unless told); false when lame
    failed or is missing (scripts/install-deps.sh installs it). */
inline bool lame (const std::filesystem::path& wav, const std::filesystem::path& mp3,
                  const std::vector<std::string>& options = { "-b", "192" })
{
    juce::StringArray command { "lame", "--quiet" };
    for (const auto& option : options)
        command.add (option);
    command.add (wav.string());
    command.add (mp3.string());
    juce::ChildProcess encoder;
    if (! encoder.start (command))
        return false;
    return encoder.waitForProcessToFinish (60000) && encoder.getExitCode() == 0 && std::filesystem::exists (mp3);
}

/** The frame of the largest absolute sample in [from, to). */
inline int64_t loudestFrame (const std::vector<float>& samples, size_t from = 0, size_t to = SIZE_MAX)
{
    int64_t loudest = -1;
    float peak = -1.0f;
    const size_t end = std::min (to, samples.size());
    for (size_t i = from; i < end; ++i)
        if (std::fabs (samples[i]) > peak)
        {
            peak = std::fabs (samples[i]);
            loudest = (int64_t) i;
        }
    return loudest;
}

/** A sine of `hz` at `rate` and amplitude 0.5. */
inline float sine (double hz, double rate, int64_t frame)
{
    return (float) (0.5 * std::sin (2.0 * std::numbers::pi * hz * (double) frame / rate));
}
/** The 48 bytes of a WAV whose list chunk declares 1,000 bytes and ends with the file: a reader
    that keeps reading where the file ends goes round that chunk for ever. */
inline std::string wavWithAChunkPastItsEnd()
{
    const auto le32 = [] (uint32_t v) { return std::string { (char) v, (char) (v >> 8), (char) (v >> 16), (char) (v >> 24) }; };
    const auto le16 = [] (uint16_t v) { return std::string { (char) v, (char) (v >> 8) }; };
    const std::string fmt = "fmt " + le32 (16) + le16 (1) + le16 (1) + le32 (48000) + le32 (96000) + le16 (2) + le16 (16);
    const std::string body = "WAVE" + fmt + "LIST" + le32 (1000) + "adtl";
    return "RIFF" + le32 ((uint32_t) body.size() + 1000) + body;
}

/** An Ogg file's bytes cut inside its first page of audio (the first whose granule position is
    above 0), after its headers: it opens, but its length is not known. Empty when it has none. */
inline std::string oggCutInItsFirstAudioPage (const std::string& ogg)
{
    for (size_t page = ogg.find ("OggS"); page != std::string::npos && page + 27 <= ogg.size();
         page = ogg.find ("OggS", page + 4))
    {
        uint64_t granule = 0;
        for (int i = 7; i >= 0; --i)
            granule = (granule << 8) | (uint8_t) ogg[page + 6 + (size_t) i];
        if (granule > 0 && granule != ~uint64_t (0))
            return ogg.substr (0, std::min (ogg.size(), page + 100));
    }
    return {};
}

/** A FIFO at `path` that nobody writes to; false when it cannot be made. */
inline bool makeFifo (const std::filesystem::path& path)
{
    return ::mkfifo (path.c_str(), 0600) == 0;
}

/** A Unix socket bound at `path` while this lives. */
class BoundSocket
{
public:
    explicit BoundSocket (const std::filesystem::path& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (path.string().size() >= sizeof address.sun_path)
            return;
        std::strcpy (address.sun_path, path.c_str());
        fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bound = fd >= 0 && ::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof address) == 0;
    }
    ~BoundSocket()
    {
        if (fd >= 0)
            ::close (fd);
    }
    BoundSocket (const BoundSocket&) = delete;
    BoundSocket& operator= (const BoundSocket&) = delete;
    bool ok() const { return bound; }

private:
    int fd = -1;
    bool bound = false;
};
} // namespace native_source_test
