/*
 * Keeps one project name for the whole process and cleans names before they are stored.
 * bridge_set_project takes the name from the arguments, strips it with clean_project_name and
 * stores it under a mutex; project_name returns a copy made under the same lock.
 */
#include "bridge/server/project_name.h"

#include "bridge/server/command_args.h"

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

// The length of the UTF-8 sequence a lead byte opens; 1 for a stray byte, which stays one character.
std::size_t sequence_length (unsigned char lead)
{
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}
} // namespace

std::string clean_project_name (std::string_view text)
{
    std::string out;
    // Counts characters, not bytes, so the limit does not cut a multi-byte character in half.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < MAX_PROJECT_NAME_CHARS;)
    {
        const auto lead = static_cast<unsigned char> (text[i]);
        // Capped at the bytes left, so a sequence cut off at the end of the text is not read past
        // it.
        std::size_t length = std::min (sequence_length (lead), text.size() - i);
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char> (text[i + k]) & 0xC0) != 0x80)
            {
                // A broken sequence ends before the first byte that does not continue it: E2 41
                // yields E2 alone, and 41 is then examined as its own character.
                length = k;
                break;
            }
        const bool c0 = lead < 0x20 || lead == 0x7F;
        // U+0080..U+009F are C2 80..C2 9F.
        const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char> (text[i + 1]) <= 0x9F;
        // Dropped control characters do not use up the limit.
        if (! c0 && ! c1)
        {
            out.append (text.substr (i, length));
            ++kept;
        }
        i += length;
    }
    return out;
}

std::string project_name()
{
    std::lock_guard guard (PROJECT_NAME.lock);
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
