#pragma once
// What tovel-bridge's command line asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::server
{
/** The request an ordinary launch hands to a copy that already runs. */
enum class LaunchRequest
{
    Connect,
    Settings,
    Restart
};

/** The command line, read once; options match whole arguments, exactly. */
struct LaunchOptions
{
    /** Reads the arguments; args[0] is the program path. */
    static LaunchOptions parse (const std::vector<std::string>& args);

    /** True when some argument after the program path is exactly the option. */
    bool has (std::string_view option) const;

    std::vector<std::string> args;
    /** "--identity" as argument 1. */
    bool identity = false;
    /** "--finish-uninstall" as argument 1: run the removal helper. */
    bool finish_uninstall_helper = false;
    /** "--wait-for-restart-parent" was given; restart_parent holds the process id when valid. */
    bool restart_requested = false;
    std::optional<uint32_t> restart_parent;
    /** The first argument whose lower-cased text begins "tovelsession:", if any. */
    std::optional<std::string> link;
};

/** A process id after "--wait-for-restart-parent": unsigned 32-bit decimal, one leading "+"
    allowed; nothing for anything else. */
std::optional<uint32_t> parse_restart_parent (std::string_view text);

/** The request forwarded when no link decides it: "--from-web", then "--restart-after-update",
    then "--settings", then "--startup", else Settings. */
LaunchRequest launch_request_without_link (const LaunchOptions& options);

/** True when the text's ASCII-lower-cased form begins with "tovelsession:". */
bool is_link_argument (std::string_view text);
} // namespace bridge::server
