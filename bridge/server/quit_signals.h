#pragma once
// SIGTERM and SIGINT as a Quit: blocked everywhere, so that the menu-bar loop takes them.

namespace bridge::server
{
/** Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts later, so that
    only the menu-bar loop receives them; call on the main thread before starting any thread.
    Children get an empty mask (see the process layer). */
void block_quit_signals();
} // namespace bridge::server
