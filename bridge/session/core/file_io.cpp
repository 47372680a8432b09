/*
 * Repeats raw system calls until the whole job is done or has failed, and turns errno into error
 * text where a Result or Status is returned. read_file is read_all on a descriptor it opens and
 * closes itself, while replace_file takes its temporary name from random_hex and its writing from
 * write_all. Functions that are handed a descriptor leave it open for the caller. No state is kept
 * between calls.
 */
#include "bridge/session/core/file_io.h"

#include "bridge/session/core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace tovel_session_lib
{
bool write_all (int fd, std::string_view bytes)
{
    struct stat info {};
    // send works on sockets only, and plain write has no flag to hold back SIGPIPE, so the kind of
    // descriptor is settled once before the loop.
    const bool socket = ::fstat (fd, &info) == 0 && S_ISSOCK (info.st_mode);
    while (! bytes.empty())
    {
        const ssize_t n = socket ? ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write (fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too: no bytes would be removed, and the loop could go round
        // forever.
        if (n <= 0)
            return false;
        bytes.remove_prefix ((std::size_t) n);
    }
    return true;
}

Result<std::string> read_all (int fd, std::size_t limit, AtLimit atLimit, std::size_t expected)
{
    constexpr std::size_t CHUNK = 4096;
    // One byte past what is expected shows the end without another round.
    const std::size_t first = expected > 0 ? std::min (expected, limit - 1) + 1 : CHUNK;
    // With expected 100 the buffer starts at 101 bytes, so after 100 arrive there is still room
    // for the read that returns 0. Capping at limit - 1 before adding one keeps the sum from
    // wrapping.
    std::string bytes (std::min (first, limit), '\0');
    std::size_t total = 0;
    char dropped[CHUNK];
    for (;;)
    {
        // Doubles the buffer, to at least 4096 bytes and at most the limit: 101 grows to 4096,
        // then 8192.
        if (total == bytes.size() && total < limit)
            bytes.resize (std::min<std::size_t> (std::max<std::size_t> (bytes.size(), CHUNK / 2) * 2, limit));
        // Still full after the growth step means the limit is reached; from here Drain reads into
        // the scratch array and total stays put.
        const bool full = total == bytes.size();
        if (full && atLimit == AtLimit::Stop)
            break;
        const auto n = full ? ::read (fd, dropped, sizeof dropped) : ::read (fd, bytes.data() + total, bytes.size() - total);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return error (os_error_text (errno));
        }
        if (n == 0)
            break;
        if (! full)
            total += static_cast<std::size_t> (n);
    }
    // Cuts off the zero-filled tail that no read reached.
    bytes.resize (total);
    return bytes;
}

Result<std::string> read_file (const std::filesystem::path& file)
{
    const int fd = ::open (file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return error (os_error_text (errno));
    auto bytes = read_all (fd);
    ::close (fd);
    return bytes;
}

bool set_socket_timeout (int fd, int option, std::chrono::milliseconds timeout)
{
    timeval value {};
    // 1500 ms becomes 1 s and 500000 µs, as tv_usec must stay below a million. A zero timeout
    // means waiting without limit to the socket.
    value.tv_sec = static_cast<time_t> (timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t> ((timeout.count() % 1000) * 1000);
    return ::setsockopt (fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

Result<std::string> random_hex (std::size_t bytes)
{
    std::string raw (bytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes)
    {
        // getrandom may deliver fewer bytes than asked for, so each round continues after those
        // already filled.
        const auto n = ::getrandom (raw.data() + filled, bytes - filled, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return error ("random bytes: " + os_error_text (errno));
        }
        filled += (std::size_t) n;
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve (bytes * 2);
    for (const char c : raw)
    {
        // char may be signed; without the cast a byte such as 0xA7 could give a negative index
        // instead of the digits a and 7.
        const auto b = (unsigned char) c;
        hex.push_back (DIGITS[b >> 4]);
        hex.push_back (DIGITS[b & 0x0F]);
    }
    return hex;
}

Status replace_file (const std::filesystem::path& file, std::string_view text, FileAccess access)
{
    const auto folder = file.parent_path();
    auto suffix = random_hex (6);
    if (! suffix)
        return error (suffix.error());
    std::string name = ".";
    name.append (file.filename().string()).append (".tmp-").append (*suffix);
    const auto temporary = (folder.empty() ? std::filesystem::path (".") : folder) / name;
    const bool ownerOnly = access == FileAccess::OwnerOnly;
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so nothing already
    // there is written through.
    const int fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd < 0)
        return error (os_error_text (errno));
    // An owner-only file is exactly 0600 whatever the umask (which may only narrow it further).
    bool written = (! ownerOnly || ::fchmod (fd, 0600) == 0) && write_all (fd, text) && ::fsync (fd) == 0;
    // Saved at once, because the close and unlink below may overwrite errno.
    int failure = written ? 0 : errno;
    // The descriptor is closed in every case, but its error counts only when all before it
    // succeeded, so the first failure is the one reported.
    if (::close (fd) != 0 && written)
    {
        written = false;
        failure = errno;
    }
    if (! written || ::rename (temporary.c_str(), file.c_str()) != 0)
    {
        if (written)
            failure = errno;
        ::unlink (temporary.c_str());
        return error (os_error_text (failure));
    }
    // The rename is an entry in the folder, so it needs its own flush to survive a crash. The
    // result is not reported, since the new file is already in place.
    const int dir = ::open (folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        ::fsync (dir);
        ::close (dir);
    }
    return {};
}

Result<std::filesystem::path> keep_unreadable_aside (const std::filesystem::path& file)
{
    for (int attempt = 1; attempt <= 100; ++attempt)
    {
        auto aside = file;
        aside += attempt == 1 ? ".unreadable" : ".unreadable-" + std::to_string (attempt);
        // RENAME_NOREPLACE joins the check and the rename in one step, so a file that appears in
        // between is not overwritten. Only EEXIST leads to the next name.
        if (::renameat2 (AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return error (os_error_text (errno));
    }
    return error (os_error_text (EEXIST));
}
} // namespace tovel_session_lib
