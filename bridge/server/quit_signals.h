#pragma once
// SIGTERM and SIGINT as a Quit, while no menu-bar loop runs.

#include <chrono>
#include <optional>

namespace bridge::server
{
/** Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts later, so that
    they wait for wait_for_quit_signal; call on the main thread before starting any thread.
    Children get an empty mask (see the process layer). */
void block_quit_signals();

/** Waits for SIGTERM or SIGINT and returns the signal's number. */
int wait_for_quit_signal();

/** Waits up to the time-out; the signal's number, or nothing when none came. */
std::optional<int> wait_for_quit_signal (std::chrono::milliseconds timeout);
} // namespace bridge::server
