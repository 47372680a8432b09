/*
 * Checks how commands are put into classes and how many of each class a connection may send per
 * second. The limiter tests hand RateLimiter a clock that moves only when told to, then call check
 * until a budget is spent and step the time to the edge of a window. The log test calls
 * note_refusal directly and reads the warnings it leaves. The classify tests compare the class
 * list with the router's command table in both directions, so a name added to just one of them
 * fails.
 */
#include "bridge/server/protocol/command_class.h"

#include "bridge/base/log.h"
#include "bridge/server/commands/router.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace
{
using namespace bridge::server;
using namespace bridge::base;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct ManualClock
{
    // The start is a known instant because a test below sets the time absolutely, to 1001 s, and
    // counts on exactly one second having passed since here.
    Instant now = Instant() + 1000s;
    RateLimiter::Clock source()
    {
        // The function keeps a pointer to this clock, so the clock must outlive the limiter and
        // must not be moved to another address. The tests declare it first, which destroys it
        // last.
        return [this] { return now; };
    }
};

TEST (RateLimiter, EachClassHasItsBudgetPerWindow)
{
    struct Case
    {
        const char* name;
        Class kind;
        std::string refusal;
    };
    const Case cases[] = {
        { "control commands", Class::Cheap, "rate limit: too many control commands (max 400/s)" },
        { "audio commands", Class::Audio, "rate limit: too many audio commands (max 1500/s)" },
        { "filesystem commands", Class::Fs, "rate limit: too many filesystem commands (max 20/s)" },
        { "native commands", Class::Expensive, "rate limit: too many native commands (max 5/s)" },
    };
    for (const auto& c : cases)
    {
        ManualClock clock;
        RateLimiter limiter (clock.source());
        for (std::uint32_t i = 0; i < budget (c.kind); ++i)
        {
            // The steps are small enough for the largest budget to fit in one window: 1500 audio
            // commands take 1.5 ms.
            clock.now += 1us;
            ASSERT_TRUE (limiter.check (c.kind).ok()) << c.name << ": command " << i + 1 << " is within the budget";
        }
        const auto over = limiter.check (c.kind);
        EXPECT_EQ (over.error(), c.refusal) << c.name << ": one more is refused";

        // Even for audio this reaches only 1000.9915 s, still inside the window that ends at 1001
        // s.
        clock.now += 990ms;
        EXPECT_FALSE (limiter.check (c.kind).ok()) << c.name << ": refused commands stay counted until the window ends";
        // The first window runs from the limiter's construction at 1000 s. The first check came at
        // 1000.000001 s, so a window counted from there would still be open now.
        clock.now = Instant() + 1001s;
        EXPECT_TRUE (limiter.check (c.kind).ok()) << c.name << ": the first command after the window passes";
        // Counting starts at 1 because the check just above already used one command of the new
        // window.
        for (std::uint32_t i = 1; i < budget (c.kind); ++i)
            ASSERT_TRUE (limiter.check (c.kind).ok()) << c.name << ": the new window has the whole budget";
        EXPECT_FALSE (limiter.check (c.kind).ok()) << c.name << ": and no more";
    }
}

TEST (RateLimiter, WindowStartsAtTheFirstCommandAfterItRanOut)
{
    ManualClock clock;
    RateLimiter limiter (clock.source());
    // The five commands below are sent at 1005 s and open a new window there. The refusal is then
    // tried at 1005.9 s and the pass at 1006 s, so exactly one second is already enough.
    clock.now += 5s; // idle long past the admission window
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE (limiter.check (Class::Expensive).ok());
    clock.now += 900ms; // 0.9 s into the window the first command started, not a fixed grid
    EXPECT_FALSE (limiter.check (Class::Expensive).ok());
    clock.now += 100ms;
    EXPECT_TRUE (limiter.check (Class::Expensive).ok()) << "one whole second after the window's start";
}

// Six native and 21 filesystem commands are one more than their budgets of 5 and 20, so both
// classes have a refusal behind them. The clock stands still throughout, so no new window can hide
// a budget shared between classes.
TEST (RateLimiter, ClassesAreIndependent)
{
    ManualClock clock;
    RateLimiter limiter (clock.source());
    for (int i = 0; i < 6; ++i)
        (void) limiter.check (Class::Expensive);
    for (int i = 0; i < 21; ++i)
        (void) limiter.check (Class::Fs);
    for (std::uint32_t i = 0; i < budget (Class::Cheap); ++i)
        ASSERT_TRUE (limiter.check (Class::Cheap).ok()) << "native and filesystem refusals leave the control budget whole";
    EXPECT_TRUE (limiter.check (Class::Audio).ok());
}

// The return value says whether a line was written. Silent refusals still count, and the count
// covers all classes together: one logged, two silent and one logged make the 4 in the last line.
TEST (RateLimiter, RefusalLogIsThrottledToOneLineASecond)
{
    tovel_test::TempHome home;
    ManualClock clock;
    RateLimiter limiter (clock.source());
    EXPECT_TRUE (limiter.note_refusal (Class::Expensive, "vst3_load"));
    EXPECT_EQ (warnings().back(),
               "[bridge] warning: refused vst3_load (class Expensive) - over budget; 1 refused on this connection so far");
    clock.now += 200ms;
    EXPECT_FALSE (limiter.note_refusal (Class::Expensive, "vst3_load"));
    clock.now += 200ms;
    EXPECT_FALSE (limiter.note_refusal (Class::Fs, "local_library_list"));
    EXPECT_EQ (warnings().back(),
               "[bridge] warning: refused vst3_load (class Expensive) - over budget; 1 refused on this connection so far")
        << "three refusals within half a second give one line";

    // 200 + 200 + 600 ms puts this exactly one second after the logged line. The silent refusals
    // in between did not push that moment back.
    clock.now += 600ms; // one whole second after the logged line
    EXPECT_TRUE (limiter.note_refusal (Class::Audio, "vst3_pull_audio"));
    EXPECT_EQ (warnings().back(),
               "[bridge] warning: refused vst3_pull_audio (class Audio) - over budget; 4 refused on this connection so far"
               "  <- this is an AUDIO OUTAGE: the page asked for rendered audio and was refused");
    EXPECT_EQ (limiter.refused(), 4u);
}

TEST (Classify, KnowsExactlyTheRoutedAndPairingCommands)
{
    const std::set<std::string> pairing = { "bridge_pairings", "bridge_revoke_pairing", "bridge_revoke_all_pairings" };
    for (const auto& command : command_table())
        EXPECT_TRUE (classify (command.name).has_value()) << command.name << " is routed but has no class";
    for (const auto& name : pairing)
        EXPECT_EQ (classify (name), Class::Expensive) << name;
    // The other direction: a classified name must be known to the router or be one of the pairing
    // commands listed above.
    for (const auto& entry : classified_names())
        EXPECT_TRUE (find_command (entry.name) || pairing.contains (std::string (entry.name)))
            << entry.name << " has a class but no handler would ever see it";
    EXPECT_FALSE (classify ("hello")) << "hello is answered before admission only";
}

TEST (Classify, NamesAreExactAndCaseSensitive)
{
    struct Case
    {
        const char* name;
        std::optional<Class> kind;
    };
    // The last four rows rule out case folding, trimming, matching by prefix and a default class
    // for an empty name.
    const Case cases[] = {
        { "vst3_set_gain", Class::Cheap },
        { "vst3_pull_audio", Class::Audio },
        { "local_library_list", Class::Fs },
        { "vst3_load", Class::Expensive },
        { "audio_insert_request", Class::Audio },
        { "audio_insert_control", Class::Expensive },
        { "VST3_LOAD", std::nullopt },
        { "vst3_load ", std::nullopt },
        { "vst3_loa", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (classify (c.name), c.kind) << "\"" << c.name << "\"";
}
} // namespace
