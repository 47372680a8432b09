#include "bridge/server/commands/library_roots.h"

#include "bridge/session/core/file_io.h"
#include "bridge/session/core/paths.h"

#include "bridge/base/log.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/text.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace bridge::server
{
namespace fs = std::filesystem;
using tovel_session_lib::error;

namespace
{
/** The authorised root keys; filled from library_roots on first use, only ever added to. */
struct LibraryRoots
{
    std::mutex lock;
    std::set<std::string> keys;
};

std::string read_roots_file (const fs::path& file)
{
    auto text = tovel_session_lib::read_file (file);
    return text.ok() ? std::move (*text) : std::string();
}

LibraryRoots& library_roots()
{
    // Never destroyed: a connection thread may still ask while the process exits.
    static LibraryRoots& LIBRARY_ROOTS = *[] {
        auto* roots = new LibraryRoots;
        roots->keys = parse_library_roots (read_roots_file (tovel_session_lib::config_dir() / LIBRARY_ROOTS_FILE));
        return roots;
    }();
    return LIBRARY_ROOTS;
}

// Replaces the file through a temporary one, so a crash mid-write cannot lose the earlier roots.
void write_roots_file (const std::set<std::string>& keys)
{
    const auto folder = tovel_session_lib::config_dir();
    std::error_code ec;
    fs::create_directories (folder, ec);
    std::string text;
    for (const auto& key : keys)
    {
        if (! text.empty())
            text += '\n';
        text += key;
    }
    const auto file = folder / LIBRARY_ROOTS_FILE;
    (void) tovel_session_lib::replace_file (file, text);
}

bool is_blank_byte (char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The key R without its trailing "/" characters, followed by "/": what a folder inside R begins with.
bool lies_under (const std::string& key, const std::string& root)
{
    if (key == root)
        return true;
    auto base = std::string_view (root);
    while (! base.empty() && base.back() == '/')
        base.remove_suffix (1);
    return key.size() > base.size() && key.compare (0, base.size(), base) == 0 && key[base.size()] == '/';
}
} // namespace

std::set<std::string> parse_library_roots (std::string_view text)
{
    std::set<std::string> keys;
    while (! text.empty())
    {
        const auto end = text.find ('\n');
        auto line = text.substr (0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr (end + 1);
        if (! line.empty() && line.back() == '\r')
            line.remove_suffix (1);
        while (! line.empty() && is_blank_byte (line.front()))
            line.remove_prefix (1);
        if (! line.empty())
            keys.emplace (line);
    }
    return keys;
}

Result<std::string> canon_key (const std::string& path)
{
    auto canonical = tovel_session_lib::paths::real_path (path);
    if (! canonical)
        return error ("bad folder: " + canonical.error());
    // Byte for byte: file names here are case-sensitive and need not be valid UTF-8.
    return canonical;
}

void authorize_library_root (const std::string& path)
{
    auto key = canon_key (path);
    if (! key)
        return;
    if (key->find_first_of ("\r\n") != std::string::npos)
        return;
    auto& roots = library_roots();
    std::lock_guard<std::mutex> hold (roots.lock);
    if (! roots.keys.insert (*key).second)
        return;
    write_roots_file (roots.keys);
}

Result<std::string> guard_library_root (const std::string& folder)
{
    auto key = canon_key (folder);
    if (! key)
        return key;
    {
        auto& roots = library_roots();
        std::lock_guard<std::mutex> hold (roots.lock);
        for (const auto& root : roots.keys)
            if (lies_under (*key, root))
                return key;
    }
    base::log_peer_line ("[bridge] refused unauthorized library root: " + base::quote (folder));
    return error (UNAUTHORIZED_LIBRARY_ROOT);
}
} // namespace bridge::server
