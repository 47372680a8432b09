#pragma once
// The rate classes of page commands and the per-connection budgets that keep one page from
// flooding the engines: each class allows a fixed number of commands in a one-second window.

#include "bridge/session/core/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace bridge::server
{
/** The rate class of a page command. */
enum class Class
{
    Cheap,
    Audio,
    Fs,
    Expensive,
};

/** A command name known after admission, and its class. */
struct ClassifiedName
{
    std::string_view name;
    Class kind;
};

/** The class's own name, as the refusal log line writes it ("Cheap", "Audio", "Fs", "Expensive"). */
std::string_view class_name (Class kind);

/** The name of the class's budget in the error text ("control", "audio", "filesystem", "native"). */
std::string_view budget_name (Class kind);

/** Commands of the class a connection may send in one window (400, 1500, 20, 5). */
std::uint32_t budget (Class kind);

/** The class of an exact, case-sensitive command name; nothing for a name no admitted page may send
    (hello among them). */
std::optional<Class> classify (std::string_view name);

/** Every name classify knows, with its class: the router's rows and the pairing commands. */
std::vector<ClassifiedName> classified_names();

/** The budgets of one admitted connection; used by that connection's thread alone. */
class RateLimiter
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /** The first window starts now, by the clock given (the steady clock when none). */
    explicit RateLimiter (Clock clock = {});

    /** Counts one command of the class; "rate limit: too many {} commands (max {}/s)" once the class
        is over its budget in the current window. A window lasts one second from its start; the next
        starts at the first command after it. Refused commands stay counted. */
    tovel_session_lib::Status check (Class kind);

    /** Counts one refusal and logs it unless a refusal was logged less than a second ago; true when
        it logged. */
    bool note_refusal (Class kind, std::string_view name);

    /** Refusals noted on this connection so far. */
    std::uint64_t refused() const { return refusedTotal; }

private:
    Clock clock;
    std::chrono::steady_clock::time_point windowStart;
    std::optional<std::chrono::steady_clock::time_point> lastWarning;
    std::uint64_t refusedTotal = 0;
    std::array<std::uint32_t, 4> counts {};
};
} // namespace bridge::server
