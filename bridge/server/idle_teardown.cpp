#include "bridge/server/idle_teardown.h"

#include "bridge/server/session_services.h"

#include <cstdlib>
#include <limits>
#include <string_view>

namespace bridge::server
{
std::atomic<std::uint64_t> CONNECTED_TABS { 0 };
std::atomic<std::uint64_t> IDLE_GEN { 0 };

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

TabGuard::TabGuard()
{
    CONNECTED_TABS.fetch_add (1);
}

TabGuard::~TabGuard()
{
    if (CONNECTED_TABS.fetch_sub (1) != 1)
        return;
    // The last tab left: a new generation, so that older teardowns stand down at their next step.
    IDLE_GEN.fetch_add (1);
    session_services().last_tab_left();
}
} // namespace bridge::server
