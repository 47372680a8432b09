#include "bridge/session/config_dir.h"

#include "test_support/TempHome.h"

#include <gtest/gtest.h>

namespace
{
TEST (ConfigDir, FollowsXdgThenHome)
{
    struct Case
    {
        const char* name;
        const char* xdg;  // nullptr: unset
        const char* home; // nullptr: unset
        const char* bridge;
        const char* session;
    };
    const Case cases[] = {
        { "XDG_CONFIG_HOME wins", "/x/conf", "/h", "/x/conf/TovelBridge", "/x/conf/TovelSession" },
        { "HOME when XDG is unset", nullptr, "/h", "/h/.config/TovelBridge", "/h/.config/TovelSession" },
        { "a relative XDG is ignored", "rel", "/h", "/h/.config/TovelBridge", "/h/.config/TovelSession" },
        { "nothing set gives the current folder", nullptr, nullptr, "./TovelBridge", "./TovelSession" },
        { "an empty HOME counts as unset", nullptr, "", "./TovelBridge", "./TovelSession" },
    };
    for (const auto& c : cases)
    {
        tovel_test::ScopedEnv env;
        c.xdg ? env.set ("XDG_CONFIG_HOME", c.xdg) : env.unset ("XDG_CONFIG_HOME");
        c.home ? env.set ("HOME", c.home) : env.unset ("HOME");
        EXPECT_EQ (tovel_session_lib::config_dir().string(), c.bridge) << c.name;
        EXPECT_EQ (tovel_session_lib::session_dir().string(), c.session) << c.name;
    }
}
} // namespace
