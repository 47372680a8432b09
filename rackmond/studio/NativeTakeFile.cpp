#include "rackmond/studio/NativeTakeFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr size_t headerBytes = 44;

void put32 (unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char) (v >> (8 * i));
}

void put16 (unsigned char* p, uint16_t v)
{
    p[0] = (unsigned char) v;
    p[1] = (unsigned char) (v >> 8);
}

bool writeAt (int fd, const void* data, size_t bytes, off_t offset)
{
    auto* p = static_cast<const char*> (data);
    while (bytes > 0)
    {
        const ssize_t n = ::pwrite (fd, p, bytes, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= (size_t) n;
        offset += n;
    }
    return true;
}

class TakeFile final : public NativeTakeSink
{
public:
    TakeFile (int descriptor, std::filesystem::path p) : fd (descriptor), path (std::move (p)) {}
    ~TakeFile() override
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool write (const float* samples, size_t count) override
    {
        if (! writeAt (fd, samples, count * sizeof (float), (off_t) (headerBytes + dataBytes)))
            return false;
        dataBytes += count * sizeof (float);
        return true;
    }

    bool finish (uint32_t sampleRate) override
    {
        unsigned char h[headerBytes] {};
        std::memcpy (h, "RIFF", 4);
        put32 (h + 4, (uint32_t) (36 + dataBytes));
        std::memcpy (h + 8, "WAVEfmt ", 8);
        put32 (h + 16, 16);
        put16 (h + 20, 3); // IEEE float
        put16 (h + 22, 1);
        put32 (h + 24, sampleRate);
        put32 (h + 28, sampleRate * 4);
        put16 (h + 32, 4);
        put16 (h + 34, 32);
        std::memcpy (h + 36, "data", 4);
        put32 (h + 40, (uint32_t) dataBytes);
        const bool ok = writeAt (fd, h, headerBytes, 0) && ::fsync (fd) == 0;
        ::close (fd);
        fd = -1;
        // The folder entry is made durable too.
        const int dir = ::open (path.parent_path().empty() ? "." : path.parent_path().c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0)
        {
            ::fsync (dir);
            ::close (dir);
        }
        return ok;
    }

private:
    int fd = -1;
    std::filesystem::path path;
    uint64_t dataBytes = 0;
};
} // namespace

std::unique_ptr<NativeTakeSink> NativeTakeFile::create (const std::filesystem::path& path)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    unsigned char placeholder[headerBytes] {};
    if (! writeAt (fd, placeholder, headerBytes, 0))
    {
        ::close (fd);
        return nullptr;
    }
    return std::make_unique<TakeFile> (fd, path);
}
