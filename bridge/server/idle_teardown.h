#pragma once
// The count of connected tabs and the idle timing: when the last tab leaves, the engines are
// silenced after a grace period and shut down after a further idle period unless a tab returns;
// and the engines' shut-down at the end of the program.

#include <atomic>
#include <cstdint>
#include <string>

namespace bridge::server
{
/** Admitted sessions now; the status page, the menu-bar status and the settings window read it. */
extern std::atomic<std::uint64_t> CONNECTED_TABS;

/** Generation of idle teardowns: 0 at start, one more each time CONNECTED_TABS falls to 0. */
extern std::atomic<std::uint64_t> IDLE_GEN;

/** Milliseconds from the grace variable (last tab gone to silencing). */
inline constexpr const char* IDLE_GRACE_VARIABLE = "TOVEL_BRIDGE_IDLE_GRACE_MS";
/** Milliseconds from the shut-down variable (silencing to shut-down). */
inline constexpr const char* IDLE_SHUTDOWN_VARIABLE = "TOVEL_BRIDGE_IDLE_SHUTDOWN_MS";
inline constexpr std::uint64_t DEFAULT_IDLE_GRACE_MS = 2500;
inline constexpr std::uint64_t DEFAULT_IDLE_SHUTDOWN_MS = 300000;

/** The variable's value when it is an optional "+" and decimal digits only, within 64 bits;
    otherwise (unset, empty, signs, blanks, other characters, overflow) the default. */
std::uint64_t idle_ms (const char* variable, std::uint64_t fallback);

/** The idle-teardown thread's work for one generation: logs the arming, waits the grace in 100 ms
    steps, silences the engines, waits the idle time the same way, then shuts them down. A tab
    admitted, or a newer generation, ends it at its next step; the last check is made under the
    admissions' lock right before each act, so a tab admitted after it finds the act done. */
void arm_idle_teardown (std::uint64_t grace_ms, std::uint64_t generation, std::uint64_t idle_ms);

/** What the last tab leaving starts: reads both variables and runs arm_idle_teardown on the thread
    "tovel-idle-teardown"; a thread that cannot start gives an inline silencing and no shut-down. */
void start_idle_teardown (std::uint64_t generation);

/** Silences and stops every engine process, logging the reason; nothing at all when none runs. */
void shutdown_engine (const std::string& reason);

/** Counts one admitted session for as long as it lives: made when the session admits the connection,
    its end takes the tab away and, for the last tab, starts a new idle-teardown generation and
    hands it to the installed last_tab_left service.
    Declare it before the session's StreamGuard, so that the streams are released first. */
class TabGuard
{
public:
    /** Counts the session as a connected tab. */
    TabGuard();
    ~TabGuard();
    TabGuard (const TabGuard&) = delete;
    TabGuard& operator= (const TabGuard&) = delete;
};
} // namespace bridge::server
