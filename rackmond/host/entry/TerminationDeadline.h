#pragma once

#include <chrono>

/** How a serve engine ends on SIGTERM, the signal the bridge leaves it for the bridge's own death,
    however the bridge dies. The engine first ends as when its input ends, which a dead bridge
    brings about by itself: every recording finished. Whatever still runs after `sealAfter` (a
    plug-in stuck in its render holds the device, and the message thread behind it) is cut short:
    every recording file is sealed (HostRecordingFile: cut to whole frames, its header counting
    them) and the process exits with 128 + SIGTERM, so that no engine outlives the bridge by more
    than about two seconds and none leaves a file that reads short. */
class TerminationDeadline
{
public:
    /** From the signal to the seal. */
    static constexpr std::chrono::milliseconds sealAfter { 1500 };
    /** The longest the seal waits for a writer that holds its file (a write stuck on its disk). */
    static constexpr std::chrono::milliseconds sealWait { 400 };

    /** Starts the thread that waits for the signal and installs the handler that wakes it; false
        (SIGTERM then ends the process at once, as by default) when either could not be done.
        Once, before any file is recorded. */
    static bool install();

    /** True once the signal has come; safe from any thread. */
    static bool requested();
};
