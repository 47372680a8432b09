#pragma once
// Who the local endpoint answers: only this user's own programs. The accept thread checks each
// connection before it takes one of the places, and a flood of refused connections writes a
// bounded number of log lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bridge::server
{
/** The account that owns the other end of an accepted connection; nothing when it cannot be found. */
using PeerOwnerLookup = std::optional<uid_t> (*) (int connection);

/** The refusal's log line for a connection whose other end belongs to `owner`, or nothing when that
    is this account (`self`). An owner that cannot be found is refused. */
std::optional<std::string> peer_refusal (std::optional<uid_t> owner, uid_t self);

/** Refusals logged one by one in each interval; the rest are counted into one summary line. */
inline constexpr std::uint32_t REFUSAL_LINES = 10;
inline constexpr std::chrono::seconds REFUSAL_INTERVAL { 10 };

/** The log lines of refused connections: the first REFUSAL_LINES of each REFUSAL_INTERVAL are
    logged as they come, the others are counted and told in one line once the interval is over.
    The accept thread only. */
class PeerRefusals
{
public:
    using Clock = std::chrono::steady_clock;

    /** One refusal at `now` with its own line; the lines to log for it, perhaps none. */
    std::vector<std::string> refused (std::string line, Clock::time_point now);

    /** The summary of an interval that is over by `now`, once; nothing when none is due. */
    std::optional<std::string> summary_due (Clock::time_point now);

private:
    std::optional<Clock::time_point> interval_start;
    std::uint32_t logged = 0;
    std::uint64_t held_back = 0;
};
} // namespace bridge::server
