/*
 * Splits, canonicalises and compares paths. real_path asks the file system and so needs an
 * existing path; components and is_inside look only at the characters. To them ".." is an ordinary
 * name, which is why is_inside needs canonical input.
 */
#include "bridge/session/core/paths.h"

#include "bridge/session/core/text.h"

#include <cerrno>
#include <cstdlib>

namespace tovel_session_lib::paths
{
std::vector<std::string> components (std::string_view path)
{
    std::vector<std::string> parts;
    const bool absolute = path.starts_with ('/');
    if (absolute)
        parts.emplace_back ("/");
    for (std::size_t at = 0; at <= path.size();)
    {
        auto end = path.find ('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const auto part = path.substr (at, end - at);
        if (! part.empty() && (part != "." || (! absolute && at == 0)))
            parts.emplace_back (part);
        // Steps past the slash; after the last part, end is the text's size, so this ends the
        // loop. "/a//./b/" gives "/", "a", "b".
        at = end + 1;
    }
    return parts;
}

Result<std::string> real_path (const std::string& path)
{
    // realpath(3) would resolve the text before the NUL and pass it as the whole.
    if (path.find ('\0') != std::string::npos)
        return error (os_error_text (EINVAL));
    char* resolved = ::realpath (path.c_str(), nullptr);
    if (resolved == nullptr)
        return error (os_error_text (errno));
    std::string out (resolved);
    std::free (resolved);
    return out;
}

bool is_inside (std::string_view path, std::string_view root)
{
    if (! root.starts_with ('/') || ! path.starts_with ('/'))
        return false;
    // "/a/" becomes "/a", so that the slash tested after the prefix is the path's own.
    while (root.size() > 1 && root.ends_with ('/'))
        root.remove_suffix (1);
    if (root == "/")
        return true;
    return path.starts_with (root) && (path.size() == root.size() || path[root.size()] == '/');
}
} // namespace tovel_session_lib::paths
