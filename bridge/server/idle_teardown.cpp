#include "bridge/server/idle_teardown.h"

#include "bridge/base/log.h"
#include "bridge/server/session_services.h"
#include "bridge/session/core/thread_name.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/native_master.h"
#include "bridge/session/engines/track_queries.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

namespace bridge::server
{
namespace vh = tovel_session_lib::vst3_host;

std::atomic<std::uint64_t> CONNECTED_TABS { 0 };
std::atomic<std::uint64_t> IDLE_GEN { 0 };

namespace
{
// Taken by every admission and by a teardown from its last check to the end of its act: a tab is
// either counted before that check (and the act is called off) or admitted after the act is done.
// Never destroyed: a detached teardown may still run while the process exits.
std::mutex& IDLE_LOCK = *new std::mutex;

constexpr std::uint64_t IDLE_STEP_MS = 100;

bool tab_returned (std::uint64_t generation)
{
    return IDLE_GEN.load() != generation || CONNECTED_TABS.load() != 0;
}

// Sleeps in whole steps until the time has passed; false as soon as a step finds a tab back.
bool stayed_idle (std::uint64_t ms, std::uint64_t generation)
{
    for (std::uint64_t elapsed = 0; elapsed < ms; elapsed += IDLE_STEP_MS)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (IDLE_STEP_MS));
        if (tab_returned (generation))
            return false;
    }
    return true;
}

// Runs the act unless a tab returned, checked under IDLE_LOCK. Callers read the engine records
// before it, so a tab being admitted waits only while an act itself runs.
template <typename Act>
bool act_while_idle (std::uint64_t generation, Act act)
{
    std::lock_guard<std::mutex> hold (IDLE_LOCK);
    if (tab_returned (generation))
        return false;
    act();
    return true;
}

void log_grace_cancel() { base::log_line ("[bridge] browser returned within the grace window \u2014 teardown cancelled"); }
} // namespace

std::uint64_t idle_ms (const char* variable, std::uint64_t fallback)
{
    const char* raw = std::getenv (variable);
    if (raw == nullptr)
        return fallback;
    std::string_view text (raw);
    if (! text.empty() && text.front() == '+')
        text.remove_prefix (1);
    if (text.empty())
        return fallback;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return fallback;
        const auto digit = static_cast<std::uint64_t> (c - '0');
        if (value > (MAX - digit) / 10)
            return fallback;
        value = value * 10 + digit;
    }
    return value;
}

void arm_idle_teardown (std::uint64_t grace_ms, std::uint64_t generation, std::uint64_t idle)
{
    base::log_line ("[bridge] last browser gone \u2014 engine teardown armed (silence in " + std::to_string (grace_ms) + "ms)");
    if (! stayed_idle (grace_ms, generation))
        return log_grace_cancel();

    const bool running = vh::engine_running();
    const std::size_t plugins = running ? vh::loaded_ids().size() : 0;
    const bool silenced = act_while_idle (generation, [&] {
        if (! running)
            return base::log_line ("[bridge] no browser connected \u2014 engine already idle, nothing to silence");
        base::log_line ("[bridge] no browser connected \u2014 stopping transport, silencing " + std::to_string (plugins)
                  + " plugin(s)");
        vh::silence_all();
    });
    if (! silenced)
        return log_grace_cancel();

    if (! stayed_idle (idle, generation) || ! vh::engine_running())
        return;
    (void) act_while_idle (generation, [] {
        base::log_line ("[bridge] still idle \u2014 shutting the audio engine down");
        vh::shutdown_all();
    });
}

void start_idle_teardown (std::uint64_t generation)
{
    const auto grace = idle_ms (IDLE_GRACE_VARIABLE, DEFAULT_IDLE_GRACE_MS);
    const auto idle = idle_ms (IDLE_SHUTDOWN_VARIABLE, DEFAULT_IDLE_SHUTDOWN_MS);
    try
    {
        std::thread ([grace, generation, idle] {
            tovel_session_lib::set_thread_name ("tovel-idle-teardown");
            arm_idle_teardown (grace, generation, idle);
        }).detach();
    }
    catch (const std::exception&)
    {
        base::log_line ("[bridge] could not spawn idle teardown thread \u2014 silencing engine inline");
        (void) act_while_idle (generation, [] { vh::silence_all(); });
    }
}

void shutdown_engine (const std::string& reason)
{
    if (! vh::engine_running())
        return;
    base::log_line ("[bridge] shutting the audio engine down \u2014 " + reason);
    vh::silence_all();
    vh::shutdown_all();
    base::log_line (vh::engine_running() ? "[bridge] WARNING: engine still registered after shutdown_all" : "[bridge] engine down");
}

TabGuard::TabGuard()
{
    std::lock_guard<std::mutex> hold (IDLE_LOCK);
    CONNECTED_TABS.fetch_add (1);
}

TabGuard::~TabGuard()
{
    if (CONNECTED_TABS.fetch_sub (1) != 1)
        return;
    // The last tab left: a new generation, so that older teardowns stand down at their next step.
    session_services().last_tab_left (IDLE_GEN.fetch_add (1) + 1);
}
} // namespace bridge::server
