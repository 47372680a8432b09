/*
 * Keeps one process-wide project name behind a mutex; bridge_set_project cleans the page's text
 * before storing it. set_project_name stores its text as given, so any other caller has to clean
 * it first.
 */
#include "bridge/server/commands/project_name.h"

#include "bridge/server/commands/command_args.h"
#include "bridge/session/core/text.h"

#include <mutex>

namespace bridge::server
{
namespace
{
struct ProjectName
{
    std::mutex lock;
    std::string text;
};

ProjectName PROJECT_NAME;
} // namespace

std::string clean_project_name (std::string_view text)
{
    std::string out;
    std::size_t kept = 0;
    // The limit counts characters kept, not bytes: 80 two-byte letters fill 160 bytes, and dropped
    // controls use up none of it.
    for (std::size_t i = 0; i < text.size() && kept < MAX_PROJECT_NAME_CHARS;)
    {
        const auto cp = tovel_session_lib::read_code_point (text, i);
        // Bytes that do not decode are kept and counted.
        const bool control = cp.valid && (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F));
        if (! control)
        {
            out.append (text.substr (i, cp.length));
            ++kept;
        }
        i += cp.length;
    }
    return out;
}

std::string project_name()
{
    std::lock_guard guard (PROJECT_NAME.lock);
    // The copy is made before the guard releases the lock.
    return PROJECT_NAME.text;
}

void set_project_name (std::string text)
{
    std::lock_guard guard (PROJECT_NAME.lock);
    PROJECT_NAME.text = std::move (text);
}
} // namespace bridge::server

namespace bridge::server::commands
{
Result<nlohmann::json> bridge_set_project (const nlohmann::json& args, std::uint64_t)
{
    set_project_name (clean_project_name (arg_str (args, "name", "")));
    return nlohmann::json();
}
} // namespace bridge::server::commands
