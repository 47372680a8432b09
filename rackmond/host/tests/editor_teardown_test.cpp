// Plug-ins leave the shared engine safely right after their editors opened: at quit while the
// editors still lay themselves out, at an unload, and when the effect chain under open effect
// editors is replaced. Each case drives many engines through their line protocol, with freed
// memory scribbled on, so a task or callback that JUCE's event loop still runs for a deleted
// editor or plug-in ends the engine by a signal instead of passing unseen.
#include "HostTestSupport.h"

#include "test_support/ChildProcess.h"
#include "test_support/JackServer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
const std::string synth = host_test::bundle ("TovelTestSynth");
const std::string effect = host_test::bundle ("TovelTestFx");

/** One `rackmond serve --multi` and the faults seen while a case drove it; after the first
    fault nothing more is sent or awaited. */
struct Engine
{
    explicit Engine (const std::vector<std::string>& env)
        : process ({ host_test::rackmond(), "serve", "--multi" }, env)
    {
        if (! process.readLine (30s).has_value())
            faults.push_back ("no ready line");
    }

    bool ok() const { return faults.empty(); }

    void send (const std::string& line)
    {
        if (ok() && ! process.writeLine (line))
            faults.push_back ("could not send \"" + line + "\"");
    }

    /** The rest of the next line that begins with prefix (earlier lines are dropped). */
    std::optional<std::string> reply (const std::string& prefix)
    {
        if (! ok())
            return std::nullopt;
        while (auto line = process.readLine (30s))
            if (line->rfind (prefix, 0) == 0)
                return line->substr (prefix.size());
        faults.push_back ("no \"" + prefix + "\" reply");
        return std::nullopt;
    }

    void load()
    {
        send ("t a load " + synth);
        if (const auto loaded = reply ("loaded a "))
        {
            const auto object = nlohmann::json::parse (*loaded, nullptr, false);
            if (object.is_discarded() || ! object.is_object() || object.value ("plugin_name", "") != "TovelTestSynth")
                faults.push_back ("load answered " + *loaded);
        }
    }

    /** Sends a change of the effect chain and checks the latency line that follows it. */
    void changeEffects (const std::string& line)
    {
        send ("t a " + line);
        if (const auto latency = reply ("latency a "); latency && *latency != "0")
            faults.push_back ("\"" + line + "\" answered latency " + *latency);
    }

    tovel_test::ChildProcess process;
    std::vector<std::string> faults;
};

/** How long the words that follow an editor's opening wait: none or a few milliseconds, while
    the editor is still being made, and then the tenths of a second after it has been shown, while
    it lays itself out (the resizing editor never stops), when a teardown nearly always meets a
    task or callback that the event loop still holds for it. */
void pauseFor (int step)
{
    static constexpr int millis[] = { 0, 3, 40, 60, 80, 100, 120, 150, 200 };
    std::this_thread::sleep_for (std::chrono::milliseconds (millis[(size_t) step % std::size (millis)]));
}

struct Outcome
{
    std::vector<std::string> faults;
    std::optional<int> exit; // the exit code, or minus the signal
    std::string err;
};

/** Starts an engine, drives it, quits it and reads how it ended. */
Outcome runEngine (const std::vector<std::string>& env, const std::function<void (Engine&)>& drive)
{
    Engine engine (env);
    drive (engine);
    // Sent even after a fault: a live engine is to end by its own quit.
    engine.process.writeLine ("quit");
    Outcome outcome;
    outcome.exit = engine.process.wait (30s);
    outcome.faults = engine.faults;
    outcome.err = engine.process.stderrAll();
    return outcome;
}

bool haveDisplay()
{
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != 0;
}

TEST (EditorTeardown, PlugInsGoSafelyRightAfterTheirEditorsOpened)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no X display";
    const tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    // The editors change their size every 2 ms while shown, so JUCE posts a task for the embedded
    // window again and again; freed blocks are filled with 0xa5 and none is kept back in glibc's
    // per-thread cache, where it would go unfilled.
    const std::vector<std::string> env { jack.envEntry(), "TOVEL_TEST_EDITOR=resizing", "MALLOC_PERTURB_=165",
                                         "GLIBC_TUNABLES=glibc.malloc.tcache_count=0" };

    struct Case
    {
        const char* what;
        int engines;
        std::function<void (Engine&, int round)> drive;
    };
    const Case cases[] = {
        { "quit while the editor lays itself out", 9,
          [] (Engine& engine, int round) {
              engine.load();
              engine.send ("t a show_editor");
              pauseFor (round);
          } },
        { "unload right after the editor opened, then quit", 3,
          [] (Engine& engine, int round) {
              for (int i = 0; i < 10 && engine.ok(); ++i)
              {
                  engine.load();
                  engine.send ("t a show_editor");
                  pauseFor (round * 3 + i);
                  engine.send ("t a unload");
              }
          } },
        { "effect chains replaced under their open editors, then quit", 3,
          [] (Engine& engine, int round) {
              engine.load();
              engine.send ("t a show_editor");
              for (int i = 0; i < 4 && engine.ok(); ++i)
              {
                  engine.changeEffects ("set_effects " + effect + "|" + effect + "|" + effect);
                  for (int slot = 0; slot < 3; ++slot)
                      engine.send ("t a show_effect_editor_at " + std::to_string (slot));
                  pauseFor (round * 4 + i);
                  engine.changeEffects (i % 2 == 0 ? "set_effects " + effect + "|" + effect : "set_effect " + effect);
                  engine.send ("t a show_effect_editor");
              }
          } },
    };

    // One engine at a time: engines that open their JACK clients at once on a starved machine can
    // hang inside libjack before their ready line, which is not what this test is about.
    constexpr int together = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        int failed = 0;
        for (int first = 0; first < c.engines; first += together)
        {
            std::vector<Outcome> outcomes ((size_t) std::min (together, c.engines - first));
            std::vector<std::thread> threads;
            for (size_t i = 0; i < outcomes.size(); ++i)
                threads.emplace_back ([&, i] {
                    const int round = first + (int) i;
                    outcomes[i] = runEngine (env, [&] (Engine& engine) { c.drive (engine, round); });
                });
            for (auto& thread : threads)
                thread.join();
            for (size_t i = 0; i < outcomes.size(); ++i)
            {
                const auto& outcome = outcomes[i];
                SCOPED_TRACE ("engine " + std::to_string (first + (int) i));
                const bool clean = outcome.exit == std::optional<int> (0) && outcome.faults.empty();
                failed += clean ? 0 : 1;
                std::string faults;
                for (const auto& fault : outcome.faults)
                    faults += fault + "\n";
                EXPECT_EQ (outcome.exit, std::optional<int> (0)) << "(a negative code is the signal)\n" << outcome.err;
                EXPECT_TRUE (outcome.faults.empty()) << faults << outcome.err;
            }
        }
        EXPECT_EQ (failed, 0) << failed << " of " << c.engines << " engines failed";
    }
}
} // namespace
