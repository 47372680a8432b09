/*
 * Gives each command a class and limits how many of each class a connection may run per second.
 * classify finds the class in the router's table or among the pairing commands; RateLimiter::check
 * then counts it, and note_refusal logs refusals sparingly. The limiter has no lock, so its calls
 * must not overlap.
 */
#include "bridge/server/protocol/command_class.h"

#include "bridge/base/log.h"
#include "bridge/server/protocol/hello.h"
#include "bridge/server/commands/router.h"

#include <string>

namespace bridge::server
{
using tovel_session_lib::error;
using tovel_session_lib::Status;

namespace
{
// The enum's values index the arrays below, so their entries must follow the order of Class.
std::size_t index_of (Class kind) { return static_cast<std::size_t> (kind); }
} // namespace

std::string_view class_name (Class kind)
{
    constexpr std::string_view NAMES[] = { "Cheap", "Audio", "Fs", "Expensive" };
    return NAMES[index_of (kind)];
}

std::string_view budget_name (Class kind)
{
    constexpr std::string_view NAMES[] = { "control", "audio", "filesystem", "native" };
    return NAMES[index_of (kind)];
}

std::uint32_t budget (Class kind)
{
    constexpr std::uint32_t BUDGETS[] = { 400, 1500, 20, 5 };
    return BUDGETS[index_of (kind)];
}

std::optional<Class> classify (std::string_view name)
{
    if (const auto* command = find_command (name))
        return command->kind;
    for (const auto& command : pairing_commands())
        if (command.name == name)
            return command.kind;
    return std::nullopt;
}

std::vector<ClassifiedName> classified_names()
{
    std::vector<ClassifiedName> names;
    for (const auto& command : command_table())
        names.push_back ({ command.name, command.kind });
    for (const auto& command : pairing_commands())
        names.push_back ({ command.name, command.kind });
    return names;
}

// An empty clock is replaced by the steady clock. The member clock must be declared before
// windowStart, whose initial value is read from it.
RateLimiter::RateLimiter (Clock c)
    : clock (c ? std::move (c) : Clock ([] { return std::chrono::steady_clock::now(); })), windowStart (clock())
{
}

// Counts within a window that restarts at the first check made a second or more after its start.
// With a budget of 5, the sixth call in a window is refused.
Status RateLimiter::check (Class kind)
{
    const auto now = clock();
    if (now - windowStart >= std::chrono::seconds (1))
    {
        windowStart = now;
        // All classes share the window, so their counts restart together.
        counts.fill (0);
    }
    auto& count = counts[index_of (kind)];
    // Refused calls are counted too; stopping at the maximum keeps the count from wrapping to 0
    // and reopening the budget.
    if (count < UINT32_MAX)
        ++count;
    if (count > budget (kind))
        return error ("rate limit: too many " + std::string (budget_name (kind)) + " commands (max "
                      + std::to_string (budget (kind)) + "/s)");
    return {};
}

// Logs at most one warning a second and returns whether it did.
bool RateLimiter::note_refusal (Class kind, std::string_view name)
{
    // Counted before the early return, so the next warning's total includes the refusals that
    // passed in silence.
    ++refusedTotal;
    const auto now = clock();
    if (lastWarning && now - *lastWarning < std::chrono::seconds (1))
        return false;
    lastWarning = now;
    const char* outage = kind == Class::Audio
                             ? "  <- this is an AUDIO OUTAGE: the page asked for rendered audio and was refused"
                             : "";
    base::log_line ("[bridge] warning: refused " + std::string (name) + " (class " + std::string (class_name (kind))
              + ") - over budget; " + std::to_string (refusedTotal) + " refused on this connection so far" + outage);
    return true;
}
} // namespace bridge::server
