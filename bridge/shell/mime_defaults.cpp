/*
 * Removes one desktop entry from the user's MIME association files and copies every other line
 * unchanged. A single line filter serves both formats: in mimeapps.list it edits the key of one
 * MIME type, in mimeinfo.cache every key of the cache section. When the filter drops nothing it
 * returns nothing, and the file is not written. Files that cannot be resolved or read are passed
 * over and a failed write is only logged, so the caller gets no result.
 */
#include "bridge/shell/mime_defaults.h"

#include "bridge/base/log.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/file_io.h"

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace bridge::shell
{
namespace
{
    namespace fs = std::filesystem;

    // The result points into the caller's text and lives only as long as that does. Blank text
    // gives an empty view.
    std::string_view trimmed (std::string_view text)
    {
        const auto first = text.find_first_not_of (" \t\r");
        if (first == std::string_view::npos)
            return {};
        return text.substr (first, text.find_last_not_of (" \t\r") - first + 1);
    }

    /** Drops `entry` from the ;-separated values of the keys `wanted` picks in the section; a key
        left without values loses its line. Nothing when no value was dropped. */
    std::optional<std::string> without_value (std::string_view text, std::string_view section, std::string_view entry,
                                              const std::function<bool (std::string_view key)>& wanted)
    {
        std::string header ("[");
        header.append (section).append ("]");
        std::string out;
        bool in_section = false, changed = false;
        for (size_t at = 0; at < text.size();)
        {
            const size_t feed = std::min (text.find ('\n', at), text.size());
            // Splits off a CRLF ending so it can be put back as it was. For "a=b;\r\n", feed is 5
            // and end is 4, the line is "a=b;", the ending has two characters and the next line
            // starts at 6.
            const size_t end = feed > at && text[feed - 1] == '\r' ? feed - 1 : feed;
            const std::string_view line = text.substr (at, end - at);
            // A last line without a line feed gets an empty ending, so none is added to the file.
            const std::string_view ending = text.substr (end, feed - end + (feed < text.size() ? 1 : 0));
            at = end + ending.size();
            const std::string_view bare = trimmed (line);
            // Any other header switches the flag off again, which ends the wanted section.
            if (bare.starts_with ('['))
                in_section = bare == header;
            const size_t equals = line.find ('=');
            if (! in_section || bare.starts_with ('#') || equals == std::string_view::npos || ! wanted (trimmed (line.substr (0, equals))))
            {
                out.append (line).append (ending);
                continue;
            }
            std::vector<std::string_view> kept;
            bool dropped = false;
            const std::string_view values = line.substr (equals + 1);
            // The bound includes the size itself, so the piece after the last semicolon is looked
            // at too. "a;b;" gives a, b and an empty piece, which is not kept.
            for (size_t from = 0; from <= values.size();)
            {
                const size_t semicolon = std::min (values.find (';', from), values.size());
                const std::string_view value = trimmed (values.substr (from, semicolon - from));
                from = semicolon + 1;
                if (value == entry)
                    dropped = true;
                else if (! value.empty())
                    kept.push_back (value);
            }
            // A line without the entry is copied whole, with its spacing and any empty values.
            if (! dropped)
            {
                out.append (line).append (ending);
                continue;
            }
            changed = true;
            // Nothing is appended, not even the line ending, so no blank line or empty key
            // remains.
            if (kept.empty())
                continue;
            // Keeps the key, the equals sign and the blanks after it. Dropping a.desktop from
            // "text/html= a.desktop;b.desktop" gives "text/html= b.desktop;", the last value
            // gaining a semicolon it did not have.
            out.append (line.substr (0, equals + 1)).append (values.substr (0, values.find_first_not_of (" \t")));
            for (const auto value : kept)
                out.append (value).append (";");
            out.append (ending);
        }
        if (! changed)
            return std::nullopt;
        return out;
    }

    /** Rewrites the file with what `edit` makes of it, keeping who may read it; a file that does
        not exist or that the edit leaves alone is not written. */
    void rewrite (const fs::path& file, const std::function<std::optional<std::string> (std::string_view)>& edit)
    {
        std::error_code failure;
        // A dotfile manager's link stays a link: the file it points at is the one to change.
        const fs::path target = fs::canonical (file, failure);
        // A missing file and a link that leads nowhere both end here.
        if (failure)
            return;
        const auto text = tovel_session_lib::read_file (target);
        if (! text.ok())
            return;
        const auto edited = edit (*text);
        if (! edited)
            return;
        struct stat status {};
        // The mask 077 picks the permission bits of group and others. Mode 0600 leaves 0, so the
        // new file is for the owner only; mode 0644 leaves 044 and gets the default access, as
        // does a failed stat.
        const bool private_file = ::stat (target.c_str(), &status) == 0 && (status.st_mode & 077) == 0;
        const auto written = tovel_session_lib::replace_file (
            target, *edited, private_file ? tovel_session_lib::FileAccess::OwnerOnly : tovel_session_lib::FileAccess::Default);
        if (! written.ok())
            bridge::base::log_line ("[bridge] could not update " + target.string() + ": " + written.error());
    }
} // namespace

std::optional<std::string> without_default_application (std::string_view text, std::string_view mime_type,
                                                        std::string_view entry)
{
    // The key must equal the MIME type exactly, letter case included.
    return without_value (text, "Default Applications", entry, [mime_type] (std::string_view key) { return key == mime_type; });
}

std::optional<std::string> without_cached_application (std::string_view text, std::string_view entry)
{
    return without_value (text, "MIME Cache", entry, [] (std::string_view) { return true; });
}

void forget_default_application (std::string_view mime_type, std::string_view entry)
{
    const auto defaults = [&] (std::string_view text) { return without_default_application (text, mime_type, entry); };
    const fs::path config = tovel_session_lib::user_config_root(), data = tovel_session_lib::user_data_root();
    // Joined to an empty root, the path would be relative to the working directory, so that root
    // is skipped.
    if (! config.empty())
        rewrite (config / "mimeapps.list", defaults);
    if (data.empty())
        return;
    rewrite (data / "applications/mimeapps.list", defaults);
    // The cache lists applications under each type, so the entry is dropped from all keys and not
    // just the given one.
    rewrite (data / "applications/mimeinfo.cache", [&] (std::string_view text) { return without_cached_application (text, entry); });
}
} // namespace bridge::shell
