/*
 * Tests what happens to the audio engines when the last browser tab leaves. Each TabGuard counts
 * as one connected tab; when the count falls to 0, the generation in IDLE_GEN goes up and is
 * passed to the last_tab_left service. arm_idle_teardown waits for the grace time, silences the
 * engines, waits for the idle time and shuts them down, and it gives up if a tab has returned or a
 * newer generation has begun. The count, the generation and the installed services are shared by
 * the whole process, so each test sets up the service it needs.
 */
#include "bridge/server/idle_teardown.h"

#include "bridge/server/session_services.h"
#include "test_support/bridge/shared_engine_fixture.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace bridge::server;

TEST (IdleTeardown, IdleMillisecondsFromTheEnvironment)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> value;
        std::uint64_t ms;
    };
    // No row has this number as a valid input, so a result of 2500 can only mean that the text was
    // rejected.
    constexpr std::uint64_t fallback = 2500;
    // Valid text is one optional plus followed by digits only, with a value that fits 64 bits.
    // 2^64 - 1 is accepted as it stands; one more gives the fallback, where wrapping round would
    // give 0 and no waiting time at all.
    const std::vector<Case> cases = {
        { "unset", std::nullopt, fallback },
        { "empty", "", fallback },
        { "zero is valid", "0", 0 },
        { "digits", "500", 500 },
        { "a leading plus", "+500", 500 },
        { "leading zeros", "0042", 42 },
        { "a leading blank", " 500", fallback },
        { "a trailing blank", "500 ", fallback },
        { "a minus", "-1", fallback },
        { "exponent form", "5e2", fallback },
        { "a plus alone", "+", fallback },
        { "two pluses", "++5", fallback },
        { "hexadecimal", "0x10", fallback },
        { "a fraction", "1.5", fallback },
        { "not text", "\xff", fallback },
        { "the largest 64-bit value", "18446744073709551615", 18446744073709551615ull },
        { "2^64 overflows", "18446744073709551616", fallback },
        { "far beyond 64 bits", "99999999999999999999999", fallback },
    };
    tovel_test::ScopedEnv env;
    for (const auto& c : cases)
    {
        if (c.value)
            env.set (IDLE_GRACE_VARIABLE, *c.value);
        else
            env.unset (IDLE_GRACE_VARIABLE);
        EXPECT_EQ (idle_ms (IDLE_GRACE_VARIABLE, fallback), c.ms) << c.name;
    }
    env.set (IDLE_SHUTDOWN_VARIABLE, "+7");
    EXPECT_EQ (idle_ms (IDLE_SHUTDOWN_VARIABLE, DEFAULT_IDLE_SHUTDOWN_MS), 7u);
    env.unset (IDLE_SHUTDOWN_VARIABLE);
    // The default is 300000 ms, which is five minutes.
    EXPECT_EQ (idle_ms (IDLE_SHUTDOWN_VARIABLE, DEFAULT_IDLE_SHUTDOWN_MS), 300000u);
}

TEST (IdleTeardown, TabsAreCountedAndTheLastOneStartsAGeneration)
{
    // A tab left over from elsewhere would keep the count from reaching 0, and no generation would
    // start.
    ASSERT_EQ (CONNECTED_TABS.load(), 0u);
    std::vector<std::uint64_t> armed;
    auto services = shipped_session_services();
    // Records the generations in place of starting a teardown.
    services.last_tab_left = [&armed] (std::uint64_t generation) { armed.push_back (generation); };
    ASSERT_TRUE (install_session_services (std::move (services)).ok());
    // The counter is never expected to start at 0, so the checks below are relative to this value.
    const auto generation = IDLE_GEN.load();
    {
        // Held in an optional so that the tab can leave at a chosen moment by reset.
        std::optional<TabGuard> first (std::in_place);
        {
            TabGuard second;
            EXPECT_EQ (CONNECTED_TABS.load(), 2u);
        }
        EXPECT_EQ (CONNECTED_TABS.load(), 1u);
        EXPECT_EQ (IDLE_GEN.load(), generation) << "a tab is still connected";
        first.reset();
        EXPECT_EQ (CONNECTED_TABS.load(), 0u);
        EXPECT_EQ (IDLE_GEN.load(), generation + 1);
    }
    {
        TabGuard returning;
        EXPECT_EQ (CONNECTED_TABS.load(), 1u);
    }
    EXPECT_EQ (IDLE_GEN.load(), generation + 2) << "each time the count falls to 0";
    EXPECT_EQ (armed, (std::vector<std::uint64_t> { generation + 1, generation + 2 })) << "with the new generation";
    // The installed service refers to the local vector above, so it has to be replaced before the
    // test returns.
    ASSERT_TRUE (wire_session_services().ok());
}
} // namespace

namespace
{
using bridge_test::eventually;
using bridge_test::in_order;
namespace vh = tovel_session_lib::vst3_host;

// This text contains the grace time and so fits only a teardown armed with 0 ms. SILENCING is just
// the start of a line that goes on with the number of plug-ins.
const std::string ARMED_AT_ONCE = "[bridge] last browser gone \u2014 engine teardown armed (silence in 0ms)\n";
const std::string CANCELLED = "[bridge] browser returned within the grace window \u2014 teardown cancelled\n";
const std::string SILENCING = "[bridge] no browser connected \u2014 stopping transport, silencing ";
const std::string SHUTTING_DOWN = "[bridge] still idle \u2014 shutting the audio engine down\n";

class IdleEngines : public bridge_test::SharedEngineServerTest
{
protected:
    // The tests arm the teardown themselves, unless they wire the shipped one.
    void SetUp() override
    {
        SharedEngineServerTest::SetUp();
        auto services = shipped_session_services();
        services.last_tab_left = [] (std::uint64_t) {};
        ASSERT_TRUE (install_session_services (std::move (services)).ok());
    }

    /** The last tab leaves with no teardown armed; the generation it started. */
    static std::uint64_t last_tab_leaves()
    {
        {
            // The guard must end in its own scope before the generation is read. Read earlier, the
            // number would be the old one and the teardown would stand down as outdated.
            TabGuard tab;
        }
        return IDLE_GEN.load();
    }
};

TEST_F (IdleEngines, LastTabLeavingSilencesAtOnceAndShutsDownAfterTheIdleTime)
{
    start_with_tracks ({ "t1" });
    home.env().set (IDLE_GRACE_VARIABLE, "0");
    home.env().set (IDLE_SHUTDOWN_VARIABLE, "300");
    ASSERT_TRUE (wire_session_services().ok());
    // Marks how much the engine had been sent so far, so that only the teardown's own commands are
    // checked.
    const std::size_t before = engine_input().size();
    {
        TabGuard tab;
    }
    ASSERT_TRUE (eventually ([] { return ! vh::engine_running(); })) << bridge_log();
    // Transport, levels and notes are stopped before the engine is told to quit, so it falls
    // silent first.
    EXPECT_TRUE (in_order (engine_input().substr (before), { "transport stop\n", "master 0\n", "master_input 0\n",
                                                             "t t1 panic\n", "quit\n" }))
        << engine_input().substr (before);
    EXPECT_TRUE (in_order (bridge_log(), { ARMED_AT_ONCE, SILENCING + "1 plugin(s)\n", SHUTTING_DOWN })) << bridge_log();
}

TEST_F (IdleEngines, TabReturningKeepsTheEngines)
{
    struct Case
    {
        const char* name;
        std::uint64_t grace, idle;
        bool afterSilencing;
        bool leavesAgain; // a newer teardown generation starts; the older one stands down
    };
    // With a grace of 2000 ms the tab is back long before the wait ends, and the short idle time
    // would soon expose a missed cancellation. The last row turns this round: no grace, and an
    // idle time of a minute, so that the return falls between silencing and shutdown.
    const Case cases[] = {
        { "a tab returns within the grace", 2000, 100, false, false },
        { "a tab comes and goes within the grace", 2000, 100, false, true },
        { "a tab returns after the silencing", 0, 60000, true, false },
    };
    start_with_tracks ({ "t1" });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // All rows share one engine and one log, so each looks only at what was added after these
        // positions.
        const std::size_t logged = bridge_log().size();
        const std::size_t read = stdin_so_far().size();
        // The arguments are evaluated on this thread, so the last tab has left and its generation
        // is fixed before the new tab below connects.
        std::thread teardown (arm_idle_teardown, c.grace, last_tab_leaves(), c.idle);
        if (c.afterSilencing)
        {
            EXPECT_TRUE (eventually ([&] { return bridge_log().find (SILENCING, logged) != std::string::npos; }));
        }
        std::optional<TabGuard> back (std::in_place);
        // The count is 0 again, so by the count alone the older teardown would carry on. Only the
        // newer generation tells it that its turn is over.
        if (c.leavesAgain)
            back.reset();
        // The returned tab must stay connected until the teardown has ended, so the join comes
        // before the reset.
        teardown.join();
        back.reset();

        const std::string log = bridge_log().substr (logged);
        EXPECT_EQ (log.find (SHUTTING_DOWN), std::string::npos) << log;
        EXPECT_EQ (log.find (SILENCING) != std::string::npos, c.afterSilencing) << log;
        // The cancellation is logged only within the grace time. A tab that returns after the
        // silencing prevents the shutdown without this line.
        EXPECT_EQ (log.find (CANCELLED) != std::string::npos, ! c.afterSilencing) << log;
        EXPECT_TRUE (vh::engine_running());
        const std::string input = stdin_so_far().substr (read);
        EXPECT_EQ (input.find ("transport stop") != std::string::npos, c.afterSilencing) << input;
        EXPECT_EQ (input.find ("quit"), std::string::npos) << input;
    }
}

// The teardown has decided to silence and is held up on the engine record; a tab admitted in that
// moment must still call the silencing off.
TEST_F (IdleEngines, TabAdmittedJustBeforeTheSilencingKeepsItsEngines)
{
    start_with_tracks ({ "t1" });
    const std::size_t read = stdin_so_far().size();
    // Declared outside the locked scope so that the tab is still connected when the teardown is
    // joined.
    std::optional<TabGuard> back;
    std::thread teardown;
    {
        std::unique_lock<std::mutex> engineRecord (vh::MULTI_PROC.lock);
        teardown = std::thread (arm_idle_teardown, 0, last_tab_leaves(), 60000);
        // The log line proves that the teardown is under way, while the lock held here keeps it
        // from silencing. The tab connects before the lock is released, so the teardown has to
        // look for tabs again once it has the lock.
        EXPECT_TRUE (eventually ([] { return bridge_log().find (ARMED_AT_ONCE) != std::string::npos; }));
        back.emplace();
    }
    teardown.join();
    const std::string log = bridge_log();
    EXPECT_NE (log.find (CANCELLED), std::string::npos) << log;
    EXPECT_EQ (log.find ("no browser connected"), std::string::npos) << log;
    EXPECT_TRUE (vh::engine_running());
    EXPECT_EQ (stdin_so_far().substr (read).find ("transport stop"), std::string::npos);
}

TEST_F (IdleEngines, ShutdownEngine)
{
    shutdown_engine ("Tovel Bridge app exited");
    EXPECT_EQ (bridge_log(), "") << "with no engine running nothing is logged";

    start_with_tracks ({ "t1" });
    const std::size_t before = engine_input().size();
    shutdown_engine ("Quit selected from the Tovel Bridge menu bar");
    // Checked without waiting: the engine is already down when shutdown_engine returns.
    EXPECT_FALSE (vh::engine_running());
    EXPECT_TRUE (in_order (engine_input().substr (before), { "transport stop\n", "master 0\n", "t t1 panic\n", "quit\n" }))
        << engine_input().substr (before);
    // The reason handed in ends up in the log, so the caller's text tells why the engine went
    // down.
    EXPECT_TRUE (in_order (bridge_log(), { "[bridge] shutting the audio engine down \u2014 Quit selected from the Tovel Bridge menu bar\n",
                                           "[bridge] engine down\n" }))
        << bridge_log();
}
} // namespace
