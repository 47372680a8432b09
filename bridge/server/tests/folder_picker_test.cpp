/*
 * Tests the folder picker at two levels: one run of the zenity dialog, against a fake whose output
 * and exit status each test sets, and the pick built on top of it. A pick is begun, then polled or
 * cancelled with the same connection, operation id and folder kind. The pick and the dialog on
 * screen are separate pieces of process-wide state: cancelling or disconnecting drops the pick at
 * once, but a new one is refused until the dialog has gone. That state outlives a single test, so
 * the later tests first wait for an earlier dialog to leave.
 */
#include "bridge/server/commands/folder_picker.h"

#include "bridge/server/commands/library_roots.h"
#include "bridge/server/session_services.h"
#include "bridge/server/commands/stream_guard.h"
#include "test_support/bridge/fake_zenity.h"
#include "test_support/Eventually.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::server;
using namespace std::chrono_literals;
using bridge_test::FakeZenity;

// The tests compare these texts exactly. begin_when_free also branches on ALREADY_OPEN, so if the
// server's wording changes it stops retrying and returns the first refusal.
constexpr const char* ALREADY_OPEN = "a folder dialog is already open";
constexpr const char* NO_PICK = "no folder picker is active";
constexpr const char* NOT_YOURS = "folder picker result belongs to a different connection or operation";

template <typename Condition>
bool eventually (Condition condition, std::chrono::milliseconds limit = 10s) { return tovel_test::eventually (condition, limit, 10ms); }

// Polls until the pick is no longer pending; the last answer.
Result<nlohmann::json> poll_until_done (std::uint64_t connection, const std::string& operationId, bool pluginFolder)
{
    auto answer = finish_folder_pick (connection, operationId, pluginFolder);
    eventually ([&] {
        answer = finish_folder_pick (connection, operationId, pluginFolder);
        // An error ends the wait just as a finished answer does. The error test comes first so
        // that the answer is read only when there is one.
        return ! answer.ok() || ! answer->contains ("pending");
    });
    return answer;
}

// Starts a pick once the previous dialog has left the screen.
Result<std::string> begin_when_free (std::uint64_t connection, bool pluginFolder, const std::string& title)
{
    auto started = begin_folder_pick (connection, pluginFolder, title);
    eventually ([&] {
        // Only "already open" is worth another try. Success must end the wait here, because a
        // further begin would be refused by the very dialog that was just started.
        if (started.ok() || started.error() != ALREADY_OPEN)
            return true;
        started = begin_folder_pick (connection, pluginFolder, title);
        // After a refusal for another reason this gives false once more, and the next round stops
        // at the test above with that error kept.
        return started.ok();
    });
    return started;
}

TEST (FolderDialog, OutputBecomesTheFolder)
{
    struct Case
    {
        const char* name;
        std::string output;
        int status;
        // No value means that no folder was chosen, whatever the dialog printed.
        std::optional<std::string> folder;
    };
    // The exit status decides first: a path printed with status 1 or 5 still gives no folder. With
    // status 0 exactly one final line feed is cut, because a folder name may itself end in one:
    // "/home/u/a\n\n" becomes "/home/u/a\n". If nothing is left after the cut, there is no folder.
    const std::vector<Case> cases = {
        { "folder and line feed", "/home/u/Samples\n", 0, "/home/u/Samples" },
        { "blanks at both ends belong to the name", " /home/u/Samples \n", 0, " /home/u/Samples " },
        { "only the final line feed goes", "/home/u/a\n\n", 0, "/home/u/a\n" },
        { "no final line feed", "/home/u/a", 0, "/home/u/a" },
        { "bytes that are not UTF-8 are kept", "/home/u/\xff\xfe\n", 0, "/home/u/\xff\xfe" },
        { "cancelled", "", 1, std::nullopt },
        { "cancelled after printing", "/home/u/a\n", 1, std::nullopt },
        { "any other status", "/home/u/a\n", 5, std::nullopt },
        { "empty output", "", 0, std::nullopt },
        { "a line feed only", "\n", 0, std::nullopt },
    };
    FakeZenity zenity;
    for (const auto& c : cases)
    {
        zenity.prints (c.output, c.status);
        EXPECT_EQ (run_folder_dialog ("Choose"), c.folder) << c.name;
    }
}

TEST (FolderDialog, RunsZenityWithTheTitleAsOneArgument)
{
    FakeZenity zenity;
    zenity.prints ("/x\n");
    // Quotes, a backslash, command substitutions, an option-like word and a line feed would be
    // split or expanded if the command went through a shell. Comparing the whole argument list
    // shows that the title arrives unchanged, in one piece and with no extra argument beside it.
    const std::string title = "Pick \"the\" 'folder' \\ $(touch /tmp/x) `id` ; --help\nsecond line";
    EXPECT_EQ (run_folder_dialog (title), "/x");
    EXPECT_EQ (zenity.argv(), (std::vector<std::string> { "--file-selection", "--directory", "--title=" + title }));
    // The dialog's answer is read from its standard output alone; its input and error streams are
    // tied to /dev/null.
    EXPECT_EQ (zenity.file ("stdin"), "/dev/null\n");
    EXPECT_EQ (zenity.file ("stderr"), "/dev/null\n");
}

TEST (FolderDialog, NoDisplayOrNoZenityGivesNoFolder)
{
    {
        FakeZenity zenity;
        zenity.prints ("/x\n");
        // The fake is ready to answer "/x", so getting no folder and seeing no start shows that
        // DISPLAY is looked at before zenity is run.
        zenity.vars().unset ("DISPLAY");
        EXPECT_EQ (run_folder_dialog ("Choose"), std::nullopt);
        EXPECT_FALSE (zenity.started()) << "no dialog without a display";
        // An empty DISPLAY counts the same as an unset one.
        zenity.vars().set ("DISPLAY", "");
        EXPECT_EQ (run_folder_dialog ("Choose"), std::nullopt);
        EXPECT_FALSE (zenity.started());
    }
    // The fake went out of scope above. DISPLAY now has a value and PATH names a directory without
    // programs, so the missing zenity is the only reason left for getting no folder.
    tovel_test::TempDir empty;
    tovel_test::ScopedEnv env;
    env.set ("DISPLAY", ":tovel-test");
    env.set ("PATH", empty.path().native());
    EXPECT_EQ (run_folder_dialog ("Choose"), std::nullopt);
}

TEST (FolderPick, PendingThenDoneAuthorisesTheFolder)
{
    tovel_test::TempHome home;
    tovel_test::TempDir library;
    // The path is made canonical because it is compared as text further down, and a temporary
    // directory may be reached through a symbolic link. The blank at the end of the name must
    // survive the whole way from the dialog to the authorised root.
    const auto samples = fs::canonical (library.path()) / "Samples ";
    fs::create_directories (samples / "Drums");
    FakeZenity zenity;
    // The dialog stays open until release is called, so the pending state can be examined without
    // racing against the answer.
    zenity.block();
    zenity.prints (samples.native() + "/\n");

    const auto started = begin_folder_pick (7, false, "Choose a sample folder");
    ASSERT_TRUE (started.ok()) << started.error();
    // An operation id is 32 lowercase hex digits, which is 128 bits.
    EXPECT_EQ (started->size(), 32u);
    EXPECT_EQ (started->find_first_not_of ("0123456789abcdef"), std::string::npos) << *started;

    const auto pending = finish_folder_pick (7, *started, false);
    ASSERT_TRUE (pending.ok()) << pending.error();
    EXPECT_EQ (*pending, (nlohmann::json { { "pending", true } }));

    struct Refusal
    {
        const char* name;
        std::uint64_t connection;
        std::string operationId;
        bool pluginFolder;
    };
    // Each row changes one of the three values that identify a pick and keeps the other two. The
    // false id has the same length as a real one, so only its value can give it away. Connection 0
    // stands for the settings window and gets no special access to a pick made by a page.
    const std::vector<Refusal> refusals = {
        { "another connection", 8, *started, false },
        { "another operation", 7, std::string (32, '0'), false },
        { "the other kind", 7, *started, true },
        { "the settings window", 0, *started, false },
    };
    for (const auto& r : refusals)
    {
        // Polling and cancelling are refused alike, and neither refusal disturbs the pick: its
        // owner still collects the folder below.
        const auto polled = finish_folder_pick (r.connection, r.operationId, r.pluginFolder);
        ASSERT_FALSE (polled.ok()) << r.name;
        EXPECT_EQ (polled.error(), NOT_YOURS) << r.name;
        const auto cancelled = cancel_folder_pick (r.connection, r.operationId, r.pluginFolder);
        ASSERT_FALSE (cancelled.ok()) << r.name;
        EXPECT_EQ (cancelled.error(), NOT_YOURS) << r.name;
    }
    // There is one dialog at a time for the whole process, so another connection asking for the
    // other kind of folder is refused as well.
    const auto second = begin_folder_pick (0, true, "Choose a plug-in folder");
    ASSERT_FALSE (second.ok());
    EXPECT_EQ (second.error(), ALREADY_OPEN);
    EXPECT_FALSE (guard_library_root (samples.native()).ok()) << "nothing is authorised before the choice";

    zenity.release();
    const auto done = poll_until_done (7, *started, false);
    ASSERT_TRUE (done.ok()) << done.error();
    // The reported path keeps the slash that the dialog printed; only the line feed is gone.
    EXPECT_EQ (*done, (nlohmann::json { { "done", true }, { "path", samples.native() + "/" } }));
    // Authorising a folder covers what lies below it, so "Drums" passes although only its parent
    // was chosen.
    EXPECT_EQ (guard_library_root ((samples / "Drums").native()).value(), (samples / "Drums").native());

    // A finished answer is handed out once. Collecting it removes the pick, so the same id now
    // finds nothing.
    const auto again = finish_folder_pick (7, *started, false);
    ASSERT_FALSE (again.ok());
    EXPECT_EQ (again.error(), NO_PICK);
}

TEST (FolderPick, CancelWhileTheDialogIsOpen)
{
    tovel_test::TempHome home;
    tovel_test::TempDir library;
    const auto first = fs::canonical (library.path()) / "First";
    fs::create_directories (first);
    FakeZenity zenity;
    zenity.block();
    zenity.prints (first.native() + "\n");

    const auto started = begin_when_free (3, false, "Choose");
    ASSERT_TRUE (started.ok()) << started.error();
    // Waiting for the start makes sure that the cancel arrives while the dialog is really on
    // screen, not before zenity has run.
    ASSERT_TRUE (eventually ([&] { return zenity.started(); }));
    const auto cancelled = cancel_folder_pick (3, *started, false);
    ASSERT_TRUE (cancelled.ok()) << cancelled.error();
    EXPECT_EQ (*cancelled, (nlohmann::json { { "cancelled", true } }));
    // Cancelling removes the pick at once but does not close the dialog, so polling and beginning
    // fail for different reasons.
    EXPECT_EQ (finish_folder_pick (3, *started, false).error(), NO_PICK);
    EXPECT_EQ (begin_folder_pick (3, false, "Choose").error(), ALREADY_OPEN) << "the dialog is still on screen";

    // Once the user closes it, a new pick starts and never sees the old dialog's folder.
    zenity.release();
    // The old dialog must have finished before the fake's output is replaced, or it could pick up
    // the answer meant for the next one.
    ASSERT_TRUE (eventually ([&] { return zenity.finished(); }));
    zenity.prints ("", 1);
    const auto next = begin_when_free (3, false, "Choose");
    ASSERT_TRUE (next.ok()) << next.error();
    const auto done = poll_until_done (3, *next, false);
    ASSERT_TRUE (done.ok()) << done.error();
    // Closing the dialog without a choice is a successful answer with a null path, not an error.
    EXPECT_EQ (*done, (nlohmann::json { { "done", true }, { "path", nullptr } }));
    EXPECT_FALSE (guard_library_root (first.native()).ok()) << "the cancelled choice was authorised";
}

TEST (FolderPick, ConnectionEndClearsOnlyItsOwnPick)
{
    tovel_test::TempHome home;
    tovel_test::TempDir library;
    const auto chosen = fs::canonical (library.path()) / "Chosen";
    fs::create_directories (chosen);
    FakeZenity zenity;
    zenity.block();
    zenity.prints (chosen.native() + "\n");

    ASSERT_TRUE (wire_session_services().ok());
    const auto started = begin_when_free (21, false, "Choose");
    ASSERT_TRUE (started.ok()) << started.error();
    {
        // Building and dropping a guard plays one whole connection from start to end. The end of
        // session 22 must leave the pick of session 21 pending.
        StreamGuard otherSession (22);
    }
    EXPECT_EQ (*finish_folder_pick (21, *started, false), (nlohmann::json { { "pending", true } }));
    {
        StreamGuard ownSession (21);
    }
    EXPECT_EQ (finish_folder_pick (21, *started, false).error(), NO_PICK);
    // The refusal reaches connection 22 although the pick belonged to 21, because the dialog is
    // shared by all connections.
    EXPECT_EQ (begin_folder_pick (22, false, "Choose").error(), ALREADY_OPEN) << "the dialog stays on screen";

    // The user's later choice is dropped and nothing is authorised.
    zenity.release();
    ASSERT_TRUE (eventually ([&] { return zenity.finished(); }));
    zenity.prints ("", 1);
    const auto next = begin_when_free (22, false, "Choose");
    ASSERT_TRUE (next.ok()) << next.error();
    EXPECT_EQ (*poll_until_done (22, *next, false), (nlohmann::json { { "done", true }, { "path", nullptr } }));
    EXPECT_FALSE (guard_library_root (chosen.native()).ok());
}

TEST (FolderPick, PluginFolderPickFromTheSettingsWindow)
{
    tovel_test::TempHome home;
    tovel_test::TempDir library;
    FakeZenity zenity;
    zenity.prints (fs::canonical (library.path()).native() + "\n");

    const auto started = begin_when_free (0, true, "Choose a plug-in folder");
    ASSERT_TRUE (started.ok()) << started.error();
    const auto done = poll_until_done (0, *started, true);
    ASSERT_FALSE (done.ok());
    // The dialog did deliver a folder, but accepting it as a plug-in folder fails here, and that
    // error becomes the final answer. It uses up the pick just as a success does.
    EXPECT_EQ (done.error(), "Custom VST3 folders are not enabled on this platform.");
    EXPECT_EQ (finish_folder_pick (0, *started, true).error(), NO_PICK);
    EXPECT_FALSE (guard_library_root (library.path().native()).ok()) << "a plug-in folder is no sample library";
}

TEST (FolderPick, FailedThreadStartClearsThePickAndTheFlag)
{
    tovel_test::TempHome home;
    FakeZenity zenity;
    zenity.prints ("", 1);
    // One complete pick from begin to answer proves that no dialog of an earlier test is left. A
    // later refusal can then come only from what this test does.
    ASSERT_TRUE (eventually ([] {
        auto probe = begin_folder_pick (5, false, "Choose");
        if (! probe.ok())
            return false;
        return poll_until_done (5, *probe, false).ok();
    })) << "an earlier dialog never left";
    // Forgets that the probe ran, so that the check for a start below speaks of the failed attempt
    // alone.
    zenity.forget_start();

    // A stack larger than the address space: every new thread fails to start.
    pthread_attr_t saved, huge;
    ASSERT_EQ (::pthread_getattr_default_np (&saved), 0);
    ::pthread_attr_init (&huge);
    // 2^50 bytes is one pebibyte of stack.
    ASSERT_EQ (::pthread_attr_setstacksize (&huge, std::size_t (1) << 50), 0);
    ASSERT_EQ (::pthread_setattr_default_np (&huge), 0);
    // The default thread attributes belong to the whole process. They are put back straight after
    // this one call and before any assertion that could leave the test, otherwise later tests
    // could not start threads either.
    const auto failed = begin_folder_pick (5, false, "Choose");
    ::pthread_setattr_default_np (&saved);
    ::pthread_attr_destroy (&huge);
    ::pthread_attr_destroy (&saved);
    ASSERT_FALSE (failed.ok());
    // Finding the text at position 0 means that the message starts with it. What follows is the
    // system's own reason and is left open.
    EXPECT_EQ (failed.error().rfind ("could not start the folder dialog: ", 0), 0u) << failed.error();
    EXPECT_FALSE (zenity.started());

    // Neither the pick nor the dialog flag is left behind: the next start succeeds at once.
    const auto next = begin_folder_pick (5, false, "Choose");
    ASSERT_TRUE (next.ok()) << next.error();
    const auto done = poll_until_done (5, *next, false);
    ASSERT_TRUE (done.ok()) << done.error();
    EXPECT_EQ (*done, (nlohmann::json { { "done", true }, { "path", nullptr } }));
}

TEST (FolderPick, PickerProtocolVersion)
{
    struct Case
    {
        const char* name;
        const char* args;
        bool accepted;
    };
    // Only the integer 1 is accepted. The float row matters because nlohmann::json finds 1.0 equal
    // to 1, so a plain comparison without a look at the type would let it in.
    const std::vector<Case> cases = {
        { "version 1", R"({"pickerProtocol":1,"title":"x"})", true },
        { "missing", R"({"title":"x"})", false },
        { "version 2", R"({"pickerProtocol":2})", false },
        { "version 0", R"({"pickerProtocol":0})", false },
        { "negative", R"({"pickerProtocol":-1})", false },
        { "a float", R"({"pickerProtocol":1.0})", false },
        { "a string", R"({"pickerProtocol":"1"})", false },
        { "a boolean", R"({"pickerProtocol":true})", false },
        { "not an object", R"([1])", false },
        { "null", "null", false },
    };
    for (const auto& c : cases)
    {
        const auto checked = require_folder_picker_protocol (nlohmann::json::parse (c.args));
        EXPECT_EQ (checked.ok(), c.accepted) << c.name;
        if (! c.accepted)
        {
            EXPECT_EQ (checked.error(),
                       "Reload Tovel Session before choosing a folder: this page uses an older folder picker protocol.")
                << c.name;
        }
    }
}
} // namespace
