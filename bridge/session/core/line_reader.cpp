#include "bridge/session/core/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tovel_session_lib::process
{
namespace
{
    constexpr std::size_t CHUNK = 64 * 1024;
    // A line this long is handed over in the buffer it was read into, not copied, and the memory
    // it took is given back to the system once the next line is asked for.
    constexpr std::size_t LONG_LINE = 1 << 20;
    // What the buffer may keep between lines.
    constexpr std::size_t KEEP = 256 * 1024;

    // A long line's buffer is asked to be backed by huge pages: touching a hundred megabytes of
    // fresh memory in 4 KiB pages costs more than reading the line (a fault for each page).
    void prefer_huge_pages (std::string& buffer)
    {
        constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t { 2 } << 20;
        const auto from = (reinterpret_cast<std::uintptr_t> (buffer.data()) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        const auto to = (reinterpret_cast<std::uintptr_t> (buffer.data()) + buffer.capacity()) & ~(HUGE_PAGE - 1);
        if (to > from)
            (void) ::madvise (reinterpret_cast<void*> (from), to - from, MADV_HUGEPAGE);
    }
} // namespace

LineReader::LineReader (UniqueFd fd, UniqueFd watched, std::size_t max)
    : source (std::move (fd)), watch (std::move (watched)), maxLine (max)
{
}

void LineReader::release_spare()
{
    if (start == buffer.size())
    {
        buffer.clear();
        start = scanned = 0;
    }
    if (buffer.capacity() <= KEEP || buffer.size() - start > KEEP / 2)
        return;
    std::string kept (buffer, start);
    buffer.swap (kept);
    scanned -= start;
    start = 0;
}

std::optional<LineReader::Read> LineReader::take_line()
{
    const std::size_t from = std::max (start, scanned);
    const void* found = from < buffer.size() ? std::memchr (buffer.data() + from, '\n', buffer.size() - from) : nullptr;
    if (found == nullptr)
    {
        scanned = buffer.size();
        if (discarding)
        {
            buffer.clear();
            start = scanned = 0;
        }
        else if (scanned - start > maxLine)
        {
            overlongHead.assign (buffer, start, OVERLONG_HEAD);
            discarding = true;
            std::string().swap (buffer);
            start = scanned = 0;
        }
        return std::nullopt;
    }
    const std::size_t feed = static_cast<std::size_t> (static_cast<const char*> (found) - buffer.data());
    Read read;
    if (discarding || feed - start > maxLine)
    {
        read.status = Status::Overlong;
        read.line = discarding ? std::move (overlongHead) : buffer.substr (start, std::min (OVERLONG_HEAD, feed - start));
        overlongHead.clear();
        discarding = false;
        start = scanned = feed + 1;
    }
    else if (feed - start >= LONG_LINE)
    {
        read.status = Status::Line;
        std::string rest (buffer, feed + 1);
        buffer.resize (feed);
        buffer.erase (0, start);
        read.line = std::move (buffer);
        buffer = std::move (rest);
        start = scanned = 0;
    }
    else
    {
        read.status = Status::Line;
        read.line.assign (buffer, start, feed - start);
        start = scanned = feed + 1;
    }
    release_spare();
    return read;
}

bool LineReader::fill()
{
    if (start > 0 && start >= buffer.size() / 2)
    {
        buffer.erase (0, start);
        scanned -= start;
        start = 0;
    }
    const std::size_t had = buffer.size();
    if (had - start < LONG_LINE)
    {
        // A short line (nearly every reply) is read beside the buffer and only what came is
        // appended: sizing the buffer for a whole chunk would clear 64 KiB for each line.
        if (chunk.empty())
            chunk.resize (CHUNK);
        const ssize_t n = ::read (source.get(), chunk.data(), CHUNK);
        if (n > 0)
        {
            buffer.append (chunk.data(), static_cast<std::size_t> (n));
            return true;
        }
        return n < 0 && (errno == EINTR || errno == EAGAIN);
    }
    if (const std::size_t needed = had + CHUNK; needed > buffer.capacity() && needed > LONG_LINE)
    {
        // Past its first MiB a line gets at once the most it can take before it is known to be too
        // long: memory not yet written costs nothing, nothing is copied again as the line grows,
        // and the allocator is not taught by freed medium blocks to keep them once the line has gone.
        buffer.reserve (std::max (needed, maxLine + 2 * CHUNK));
        prefer_huge_pages (buffer);
    }
    buffer.resize (had + CHUNK);
    const ssize_t n = ::read (source.get(), buffer.data() + had, CHUNK);
    buffer.resize (had + static_cast<std::size_t> (std::max<ssize_t> (n, 0)));
    if (n > 0)
        return true;
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

bool LineReader::holds_line() const
{
    const std::size_t from = std::max (start, scanned);
    return from < buffer.size() && std::memchr (buffer.data() + from, '\n', buffer.size() - from) != nullptr;
}

LineReader::Read LineReader::read_line (std::optional<std::chrono::milliseconds> timeout) { return next_line (timeout, false); }

LineReader::Read LineReader::read_available() { return next_line (std::nullopt, true); }

LineReader::Read LineReader::next_line (std::optional<std::chrono::milliseconds> timeout, bool once)
{
    if (trimPending)
    {
        // The long line handed out last is gone by now; what it took goes back to the system.
        trimPending = false;
        ::malloc_trim (0);
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
    for (;;)
    {
        if (auto read = take_line())
        {
            trimPending = read->status == Status::Overlong || read->line.size() >= LONG_LINE;
            return std::move (*read);
        }
        if (atEnd || ! source.valid())
        {
            Read last;
            if (discarding)
            {
                last = { Status::Overlong, std::move (overlongHead) };
                discarding = false;
                trimPending = true;
            }
            else if (start < buffer.size())
                last = { Status::Line, buffer.substr (start) };
            std::string().swap (buffer);
            start = scanned = 0;
            return last;
        }
        int waitMs = -1;
        if (timeout)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - clock::now()).count();
            if (left <= 0)
                return Read { Status::Timeout, {} };
            waitMs = static_cast<int> (std::min<long long> (left, 1000 * 60 * 60));
        }
        // Once the watched process has gone, only what is already in the pipe is read.
        if (watchedEnded || once)
            waitMs = 0;
        pollfd fds[2] = { { source.get(), POLLIN, 0 }, { watch.get(), POLLIN, 0 } };
        const nfds_t count = watch.valid() && ! watchedEnded ? 2 : 1;
        const int ready = ::poll (fds, count, waitMs);
        if (ready < 0)
        {
            if (errno != EINTR)
                atEnd = true;
            continue;
        }
        if (count == 2 && fds[1].revents != 0)
            watchedEnded = true;
        if (fds[0].revents != 0)
            atEnd = ! fill();
        else if (watchedEnded && ready == 0)
            atEnd = true;
        else if (once && ready == 0)
            return Read { Status::Timeout, {} };
    }
}
} // namespace tovel_session_lib::process
