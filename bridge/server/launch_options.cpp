/*
 * Turns the argument list into flags, a parent process id and a link, and picks the request to
 * forward when no link decides it. Scans start at index 1, so the program path never matches an
 * option. launch_request_without_link searches the copy of the arguments that parse keeps, so
 * without a parse it falls through to Settings.
 */
#include "bridge/server/launch_options.h"

#include <algorithm>

namespace bridge::server
{
std::optional<uint32_t> parse_restart_parent (std::string_view text)
{
    if (! text.empty() && text.front() == '+')
        text.remove_prefix (1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t> (c - '0');
        // Checked after each digit, so value is below 2^32 before it is multiplied and cannot
        // wrap: 4294967295 passes, 4294967296 gives nothing.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t> (value);
}

bool is_link_argument (std::string_view text)
{
    static constexpr std::string_view PREFIX = "tovelsession:";
    if (text.size() < PREFIX.size())
        return false;
    for (size_t i = 0; i < PREFIX.size(); ++i)
    {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
        if (c != PREFIX[i])
            return false;
    }
    return true;
}

bool LaunchOptions::has (std::string_view option) const
{
    // An empty list has no program path to skip; begin() + 1 would pass its end.
    return std::find (args.begin() + (args.empty() ? 0 : 1), args.end(), option) != args.end();
}

LaunchOptions LaunchOptions::parse (const std::vector<std::string>& args)
{
    LaunchOptions options;
    options.args = args;
    options.identity = args.size() > 1 && args[1] == "--identity";
    options.finish_uninstall_helper = args.size() > 1 && args[1] == "--finish-uninstall";
    for (size_t i = 1; i < args.size(); ++i)
    {
        if (args[i] == "--wait-for-restart-parent")
        {
            // Set before the id is read, so a missing or invalid id still counts as a restart
            // request.
            options.restart_requested = true;
            if (i + 1 < args.size())
                options.restart_parent = parse_restart_parent (args[i + 1]);
            break;
        }
    }
    for (size_t i = 1; i < args.size(); ++i)
    {
        if (is_link_argument (args[i]))
        {
            options.link = args[i];
            break;
        }
    }
    return options;
}

LaunchRequest launch_request_without_link (const LaunchOptions& options)
{
    // The order of these tests decides, not that of the arguments: "--settings --from-web" gives
    // Connect.
    if (options.has ("--from-web"))
        return LaunchRequest::Connect;
    if (options.has ("--restart-after-update"))
        return LaunchRequest::Restart;
    if (options.has ("--settings"))
        return LaunchRequest::Settings;
    if (options.has ("--startup"))
        return LaunchRequest::Connect;
    return LaunchRequest::Settings;
}
} // namespace bridge::server
