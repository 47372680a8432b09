#pragma once
// The engine-wide and master command tests: the router's dispatch against the fake engines of the
// session library's tests, with the stream-owner table cleared for the test's connections.

#include "bridge/server/commands/router.h"
#include "bridge/server/commands/stream_owners.h"
#include "bridge/server/vst3_host_binary.h"
#include "bridge/session/engines/engine_locator.h"
#include "bridge/session/engines/loopback_streams.h"
#include "test_support/bridge/master_fixture.h"
#include "dispatch_outcome.h"

#include <filesystem>
#include <string>

namespace engine_commands_test
{
using nlohmann::json;

// Connection ids no session of another test in this program hands out.
constexpr std::uint64_t TAB_A = 9401;
constexpr std::uint64_t TAB_B = 9402;

using tovel_test::text_args::call;

inline std::string not_owner (const std::string& key)
{
    return "error: not-owner: track " + key + " stream is owned by another tab";
}

class EngineCommandTest : public engine_test::SharedEngineTest
{
protected:
    void TearDown() override
    {
        tovel_session_lib::vst3_host::master_broadcast_disable();
        for (const auto tab : { TAB_A, TAB_B })
            bridge::server::release_all_streams_for (tab);
        SharedEngineTest::TearDown();
    }

    /** The call's outcome, and the lines it wrote to the shared engine after it. */
    std::pair<std::string, std::string> call_and_lines (std::uint64_t tab, const std::string& command, const std::string& args)
    {
        std::string result;
        const std::string lines = lines_written_by ([&] { result = call (tab, command, args); });
        return { result, lines };
    }

    /** vst3_master_start locates the engine before anything else, as the bridge does beside its
        own executable. The test program lives one folder away from the built engine: a link
        beside it stands in (the real engine when it is built, else the fake). The engine found is
        never started here, since each test starts its fake shared engine first. */
    static bool engine_locatable()
    {
        namespace fs = std::filesystem;
        if (bridge::server::vst3_host_binary().ok())
            return true;
        const fs::path real = TOVEL_BIN_DIR "/rackmond";
        const fs::path target = fs::exists (real) ? real : fs::path (engine_test::fake_master_engine());
        std::error_code ignored;
        fs::create_symlink (target, tovel_session_lib::engine_locator::own_folder() / "rackmond", ignored);
        return bridge::server::vst3_host_binary().ok();
    }
};
} // namespace engine_commands_test
