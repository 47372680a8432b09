#pragma once
// CONNECTED_TABS: the admitted page sessions, and the guard each session holds for its count.

#include <atomic>
#include <cstdint>

namespace bridge::server
{
/** The number of admitted page sessions. */
std::uint32_t connected_tabs();

/** Held by a page session from its admission to its end: counts it in CONNECTED_TABS. When the
    last tab leaves, the session services' last_tab_left runs (the idle teardown). */
class TabGuard
{
public:
    TabGuard();
    ~TabGuard();
    TabGuard (const TabGuard&) = delete;
    TabGuard& operator= (const TabGuard&) = delete;
};
} // namespace bridge::server
