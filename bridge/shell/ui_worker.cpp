/*
 * Two detached loops feed one message queue: one samples the engine about twice a second, the
 * other takes jobs from a second queue and passes each to the runner's overload for its type. The
 * runner calls the delivered callback after each message it queues; the sampling loop only sends.
 * A folder pick outlives the job that began it: the runner keeps it, and the job loop cuts its
 * waits short to poll it. Only the worker thread touches the runner, so the pick needs no lock.
 * Dropping the window's queue ends is what ends both loops.
 */
#include "bridge/shell/ui_worker.h"

#include "bridge/base/notices.h"
#include "bridge/server/commands/folder_picker.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/thread_name.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/shared_engine.h"
#include "bridge/session/engines/track_queries.h"
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_paths_store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace bridge::shell::ui
{
namespace
{
    namespace vh = tovel_session_lib::vst3_host;
    namespace store = tovel_plugin_paths::store;
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    using tovel_session_lib::Result;

    constexpr auto STATUS_PERIOD = 500ms;
    constexpr auto PICK_POLL_PERIOD = 200ms;
    // The settings window picks as connection 0.
    constexpr std::uint64_t WINDOW_CONNECTION = 0;
    const char* const NO_SHARED_ENGINE = "no shared engine is running";
    const char* const PICK_PROMPT = "Choose a local folder Tovel Bridge may scan and load VST3 plugins from";

    /** Runs one job at a time and keeps the folder pick that is in progress. */
    class JobRunner
    {
    public:
        JobRunner (Sender<Msg> m, std::function<void()> d) : messages (std::move (m)), delivered (std::move (d)) {}

        void run (const Job& job)
        {
            // The overload is chosen by the type the variant holds, so a job type that no overload
            // accepts fails to compile.
            std::visit ([this] (const auto& j) { handle (j); }, job.value);
        }

        /** When the pick's next poll is due; nothing while no pick is in progress. */
        std::optional<Clock::time_point> next_poll() const
        {
            return pick ? std::optional (pick->next_poll) : std::nullopt;
        }

        /** Asks once how the pick stands and reports a result. */
        void poll_pick()
        {
            // Call this only while a pick is held: its operation is read here without a check.
            auto answer = bridge::server::finish_folder_pick (WINDOW_CONNECTION, pick->operation, true);
            if (! answer.ok())
            {
                // With the pick dropped, next_poll() is empty and the job loop goes back to
                // waiting for jobs alone.
                pick.reset();
                notice ("could not add plugin folder: " + answer.error());
                return;
            }
            // Only a "pending" that is JSON true means the dialog is still open; a missing or
            // false one means the pick has ended.
            if (const auto pending = answer->find ("pending"); pending != answer->end() && *pending == true)
            {
                // Counted from now, not from the old due time, so a late poll is not followed by a
                // burst of others to catch up.
                pick->next_poll = Clock::now() + PICK_POLL_PERIOD;
                return;
            }
            pick.reset();
            // A missing path and a null one both count as cancelled.
            if (const auto path = answer->find ("path"); path != answer->end() && ! path->is_null())
            {
                notice ("VST3 folder permission saved");
                send (Msg::Inventory { store::inventory (tovel_session_lib::config_dir()) });
            }
            else
                notice ("folder selection cancelled");
        }

        /** Drops a pick nobody will read any more, so that a page can start one. */
        void abandon_pick()
        {
            if (pick)
                (void) bridge::server::cancel_folder_pick (WINDOW_CONNECTION, pick->operation, true);
            pick.reset();
        }

    private:
        // The operation names the pick in the later finish and cancel calls; next_poll is the
        // earliest time to ask again.
        struct Pick
        {
            std::string operation;
            Clock::time_point next_poll;
        };

        void deliver (Msg message) const
        {
            // The order matters: the callback runs only once the message is queued. An empty
            // callback is skipped, as calling it would throw.
            if (messages.send (std::move (message)) && delivered)
                delivered();
        }
        void send (Msg::EngineRunning m) const { deliver ({ m }); }
        void send (Msg::Devices m) const { deliver ({ std::move (m) }); }
        void send (Msg::Inventory m) const { deliver ({ std::move (m) }); }
        void notice (std::string text) const { deliver ({ Msg::Notice { std::move (text) } }); }

        void handle (const Job::RefreshDevices&)
        {
            // Only the shared engine answers; without it the query would hold the engine-wide
            // lock for its whole time-out.
            if (! vh::shared_engine_running())
                return notice ("device list unavailable: " + std::string (NO_SHARED_ENGINE));
            const auto reply = vh::audio_devices();
            if (! reply.ok())
                return notice ("device list unavailable: " + reply.error());
            auto list = parse_devices (*reply);
            if (! list)
                return notice ("could not read the device list");
            send (Msg::Devices { std::move (*list) });
        }

        void handle (const Job::SetDevice& job)
        {
            if (job.driver.empty() || job.device.empty())
                return notice ("no system default recorded yet \u2014 start a session first");
            // A missing engine is turned into an error result, so one check below covers both this
            // case and a failed call.
            const auto reply = vh::shared_engine_running() ? vh::set_audio_device (job.driver, job.device)
                                                           : Result<std::string> (tovel_session_lib::error (NO_SHARED_ENGINE));
            if (! reply.ok())
                notice ("device switch did not confirm (" + reply.error() + ") \u2014 it may still have applied");
            else
            {
                const auto parsed = tovel_session_lib::json_reader::read_json (*reply);
                // is_object comes first because value() throws on anything else. {"ok":true}
                // confirms; {}, {"ok":false} and {"ok":1} all count as refused.
                const bool confirmed = parsed.ok() && parsed->is_object() && parsed->value ("ok", nlohmann::json()) == true;
                notice (confirmed ? "audio device: " + job.device : "device switch refused: " + *reply);
            }
            // Sent whether or not the switch was confirmed, so the window need not wait for the
            // next status sample.
            send (Msg::EngineRunning { vh::engine_running() });
        }

        void handle (const Job::SetBufferSize& job)
        {
            vh::set_buffer_size (job.frames);
            // This names the requested size; the granted one reaches the window with the status
            // loop's next BufferSize.
            notice ("buffer size: " + std::to_string (job.frames) + " samples");
        }

        void handle (const Job::Rescan&)
        {
            // The folders are counted on this thread, so a long count holds up later jobs but not
            // the window.
            notice (std::to_string (count_plugins()) + " VST3 plugin(s) found");
            send (Msg::Inventory { store::inventory (tovel_session_lib::config_dir()) });
        }

        void handle (const Job::AddFolder&)
        {
            // A failure returns before the pick is assigned, so one already in progress goes on
            // being polled.
            auto started = bridge::server::begin_folder_pick (WINDOW_CONNECTION, true, PICK_PROMPT);
            if (! started.ok())
                return notice ("could not add plugin folder: " + started.error());
            pick = Pick { std::move (*started), Clock::now() + PICK_POLL_PERIOD };
        }

        void handle (const Job::RemoveFolder& job)
        {
            // The result of a removal is itself the new inventory, so it is sent on without
            // reading the store again.
            auto removed = store::remove_root (tovel_session_lib::config_dir(), job.path);
            if (! removed.ok())
                return notice ("could not remove plugin folder: " + removed.error());
            notice ("VST3 folder permission removed; loaded instances continue");
            send (Msg::Inventory { std::move (*removed) });
        }

        void handle (const Job::OpenLog&) { bridge::base::open_path (tovel_session_lib::config_dir() / "bridge.log"); }

        Sender<Msg> messages;
        std::function<void()> delivered;
        // Empty while no pick is in progress; the job loop chooses between a timed and an
        // open-ended wait by this.
        std::optional<Pick> pick;
    };
} // namespace

std::uint64_t count_plugins()
{
    // A plain sum over the folders: two holding 3 and 2 bundles give 5, and no folders give 0.
    std::uint64_t count = 0;
    for (const auto& folder : store::effective_root_paths (tovel_session_lib::config_dir()))
        count += store::count_vst3_bundles (folder);
    return count;
}

WorkerEnds Worker::spawn (std::function<void()> delivered)
{
    auto [jobs_in, jobs_out] = tovel_session_lib::make_channel<Job>();
    auto [messages_in, messages_out] = tovel_session_lib::make_channel<Msg>();
    try
    {
        // Each thread owns its queue ends by value, because it is detached and runs on after this
        // call returns.
        std::thread ([messages = messages_in] {
            tovel_session_lib::set_thread_name ("tovel-ui-status");
            run_status (messages);
        }).detach();
    }
    catch (const std::system_error&)
    {
    }
    try
    {
        // Without mutable the captures would be const inside the lambda and could not be moved on
        // into run_jobs.
        std::thread ([jobs = std::move (jobs_out), messages = messages_in, delivered = std::move (delivered)]() mutable {
            tovel_session_lib::set_thread_name ("tovel-ui-worker");
            run_jobs (std::move (jobs), std::move (messages), std::move (delivered));
        }).detach();
    }
    catch (const std::system_error&)
    {
    }
    return { std::move (jobs_in), std::move (messages_out) };
}

void Worker::run_status (Sender<Msg> messages)
{
    for (;;)
    {
        // Only this send is checked. If the window goes away between the sends below, the next
        // round notices it here.
        if (! messages.send ({ Msg::EngineRunning { vh::engine_running() } }))
            return;
        (void) messages.send ({ Msg::LoadedCount { vh::loaded_ids().size() } });
        const auto [requested, granted] = vh::get_buffer_size();
        (void) messages.send ({ Msg::BufferSize { requested, granted } });
        // The sleep follows the queries, so a round takes 500 ms plus the time they need.
        std::this_thread::sleep_for (STATUS_PERIOD);
    }
}

void Worker::run_jobs (Receiver<Job> jobs, Sender<Msg> messages, std::function<void()> delivered)
{
    JobRunner runner (std::move (messages), std::move (delivered));
    for (;;)
    {
        std::optional<Job> job;
        if (const auto poll_at = runner.next_poll())
        {
            // A due time already past gives a negative wait, raised to 0 below: a queued job can
            // still be taken, but nothing blocks.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds> (*poll_at - Clock::now());
            job = jobs.recv_timeout (std::max (wait, std::chrono::milliseconds (0)));
            // No job means either a time-out or the end of the queue, and finished() tells them
            // apart. Only this branch has a pick to cancel before leaving.
            if (! job && jobs.finished())
                return runner.abandon_pick();
        }
        else if (job = jobs.recv(); ! job)
            return;
        if (job)
            runner.run (*job);
        // Asked again because the job just run may have started a pick. It is checked after jobs
        // too, so a busy queue cannot starve the poll: with a poll due at 200 ms, a job running
        // from 150 to 250 ms is followed by the poll at once.
        if (const auto poll_at = runner.next_poll(); poll_at && Clock::now() >= *poll_at)
            runner.poll_pick();
    }
}
} // namespace bridge::shell::ui
