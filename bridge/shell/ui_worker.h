#pragma once
// The settings window's two background threads: "tovel-ui-status" reports the engine's state
// every 500 ms, "tovel-ui-worker" carries out the window's requests, so the window never waits.

#include "bridge/shell/ui_messages.h"

#include <cstdint>
#include <functional>

namespace bridge::shell::ui
{
/** The window's ends of the two queues. */
struct WorkerEnds
{
    Sender<Job> jobs;
    Receiver<Msg> messages;
};

/** Starts the two threads behind the settings window. */
class Worker
{
public:
    /** Makes both queues and starts "tovel-ui-status" and "tovel-ui-worker" (detached); a thread
        that cannot be started is simply absent. `delivered` is called after each message of the
        worker, so that a job's result is shown at once. */
    static WorkerEnds spawn (std::function<void()> delivered = {});

    /** The status thread: EngineRunning, LoadedCount and BufferSize every 500 ms, until an
        EngineRunning finds the window's receiver gone. */
    static void run_status (Sender<Msg> messages);

    /** The worker thread: jobs in arrival order until every job sender is gone. A folder pick
        in progress is polled between jobs, so later jobs do not wait for its dialog. */
    static void run_jobs (Receiver<Job> jobs, Sender<Msg> messages, std::function<void()> delivered = {});
};

/** The number of VST3 bundles in the effective plug-in folders. */
std::uint64_t count_plugins();
} // namespace bridge::shell::ui
