// tovel-bridge's command line as a link launch brings it: the arguments (split at NUL bytes) read
// for their options and link, and every argument checked as a Connect link, as start-up does. A web
// page chooses the link. Tabs and line breaks anywhere in a link are dropped before it is parsed, so
// a link must be judged the same without them.
#include "bridge/server/launch_options.h"
#include "bridge/shell/connect_url.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace bridge::server;
    const std::string_view text (reinterpret_cast<const char*> (data), size);
    std::vector<std::string> args { "tovel-bridge" };
    for (std::size_t at = 0; at <= text.size();)
    {
        const auto end = std::min (text.find ('\0', at), text.size());
        args.emplace_back (text.substr (at, end - at));
        at = end + 1;
    }
    const auto options = LaunchOptions::parse (args);
    (void) launch_request_without_link (options);
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        std::string bare = args[i];
        std::erase_if (bare, [] (char c) { return c == '\t' || c == '\n' || c == '\r'; });
        if (bridge::shell::parse_connect_url (args[i]) != bridge::shell::parse_connect_url (bare))
            std::abort();
    }
    return 0;
}
