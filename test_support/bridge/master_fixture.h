#pragma once
// Set-up shared by the native master and engine-wide query tests: a fake shared engine with its
// logs, and the master and ownership records reset around each test.

#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/native_master.h"
#include "bridge/session/engines/shared_engine.h"
#include "test_support/Eventually.h"
#include "test_support/bridge/engine_fixture.h"

namespace engine_test
{
namespace ao = tovel_session_lib::audible_output;

class SharedEngineTest : public EngineClientTest
{
protected:
    void SetUp() override
    {
        EngineClientTest::SetUp();
        reset_master();
    }
    void TearDown() override
    {
        vh::master_stop();
        EngineClientTest::TearDown();
        reset_master();
    }
    static void reset_master()
    {
        vh::master_stop();
        ao::AUDIBLE_OWNER.store (0);
        vh::NATIVE_AUDIBLE_ACQUIRED.store (false);
    }

    /** Starts the fake shared engine at the rate, its logs under the stem "e". */
    void start_engine (double rate = 44100)
    {
        log_to ("e");
        env.set ("TOVEL_FAKE_MASTER_LOG", (dir.path() / "e.master").string());
        env.set ("TOVEL_FAKE_STAMP_LOG", (dir.path() / "e.stamp").string());
        const auto started = vh::ensure_multi (fake_master_engine(), std::nullopt, rate);
        ASSERT_TRUE (started.ok()) << started.error();
    }

    /** What the engine read on stdin; a marker line written last makes sure all has arrived. */
    std::string stdin_so_far()
    {
        const std::string marker = "mark " + std::to_string (++marks);
        vh::multi_global_write (marker);
        for (int i = 0; i < 500; ++i)
        {
            const std::string text = log ("e", "in");
            if (const auto at = text.find (marker + "\n"); at != std::string::npos)
                return text.substr (0, at);
            std::this_thread::sleep_for (5ms);
        }
        ADD_FAILURE() << "the engine never read " << marker;
        return log ("e", "in");
    }

    /** The lines the action wrote, without earlier lines and markers. */
    std::string lines_written_by (const std::function<void()>& action)
    {
        const size_t before = stdin_so_far().size();
        action();
        std::string text = stdin_so_far().substr (before);
        for (size_t at; (at = text.find ("mark ")) != std::string::npos;)
            text.erase (at, text.find ('\n', at) + 1 - at);
        return text;
    }

    static bool connected()
    {
        std::lock_guard<std::mutex> hold (vh::MASTER_CONN.lock);
        return vh::MASTER_CONN.connection != nullptr;
    }
    static bool wait_connected (std::chrono::milliseconds timeout = 4s)
    {
        return tovel_test::eventually (connected, timeout, 5ms);
    }
    static std::string owner() { return std::string (ao::owner_name (ao::AUDIBLE_OWNER.load())); }

    int marks = 0;
};
} // namespace engine_test
