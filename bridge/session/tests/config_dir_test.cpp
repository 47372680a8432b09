/*
 * Checks how the two config folders and the user data root follow from XDG_CONFIG_HOME,
 * XDG_DATA_HOME and HOME. One table drives the test: each row puts the variables in place, then
 * compares the three resolved paths as exact strings.
 */
#include "bridge/session/core/config_dir.h"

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
        // With no usable variable the data root is expected to be an empty path, while the two
        // folders above fall back to "./".
        const char* data; // with XDG_DATA_HOME set like XDG_CONFIG_HOME
    };
    const Case cases[] = {
        { "XDG_CONFIG_HOME wins", "/x/conf", "/h", "/x/conf/TovelBridge", "/x/conf/TovelSession", "/x/conf" },
        { "HOME when XDG is unset", nullptr, "/h", "/h/.config/TovelBridge", "/h/.config/TovelSession", "/h/.local/share" },
        { "a relative XDG is ignored", "rel", "/h", "/h/.config/TovelBridge", "/h/.config/TovelSession", "/h/.local/share" },
        { "nothing set gives the current folder", nullptr, nullptr, "./TovelBridge", "./TovelSession", "" },
        { "an empty HOME counts as unset", nullptr, "", "./TovelBridge", "./TovelSession", "" },
    };
    for (const auto& c : cases)
    {
        tovel_test::ScopedEnv env;
        // Each row sets or unsets all three variables, so no row depends on the environment the
        // test was started in or on the row before it.
        for (const char* variable : { "XDG_CONFIG_HOME", "XDG_DATA_HOME" })
            c.xdg ? env.set (variable, c.xdg) : env.unset (variable);
        c.home ? env.set ("HOME", c.home) : env.unset ("HOME");
        EXPECT_EQ (tovel_session_lib::config_dir().string(), c.bridge) << c.name;
        EXPECT_EQ (tovel_session_lib::session_dir().string(), c.session) << c.name;
        EXPECT_EQ (tovel_session_lib::user_data_root().string(), c.data) << c.name;
    }
}
} // namespace
