#pragma once

namespace bridge::shell
{
/** tovel-bridge's start-up, run and shut-down; returns the exit code. */
int bridge_main (int argc, char** argv);
} // namespace bridge::shell
