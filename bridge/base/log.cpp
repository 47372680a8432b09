#include "bridge/base/log.h"

#include "bridge/session/core/file_io.h"

#include "bridge/session/core/config_dir.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge::base
{
namespace
{
    constexpr size_t WARNINGS_KEPT = 50;
    const std::string_view WARNING_WORDS[] = { "fatal", "warning", "refus", "rejected", "failed", "too many" };

    using Clock = std::chrono::steady_clock;

    /** The kept warning lines, when each place that logs peer lines last had one kept, and their
        lock. */
    struct WarningList
    {
        std::mutex lock;
        std::deque<std::string> lines;
        std::map<std::pair<std::string_view, unsigned>, Clock::time_point> lastPeerLine;
    };

    WarningList& WARNINGS()
    {
        static WarningList list;
        return list;
    }


    bool is_control (unsigned char c) { return c < 0x20 || c == 0x7f; }

    // The first `limit` bytes, backed off to the start of a character so that no UTF-8
    // sequence is split.
    std::string_view head_of (std::string_view text, std::size_t limit)
    {
        if (text.size() <= limit)
            return text;
        std::size_t end = limit;
        while (end > 0 && limit - end < 3 && (static_cast<unsigned char> (text[end]) & 0xC0) == 0x80)
            --end;
        return text.substr (0, end);
    }

    std::string cut_mark (std::size_t whole) { return "\u2026 [cut, " + std::to_string (whole) + " bytes in all]"; }

    /** The place in the code that logs a peer line. */
    struct Place
    {
        const char* file;
        unsigned line;
    };

    void keep_warning (const std::string& line, std::optional<Place> place)
    {
        auto& list = WARNINGS();
        std::lock_guard<std::mutex> guard (list.lock);
        if (place)
        {
            const auto now = Clock::now();
            const auto [last, first] = list.lastPeerLine.try_emplace ({ place->file, place->line }, now);
            if (! first)
            {
                if (now - last->second < std::chrono::seconds (1))
                    return;
                last->second = now;
            }
        }
        while (list.lines.size() >= WARNINGS_KEPT)
            list.lines.pop_front();
        list.lines.push_back (line);
    }

    int open_log (const std::filesystem::path& file)
    {
        return ::open (file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }

    // A log that this line would take past the limit is moved aside first. The lock on the open
    // file and the check that its name still names it keep two writers (threads or bridges) from
    // both moving it, which would put a nearly empty file in place of the older one.
    void rotate_when_full (int& fd, const std::filesystem::path& file, std::size_t adding)
    {
        struct stat held {};
        if (::fstat (fd, &held) != 0 || static_cast<std::uint64_t> (held.st_size) + adding <= LOG_ROTATE_BYTES)
            return;
        ::flock (fd, LOCK_EX);
        struct stat named {};
        if (::stat (file.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            ::rename (file.c_str(), (file.string() + ".1").c_str());
        ::close (fd);
        fd = open_log (file);
    }

    void write_line (std::string_view text, std::optional<Place> place)
    {
        std::string line = escape_control (text);
        if (line.size() > LINE_LIMIT)
        {
            const auto whole = line.size();
            line.resize (head_of (line, LINE_LIMIT).size());
            line += cut_mark (whole);
        }
        if (is_warning_line (line))
            keep_warning (line, place);
        line += '\n';
        // One write per destination, so lines from different threads never interleave.
        tovel_session_lib::write_all (STDOUT_FILENO, line);

        const auto folder = tovel_session_lib::config_dir();
        std::error_code ec;
        std::filesystem::create_directories (folder, ec);
        const auto file = folder / "bridge.log";
        int fd = open_log (file);
        if (fd < 0)
            return;
        rotate_when_full (fd, file, line.size());
        if (fd < 0)
            return;
        tovel_session_lib::write_all (fd, line);
        ::close (fd);
    }
} // namespace

std::string escape_control (std::string_view text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve (text.size());
    for (const char ch : text)
    {
        const auto c = static_cast<unsigned char> (ch);
        if (! is_control (c))
            out += ch;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
        {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

bool is_warning_line (std::string_view text)
{
    std::string lower (text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    for (const auto word : WARNING_WORDS)
        if (lower.find (word) != std::string::npos)
            return true;
    return false;
}

void log_line (std::string_view text) { write_line (text, std::nullopt); }

void log_peer_line (std::string_view text, const char* file, unsigned line) { write_line (text, Place { file, line }); }

std::string quote (std::string_view outside)
{
    const auto kept = head_of (outside, QUOTE_LIMIT);
    std::string out = escape_control (kept);
    if (kept.size() < outside.size())
        out += cut_mark (outside.size());
    return out;
}

std::vector<std::string> warnings()
{
    auto& list = WARNINGS();
    std::lock_guard<std::mutex> guard (list.lock);
    return { list.lines.begin(), list.lines.end() };
}

unsigned long long now_unix()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds> (since).count();
    return seconds < 0 ? 0 : static_cast<unsigned long long> (seconds);
}
} // namespace bridge::base
