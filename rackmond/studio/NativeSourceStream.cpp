#include "rackmond/studio/NativeSourceStream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<NativeSourceStream> NativeSourceStream::open (const juce::File& file,
                                                              const std::atomic<bool>& cancel)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        return nullptr;
    }
    return std::unique_ptr<NativeSourceStream> (new NativeSourceStream (fd, (juce::int64) info.st_size, cancel));
}

NativeSourceStream::NativeSourceStream (int descriptor, juce::int64 bytes, const std::atomic<bool>& cancelFlag)
    : fd (descriptor), size (bytes), cancel (cancelFlag)
{
}

NativeSourceStream::~NativeSourceStream()
{
    ::close (fd);
}

int NativeSourceStream::read (void* destination, int bytes)
{
    if (cancel.load (std::memory_order_relaxed))
        sawCancel = true;
    if (bytes <= 0)
        return 0;
    auto* out = static_cast<char*> (destination);
    int done = 0;
    while (done < bytes && ! sawCancel && ! readFailed)
    {
        const ssize_t n = ::pread (fd, out + done, (size_t) (bytes - done), (off_t) (position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readFailed = true;
        if (n <= 0)
            break;
        done += (int) n;
    }
    position += done;
    shortRead = shortRead || done < bytes;
    // Nothing more to read: the position leaves the file far behind. The decoders' header parsers
    // step through chunks of declared lengths by reading, and a read that never moved would keep
    // them going round a chunk that ends past the file's end for ever.
    if (done == 0)
        position = juce::jmax (position, size + pastTheEnd);
    return done;
}

bool NativeSourceStream::setPosition (juce::int64 newPosition)
{
    position = juce::jmax ((juce::int64) 0, newPosition);
    return true;
}
