#include "bridge/base/log.h"

#include "bridge/session/file_io.h"

#include "bridge/session/config_dir.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace bridge::base
{
namespace
{
    constexpr size_t WARNINGS_KEPT = 50;
    const std::string_view WARNING_WORDS[] = { "fatal", "warning", "refus", "rejected", "failed", "too many" };

    /** The kept warning lines and their lock. */
    struct WarningList
    {
        std::mutex lock;
        std::deque<std::string> lines;
    };

    WarningList& WARNINGS()
    {
        static WarningList list;
        return list;
    }


    bool is_control (unsigned char c) { return c < 0x20 || c == 0x7f; }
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

void log_line (std::string_view text)
{
    std::string line = escape_control (text);
    if (is_warning_line (line))
    {
        auto& list = WARNINGS();
        std::lock_guard<std::mutex> guard (list.lock);
        while (list.lines.size() >= WARNINGS_KEPT)
            list.lines.pop_front();
        list.lines.push_back (line);
    }
    line += '\n';
    // One write per destination, so lines from different threads never interleave.
    tovel_session_lib::write_all (STDOUT_FILENO, line);

    const auto folder = tovel_session_lib::config_dir();
    std::error_code ec;
    std::filesystem::create_directories (folder, ec);
    const auto file = folder / "bridge.log";
    const int fd = ::open (file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    tovel_session_lib::write_all (fd, line);
    ::close (fd);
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
