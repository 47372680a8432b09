// The settings window's two background threads against the session library's fake shared
// engine, a stand-in folder dialog and recording desktop tools: every job's messages, and when
// each thread ends.
#include "bridge/shell/ui_worker.h"

#include "bridge/server/commands/folder_picker.h"
#include "test_support/bridge/fake_zenity.h"
#include "test_support/bridge/shared_engine_fixture.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_paths_store.h"
#include "test_support/bridge/master_fixture.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::shell::ui;
using namespace std::chrono_literals;
namespace store = tovel_plugin_paths::store;
namespace vh = tovel_session_lib::vst3_host;

/** A message as one line: its kind and what it carries. */
std::string describe (const Msg& message)
{
    // std::visit needs an overload for every alternative of message.value, so a new message kind
    // must get its line here before this compiles.
    struct
    {
        std::string operator() (const Msg::EngineRunning& m) const { return std::string ("running ") + (m.running ? "yes" : "no"); }
        std::string operator() (const Msg::LoadedCount& m) const { return "loaded " + std::to_string (m.count); }
        std::string operator() (const Msg::Devices& m) const
        {
            // The current type and device come first, then each type with its number of devices:
            // type JACK, device system and two JACK devices give "devices JACK/system JACK:2".
            std::string text = "devices " + m.list.current_type + "/" + m.list.current;
            for (const auto& type : m.list.types)
                text += " " + type.name + ":" + std::to_string (type.devices.size());
            return text;
        }
        std::string operator() (const Msg::BufferSize& m) const
        {
            return "buffer " + std::to_string (m.requested) + "/" + std::to_string (m.granted);
        }
        // Only the number of roots is kept, so the tests compare counts and not the folders
        // themselves.
        std::string operator() (const Msg::Inventory& m) const { return "inventory " + std::to_string (m.inventory.roots.size()); }
        std::string operator() (const Msg::Notice& m) const { return "notice " + m.text; }
    } visitor;
    return std::visit (visitor, message.value);
}

// Runs Worker::run_jobs on its own thread between two channels. The test takes the window's part:
// it holds the job sender and the message receiver, and giving up the sender is what ends the
// worker.
class UiWorker : public engine_test::SharedEngineTest
{
protected:
    void SetUp() override
    {
        SharedEngineTest::SetUp();
        auto [job_in, job_out] = tovel_session_lib::make_channel<Job>();
        auto [message_in, message_out] = tovel_session_lib::make_channel<Msg>();
        jobs = std::move (job_in);
        messages = std::move (message_out);
        worker = std::thread ([jobs_out = std::move (job_out), m = std::move (message_in)]() mutable {
            Worker::run_jobs (std::move (jobs_out), std::move (m));
        });
    }
    void TearDown() override
    {
        // The worker is joined before the base class tears down, so no job is still running while
        // the engine fixture goes away.
        stop_worker();
        SharedEngineTest::TearDown();
    }
    void stop_worker()
    {
        // Replacing the sender closes the job channel, which ends run_jobs; without this the join
        // would wait forever. The joinable() check lets TearDown() call this again after a test
        // has already stopped the worker.
        jobs = {};
        if (worker.joinable())
            worker.join();
    }

    /** Sends the job and collects the messages it gives, up to `count` of them. */
    std::vector<std::string> run (Job job, size_t count, std::chrono::milliseconds wait = 20s)
    {
        EXPECT_TRUE (jobs.send (std::move (job)));
        return take (count, wait);
    }
    std::vector<std::string> take (size_t count, std::chrono::milliseconds wait = 20s)
    {
        std::vector<std::string> out;
        // Waits in slices of 50 ms until enough messages have come or the time is up, so a
        // time-out shows as a shorter list. Messages beyond the count stay in the channel for the
        // next call. A check that nothing comes uses up its whole wait, which is why those calls
        // pass 300 ms.
        const auto until = std::chrono::steady_clock::now() + wait;
        while (out.size() < count && std::chrono::steady_clock::now() < until)
            if (auto m = messages.recv_timeout (50ms))
                out.push_back (describe (*m));
        return out;
    }

    // Made with the fixture object, so it exists before SetUp() starts the worker and outlasts the
    // join in TearDown().
    tovel_test::TempHome home;
    Sender<Job> jobs;
    Receiver<Msg> messages;
    std::thread worker;
};

TEST_F (UiWorker, JobsAgainstARunningEngine)
{
    // ALSA has an empty list and X holds a number where a name belongs; the expected line names
    // neither of them.
    const std::string devices = R"({"current":"system","currentType":"JACK","types":[)"
                                R"({"type":"JACK","devices":["system","other"]},{"type":"ALSA","devices":[]},{"type":"X","devices":[1]}]})";
    env.set ("TOVEL_FAKE_DEVICES", devices);
    vh::set_engine_mode (true);
    start_engine();

    struct Case
    {
        const char* name;
        Job job;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        { "the device list, types without devices dropped", { Job::RefreshDevices {} }, { "devices JACK/system JACK:2" } },
        { "a confirmed switch", { Job::SetDevice { "JACK", "system" } }, { "notice audio device: system", "running yes" } },
        { "no recorded default", { Job::SetDevice { "JACK", "" } }, { "notice no system default recorded yet \u2014 start a session first" } },
        { "a buffer size, unchecked", { Job::SetBufferSize { 100 } }, { "notice buffer size: 100 samples" } },
    };
    // Each case takes exactly as many messages as it expects, so one too many would turn up in the
    // next case, or in the silence check after the loop, and fail there.
    for (const auto& c : cases)
        EXPECT_EQ (run (c.job, c.messages.size()), c.messages) << c.name;
    EXPECT_EQ (take (1, 300ms), std::vector<std::string> {}) << "an empty device sends no EngineRunning";
    // 100 is not a power of two, so getting it back unchanged shows that nothing rounded it on the
    // way.
    EXPECT_EQ (vh::get_buffer_size().first, 100u) << "the size went to the engine client as it was";
}

TEST_F (UiWorker, RepliesTheEngineRefuses)
{
    struct Case
    {
        const char* name;
        // Null selects the second way of running a case: the engine stays silent on the switch and
        // a helper thread supplies the refusal.
        const char* devices;
        Job job;
        std::string message;
    };
    // The command word has 16 characters and a space follows it, so substr (17) leaves just the
    // JSON, which the notice is expected to quote whole.
    const std::string refusal = R"(audio_device_set {"ok":false,"error":"busy","type":"JACK","name":"system"})";
    const Case cases[] = {
        { "a device list that is not JSON", "not json", { Job::RefreshDevices {} }, "notice could not read the device list" },
        { "a switch answered with ok false", nullptr, { Job::SetDevice { "JACK", "system" } },
          "notice device switch refused: " + refusal.substr (17) },
    };
    for (const auto& c : cases)
    {
        // Each case gets a fresh engine, started after its own environment settings are in place.
        vh::shutdown_all();
        // Silencing the command word keeps the fake from answering by itself, so the emitted
        // refusal is the answer the switch gets.
        if (c.devices != nullptr)
            env.set ("TOVEL_FAKE_DEVICES", c.devices);
        else
            env.set ("TOVEL_FAKE_SILENT_WORDS", "audio_device_set");
        vh::set_engine_mode (true);
        start_engine();
        // The refusal has to come from another thread because run() below blocks until the worker
        // reports. The text is captured by value, as the detached thread does not depend on this
        // scope.
        if (c.devices == nullptr)
            std::thread ([refusal] {
                // Gives the job time to send its request first, so that the refusal arrives as an
                // answer to it.
                std::this_thread::sleep_for (300ms);
                vh::multi_global_write ("emit " + refusal);
            }).detach();
        const auto got = run (c.job, 1);
        ASSERT_FALSE (got.empty()) << c.name;
        EXPECT_EQ (got.front(), c.message) << c.name;
    }
}

TEST_F (UiWorker, WithoutASharedEngineNothingIsAsked)
{
    EXPECT_EQ (run ({ Job::RefreshDevices {} }, 1), std::vector<std::string> { "notice device list unavailable: no shared engine is running" });
    // A switch without an answer gives two messages, the notice and then the engine state.
    EXPECT_EQ (run ({ Job::SetDevice { "JACK", "system" } }, 2),
               (std::vector<std::string> { "notice device switch did not confirm (no shared engine is running) — it may still have applied",
                                           "running no" }));
}

TEST_F (UiWorker, FoldersAndTheLog)
{
    // The second bundle lies one folder deeper, so the count of 2 also shows that the search goes
    // into subfolders.
    for (const char* bundle : { ".vst3/A.vst3", ".vst3/sub/B.vst3" })
        fs::create_directories (home.home() / bundle);
    const fs::path config = tovel_session_lib::config_dir();
    store::PluginRootStore grants;
    // This granted folder is the fourth root in "inventory 4" below; removing it leaves "inventory
    // 3".
    grants.roots.push_back ({ "/opt/plugins", "/opt/plugins", store::VST3_LOAD_PERMISSION });
    fs::create_directories (config);
    const auto stored = store::write_store (config, grants);
    ASSERT_TRUE (stored.ok()) << stored.error();
    const fs::path tools = home.home() / "tools";
    fs::create_directories (tools);
    fs::create_symlink (TOVEL_TEST_PROGRAM_DIR "/fake_desktop_tool", tools / "xdg-open");
    // The tools folder goes in front, so the xdg-open link is found before a real one, while the
    // rest of PATH stays usable.
    env.set ("PATH", tools.string() + ":" + std::getenv ("PATH"));
    env.set ("TOVEL_FAKE_TOOL_LOG", (home.home() / "tool-calls").string());

    // The machine's own system folders may hold bundles too.
    std::uint64_t installed = 0;
    for (const char* folder : { "/usr/lib/vst3", "/usr/local/lib/vst3" })
        installed += store::count_vst3_bundles (folder);
    EXPECT_EQ (run ({ Job::Rescan {} }, 2),
               (std::vector<std::string> { "notice " + std::to_string (2 + installed) + " VST3 plugin(s) found", "inventory 4" }));
    EXPECT_EQ (run ({ Job::RemoveFolder { "/opt/plugins" } }, 2),
               (std::vector<std::string> { "notice VST3 folder permission removed; loaded instances continue", "inventory 3" }));
    // Overwrites the store with text it cannot parse, so the same removal now fails. Only the
    // start of the notice is compared, as the rest is the error's own wording.
    std::ofstream (config / store::STORE_FILE) << "not a policy";
    const auto refused = run ({ Job::RemoveFolder { "/opt/plugins" } }, 1);
    ASSERT_EQ (refused.size(), 1u);
    EXPECT_TRUE (refused[0].starts_with ("notice could not remove plugin folder: ")) << refused[0];

    EXPECT_EQ (run ({ Job::OpenLog {} }, 1, 300ms), std::vector<std::string> {}) << "opening the log reports nothing";
    // No message tells when the tool has run, so its log is polled. The exact match also proves a
    // single call: the name, a 0x1f separator, the path and a newline.
    EXPECT_TRUE (bridge_test::eventually ([&] {
        return tovel_test::read_file (home.home() / "tool-calls") == "xdg-open\x1f" + (config / "bridge.log").string() + "\n";
    }));
}

TEST_F (UiWorker, AnOpenFolderDialogHoldsUpNoOtherJob)
{
    bridge_test::FakeZenity zenity;
    zenity.block();
    EXPECT_EQ (run ({ Job::AddFolder {} }, 1, 300ms), std::vector<std::string> {}) << "the dialog is open";
    // The second request must not be sent before the dialog is really up, or it would not prove
    // that an open dialog is the reason for the refusal.
    ASSERT_TRUE (bridge_test::eventually ([&] { return zenity.started(); }));
    EXPECT_EQ (run ({ Job::AddFolder {} }, 1), std::vector<std::string> { "notice could not add plugin folder: a folder dialog is already open" });
    EXPECT_EQ (run ({ Job::SetBufferSize { 64 } }, 1), std::vector<std::string> { "notice buffer size: 64 samples" })
        << "a later job runs while the dialog stays open";

    // The answer is set before the release, so the dialog has it when it closes. No new job is
    // sent: the next message belongs to the first AddFolder, whose pick is handled only now.
    zenity.prints ("/opt/picked\n");
    zenity.release();
    EXPECT_EQ (take (1), std::vector<std::string> { "notice could not add plugin folder: Custom VST3 folders are not enabled on this platform." });

    bridge_test::FakeZenity cancelled;
    // No output and exit status 1 is how zenity ends when the user cancels.
    cancelled.prints ("", 1);
    EXPECT_EQ (run ({ Job::AddFolder {} }, 1), std::vector<std::string> { "notice folder selection cancelled" });
}

TEST_F (UiWorker, APagesOpenDialogRefusesTheWindowsPick)
{
    bridge_test::FakeZenity zenity;
    zenity.block();
    // The pick is started directly, as a page would, and not through the worker; the refusal below
    // shows that both kinds of pick share one limit of a single open dialog.
    const auto page = bridge::server::begin_folder_pick (5, false, "Choose samples");
    ASSERT_TRUE (page.ok()) << page.error();
    EXPECT_EQ (run ({ Job::AddFolder {} }, 1), std::vector<std::string> { "notice could not add plugin folder: a folder dialog is already open" });
    zenity.release();
    ASSERT_TRUE (bridge_test::eventually ([&] { return zenity.finished(); }));
    (void) bridge::server::cancel_folder_pick (5, *page, false);
}

TEST_F (UiWorker, TheWorkerEndsWithItsSendersAndLeavesNoPickBehind)
{
    bridge_test::FakeZenity zenity;
    zenity.block();
    EXPECT_EQ (run ({ Job::AddFolder {} }, 1, 300ms), std::vector<std::string> {});
    ASSERT_TRUE (bridge_test::eventually ([&] { return zenity.started(); }));
    // Joining on another thread lets the test put a limit on it. The dialog is released only after
    // this check, so the worker has to end while its dialog is still open.
    auto ended = std::async (std::launch::async, [this] { stop_worker(); });
    EXPECT_EQ (ended.wait_for (5s), std::future_status::ready) << "the worker ends once the window's job sender is gone";

    zenity.release();
    ASSERT_TRUE (bridge_test::eventually ([&] { return zenity.finished(); }));
    std::string taken;
    // The slot becomes free some time after the dialog has closed, so the pick is tried until it
    // succeeds; the id of that try is kept for the cancel call.
    EXPECT_TRUE (bridge_test::eventually ([&] {
        auto pick = bridge::server::begin_folder_pick (5, false, "Choose samples");
        taken = pick.ok() ? *pick : "";
        return pick.ok();
    }, 5s)) << "a page can pick once the window's abandoned pick has closed";
    (void) bridge::server::cancel_folder_pick (5, taken, false);
}

TEST_F (UiWorker, TheStatusThreadReportsUntilTheWindowsReceiverIsGone)
{
    auto [sender, receiver] = tovel_session_lib::make_channel<Msg>();
    auto status = std::async (std::launch::async, [s = std::move (sender)]() mutable { Worker::run_status (std::move (s)); });
    std::vector<std::string> first;
    // Six messages are two rounds of three, so the expected list shows that the thread repeats its
    // report even when nothing has changed.
    for (int i = 0; i < 6; ++i)
        if (auto m = receiver.recv_timeout (2s))
            first.push_back (describe (*m));
    EXPECT_EQ (first, (std::vector<std::string> { "running no", "loaded 0", "buffer 0/0", "running no", "loaded 0", "buffer 0/0" }));
    // The thread can notice the missing receiver only when it next sends, so the wait below has to
    // cover one pause between reports.
    receiver = {};
    EXPECT_EQ (status.wait_for (2s), std::future_status::ready) << "the status thread ends after its next report";
}
} // namespace
