#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace tovel_test
{
/** The file's bytes, or nothing when it cannot be opened. A read that fails part way (a /proc file
    of a process that ended meanwhile) gives what was read so far: a stream's read would throw. */
inline std::optional<std::string> read_file_if_present (const std::filesystem::path& path)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char chunk[65536];
    for (;;)
    {
        const ssize_t got = ::read (fd, chunk, sizeof (chunk));
        if (got > 0)
            bytes.append (chunk, (size_t) got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close (fd);
    return bytes;
}

/** The file's bytes; empty when it cannot be read. */
inline std::string read_file (const std::filesystem::path& path)
{
    return read_file_if_present (path).value_or (std::string());
}
} // namespace tovel_test
