#pragma once

// What the engine's WAV recordings say about themselves and what two independent readers (JUCE
// and libsndfile) make of them, and a small tmpfs to fill up.
#include <juce_audio_formats/juce_audio_formats.h>
#include <sndfile.h>

#include "test_support/FileText.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace host_test
{
struct WavFacts
{
    int64_t fileBytes = 0;
    int64_t riffBytes = -1;          // the RIFF size the header states (file size - 8 when exact)
    int64_t headerDataBytes = -1;    // the data size the header states
    int64_t fileDataBytes = -1;      // what the file holds after the data chunk's header
    int64_t dataOffset = -1;         // where the samples begin
    int64_t juceFrames = -1;         // frames JUCE reads (-1: no reader)
    int64_t sndfileFrames = -1;      // frames libsndfile reads (-1: it refused the file)
    int channels = 0;
    int bits = 0;
    double rate = 0.0;
};

inline uint32_t le32 (const unsigned char* p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

/** Reads the recording's header, size and frames. The data chunk is found by walking the chunks. */
inline WavFacts wavFacts (const std::string& path)
{
    WavFacts facts;
    const std::string bytes = tovel_test::read_file (path);
    const auto* b = reinterpret_cast<const unsigned char*> (bytes.data());
    facts.fileBytes = (int64_t) bytes.size();
    if (bytes.size() >= 12 && std::memcmp (b, "RIFF", 4) == 0 && std::memcmp (b + 8, "WAVE", 4) == 0)
        for (size_t at = 12; at + 8 <= bytes.size();)
        {
            const uint32_t size = le32 (b + at + 4);
            if (std::memcmp (b + at, "data", 4) == 0)
            {
                facts.riffBytes = le32 (b + 4);
                facts.headerDataBytes = size;
                facts.dataOffset = (int64_t) (at + 8);
                facts.fileDataBytes = (int64_t) (bytes.size() - (at + 8));
                break;
            }
            at += 8 + size + (size & 1);
        }

    juce::WavAudioFormat format;
    if (std::unique_ptr<juce::AudioFormatReader> reader (
            format.createReaderFor (juce::File (path).createInputStream().release(), true));
        reader != nullptr)
    {
        facts.juceFrames = reader->lengthInSamples;
        facts.channels = (int) reader->numChannels;
        facts.bits = (int) reader->bitsPerSample;
        facts.rate = reader->sampleRate;
    }
    SF_INFO info {};
    if (SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info))
    {
        facts.sndfileFrames = info.frames;
        sf_close (file);
    }
    return facts;
}

/** A tmpfs size (49 pages) that a 24-bit stereo recording fills inside a frame: after the 80-byte
    header, 200,624 bytes are 33,437 frames and 2 bytes, so only a file cut back to its last whole
    frame has a header that matches it. */
inline constexpr size_t fullInsideAFrameBytes = 49 * 4096;
static_assert ((fullInsideAFrameBytes - 80) % 6 != 0);

/** A tmpfs of the given size in a fresh folder, unmounted at the end; not mounted without the
    right to mount (the tests run as root on CI). */
class ScopedTmpfs
{
public:
    explicit ScopedTmpfs (size_t bytes)
    {
        char folder[] = "/tmp/tovel-tmpfs-XXXXXX";
        if (::mkdtemp (folder) == nullptr)
            return;
        path = folder;
        const auto options = "size=" + std::to_string (bytes);
        mounted = ::mount ("tmpfs", folder, "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScopedTmpfs()
    {
        if (mounted)
            ::umount2 (path.c_str(), MNT_DETACH);
        if (! path.empty())
            std::filesystem::remove_all (path);
    }
    ScopedTmpfs (const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator= (const ScopedTmpfs&) = delete;

    bool isMounted() const { return mounted; }
    std::string file (const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
    bool mounted = false;
};
} // namespace host_test
