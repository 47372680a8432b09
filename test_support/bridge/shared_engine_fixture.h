#pragma once
// The bridge server's tests of connection clean-up and idle teardown: the session library's fake
// shared engine (its stdin logged), a temporary HOME for bridge.log, and the shipped session
// services installed before and after each test.

#include "bridge/server/session_services.h"
#include "bridge/session/core/config_dir.h"
#include "test_support/bridge/master_fixture.h"
#include "bridge/session/engines/track_load.h"
#include "test_support/Eventually.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bridge_test
{
using namespace std::chrono_literals;
namespace vh = tovel_session_lib::vst3_host;

/** Waits for the condition, looking every 10 ms, up to the time-out. */
inline bool eventually (const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s)
{
    return tovel_test::eventually (condition, timeout, 10ms);
}

/** True when every piece occurs in the text, each after the one before. */
inline bool in_order (const std::string& text, const std::vector<std::string>& pieces)
{
    std::size_t at = 0;
    for (const auto& piece : pieces)
    {
        at = text.find (piece, at);
        if (at == std::string::npos)
            return false;
        at += piece.size();
    }
    return true;
}

class SharedEngineServerTest : public engine_test::SharedEngineTest
{
protected:
    void SetUp() override
    {
        SharedEngineTest::SetUp();
        ASSERT_TRUE (bridge::server::wire_session_services().ok());
    }
    void TearDown() override
    {
        ASSERT_TRUE (bridge::server::wire_session_services().ok());
        SharedEngineTest::TearDown();
    }

    /** Starts the fake shared engine and loads the tracks into it. */
    void start_with_tracks (const std::vector<std::string>& ids)
    {
        vh::set_engine_mode (true);
        start_engine();
        for (const auto& id : ids)
        {
            const auto loaded = vh::load (engine_test::fake_master_engine(), id, bundle, std::nullopt, 44100);
            ASSERT_TRUE (loaded.ok()) << loaded.error();
        }
    }

    static std::string bridge_log() { return tovel_test::read_file (tovel_session_lib::config_dir() / "bridge.log"); }

    /** Everything the engine has read on stdin so far. */
    std::string engine_input() { return log ("e", "in"); }

    tovel_test::TempHome home;
};
} // namespace bridge_test
