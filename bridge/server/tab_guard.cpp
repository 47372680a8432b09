/*
 * Keeps a process-wide atomic count of live TabGuard objects: construction adds one and
 * destruction subtracts one.
 */
#include "bridge/server/tab_guard.h"

#include "bridge/server/session_services.h"

namespace bridge::server
{
static std::atomic<std::uint32_t> CONNECTED_TABS { 0 };

std::uint32_t connected_tabs() { return CONNECTED_TABS.load(); }

TabGuard::TabGuard() { CONNECTED_TABS.fetch_add (1); }

TabGuard::~TabGuard()
{
    // fetch_sub returns the count before subtracting, so 1 means none remain.
    if (CONNECTED_TABS.fetch_sub (1) == 1)
        session_services().last_tab_left();
}
} // namespace bridge::server
