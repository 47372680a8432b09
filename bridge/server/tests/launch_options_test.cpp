/*
 * Checks how the bridge reads its command line, without starting a process. One test parses the
 * process number of a restart parent, one turns the parsed options into the request passed to a
 * running copy, and one covers arguments whose meaning depends on their position. All three are
 * tables run through the parsing functions, so a new rule mostly needs a new row.
 */
#include "bridge/server/launch_options.h"

#include <gtest/gtest.h>

namespace
{
using namespace bridge::server;

TEST (LaunchOptions, RestartParentIsAnUnsigned32BitNumber)
{
    struct Case
    {
        const char* text;
        std::optional<uint32_t> pid;
    };
    // 4294967295 is the largest value of 32 bits; one more is refused and does not wrap round to
    // 0. The row of twenty nines would not fit 64 bits either. A single leading plus is allowed,
    // but blanks, a minus or trailing letters make the whole text invalid.
    const Case cases[] = {
        { "4242", 4242u },
        { "+4242", 4242u },
        { "0", 0u },
        { "4294967295", 4294967295u },
        { "4294967296", std::nullopt },
        { "99999999999999999999", std::nullopt },
        { "-1", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "", std::nullopt },
        { "++1", std::nullopt },
        { "12x", std::nullopt },
        { " 12", std::nullopt },
    };
    // The quotes make an empty text or a leading blank visible in a failure message.
    for (const auto& c : cases)
        EXPECT_EQ (parse_restart_parent (c.text), c.pid) << '"' << c.text << '"';
}

TEST (LaunchOptions, ForwardedRequestFollowsTheRuleOrderNotTheArgumentOrder)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        LaunchRequest request;
    };
    // Together the rows give the order --from-web, --restart-after-update, --settings, --startup,
    // with the settings as the fallback. The first argument is the program path and is skipped, so
    // a lone "--startup" there has no effect.
    const Case cases[] = {
        { "nothing asks for the settings", { "bridge" }, LaunchRequest::Settings },
        { "--startup connects", { "bridge", "--startup" }, LaunchRequest::Connect },
        { "--settings beats --startup", { "bridge", "--startup", "--settings" }, LaunchRequest::Settings },
        { "--from-web beats a later --restart-after-update", { "bridge", "--restart-after-update", "--from-web" }, LaunchRequest::Connect },
        { "--restart-after-update beats --settings", { "bridge", "--settings", "--restart-after-update" }, LaunchRequest::Restart },
        { "the program path is not an option", { "--startup" }, LaunchRequest::Settings },
        { "options match exactly", { "bridge", "--Startup", "--startup=1" }, LaunchRequest::Settings },
    };
    for (const auto& c : cases)
        EXPECT_EQ (launch_request_without_link (LaunchOptions::parse (c.args)), c.request) << c.name;
}

TEST (LaunchOptions, ArgumentsThatCountOnlyInTheirPlace)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        bool identity;
        bool finish_helper;
        std::optional<std::string> link;
        bool restart;
        std::optional<uint32_t> parent;
    };
    // The helper options count only directly after the program path, while a link or a restart
    // option is found further along. Matching a link ignores the case of its scheme but keeps the
    // text as given. Of two restart options the first decides, so "+7" followed later by "9" gives
    // 7.
    const Case cases[] = {
        { "--identity first", { "b", "--identity" }, true, false, {}, false, {} },
        { "--identity second", { "b", "--startup", "--identity" }, false, false, {}, false, {} },
        { "--finish-uninstall first", { "b", "--finish-uninstall" }, false, true, {}, false, {} },
        { "--finish-uninstall second", { "b", "--x", "--finish-uninstall" }, false, false, {}, false, {} },
        { "a link in capitals, the first one only", { "b", "TovelSession://connect?a", "tovelsession://b" }, false, false,
          "TovelSession://connect?a", false, {} },
        { "the program path is never a link", { "tovelsession://x" }, false, false, {}, false, {} },
        { "the parent after the first restart option", { "b", "--wait-for-restart-parent", "+7", "--wait-for-restart-parent", "9" },
          false, false, {}, true, 7u },
        { "a restart option last has no parent", { "b", "--wait-for-restart-parent" }, false, false, {}, true, {} },
    };
    for (const auto& c : cases)
    {
        const auto options = LaunchOptions::parse (c.args);
        EXPECT_EQ (options.identity, c.identity) << c.name;
        EXPECT_EQ (options.finish_uninstall_helper, c.finish_helper) << c.name;
        EXPECT_EQ (options.link, c.link) << c.name;
        // A restart can be requested without a usable parent, so the two fields are checked apart.
        EXPECT_EQ (options.restart_requested, c.restart) << c.name;
        EXPECT_EQ (options.restart_parent, c.parent) << c.name;
    }
}
} // namespace
