/*
 * Puts a take's bytes on disk through plain POSIX calls. Appending writes move the descriptor's
 * position, while positioned writes leave it alone, so a header can be rewritten between two
 * appends. Failures come back as false, and a failed write may already have put part of its data
 * into the file.
 */
#include "rackmond/studio/NativeTakeFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr size_t maxBytesPerCall = 65536;
} // namespace

std::unique_ptr<NativeTakeFile> NativeTakeFile::create (const std::filesystem::path& path)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    auto folder = path.parent_path();
    // A bare file name has an empty parent path, so flush opens "." for it.
    return std::unique_ptr<NativeTakeFile> (new NativeTakeFile (fd, folder.empty() ? "." : std::move (folder)));
}

NativeTakeFile::NativeTakeFile (int fd, std::filesystem::path folderPath)
    : descriptor (fd), folder (std::move (folderPath))
{
}

NativeTakeFile::~NativeTakeFile()
{
    close();
}

bool NativeTakeFile::write (const void* data, size_t bytes)
{
    auto* p = static_cast<const char*> (data);
    while (bytes > 0)
    {
        // 150,000 bytes go out as 65,536, 65,536 and 18,928 when no call falls short.
        const ssize_t n = ::write (descriptor, p, std::min (bytes, maxBytesPerCall));
        if (n < 0 && errno == EINTR)
            continue;
        // A call that writes 0 bytes must fail too, or the loop would never end.
        if (n <= 0)
            return false;
        p += n;
        bytes -= (size_t) n;
    }
    return true;
}

bool NativeTakeFile::writeAt (uint64_t offset, const void* data, size_t bytes)
{
    auto* p = static_cast<const char*> (data);
    while (bytes > 0)
    {
        const ssize_t n = ::pwrite (descriptor, p, std::min (bytes, maxBytesPerCall), (off_t) offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += (uint64_t) n;
        bytes -= (size_t) n;
    }
    return true;
}

bool NativeTakeFile::truncate (uint64_t bytes)
{
    if (descriptor < 0)
        return false;
    int result = 0;
    do
        result = ::ftruncate (descriptor, (off_t) bytes);
    while (result != 0 && errno == EINTR);
    // ftruncate leaves the position where it was; without the seek, the next append after a cut
    // would leave a gap of zeros.
    return result == 0 && ::lseek (descriptor, (off_t) bytes, SEEK_SET) == (off_t) bytes;
}

bool NativeTakeFile::rewind()
{
    return descriptor >= 0 && ::lseek (descriptor, 0, SEEK_SET) == 0;
}

bool NativeTakeFile::flush()
{
    if (descriptor < 0 || ::fsync (descriptor) != 0)
        return false;
    const int dir = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // A file system that cannot sync folders (EINVAL) has nothing more to make durable.
    const bool synced = ::fsync (dir) == 0 || errno == EINVAL;
    ::close (dir);
    // The outcome was settled before the folder was closed, because close may change errno.
    return synced;
}

bool NativeTakeFile::close()
{
    // A repeated close, such as the destructor's, returns true even if the first one failed.
    if (descriptor < 0)
        return true;
    const int fd = descriptor;
    descriptor = -1;
    return ::close (fd) == 0;
}
