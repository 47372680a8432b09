/*
 * Decides whether a connection's owner is refused and thins out the resulting log lines, so that a
 * flood stays bounded. Time is passed in by the caller, and the counters have no lock, so one
 * thread must make the calls.
 */
#include "bridge/server/network/peer_check.h"

namespace bridge::server
{
std::optional<std::string> peer_refusal (std::optional<uid_t> owner, uid_t self)
{
    if (! owner)
        return std::string ("[bridge] refused a connection whose owner could not be found");
    if (*owner != self)
        return "[bridge] refused a connection from another account (uid " + std::to_string (*owner) + ")";
    return std::nullopt;
}

std::vector<std::string> PeerRefusals::refused (std::string line, Clock::time_point now)
{
    std::vector<std::string> lines;
    // Runs before this refusal is counted: closing an overdue interval resets the counters, so
    // this line opens the next interval and is logged itself.
    if (auto summary = summary_due (now))
        lines.push_back (std::move (*summary));
    if (! interval_start)
        interval_start = now;
    if (logged < REFUSAL_LINES)
    {
        ++logged;
        lines.push_back (std::move (line));
    }
    else
        ++held_back;
    return lines;
}

std::optional<std::string> PeerRefusals::summary_due (Clock::time_point now)
{
    if (! interval_start || now - *interval_start < REFUSAL_INTERVAL)
        return std::nullopt;
    // Copied before the reset. With 25 refusals in one interval, 10 were logged and the summary
    // tells of 15.
    const auto held = held_back;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds> (now - *interval_start).count();
    interval_start.reset();
    logged = 0;
    held_back = 0;
    if (held == 0)
        return std::nullopt;
    return "[bridge] refused " + std::to_string (held) + " more connection" + (held == 1 ? "" : "s")
           + " of other accounts or unknown owners in the last " + std::to_string (seconds) + " s, not logged one by one";
}
} // namespace bridge::server
