#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

/** Where an input take's samples go (mono 32-bit float). Written by the take's writer thread. */
class NativeTakeSink
{
public:
    virtual ~NativeTakeSink() = default;
    /** Appends samples; false when the write failed. */
    virtual bool write (const float* samples, size_t count) = 0;
    /** Completes the file at the rate; false when that failed. */
    virtual bool finish (uint32_t sampleRate) = 0;
};

/** A mono float WAV file for an input take. */
struct NativeTakeFile
{
    /** Opens a new file that must not exist yet (exclusive, close-on-exec, mode 0600); null on failure. */
    static std::unique_ptr<NativeTakeSink> create (const std::filesystem::path& path);
};
