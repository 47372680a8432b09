// Uninstalling the installed copy of a temporary HOME into its freedesktop Trash, from the
// command line and from a paired page.
#include "test_support/bridge/bridge_run.h"
#include "test_support/bridge/ws_test_client.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <regex>
#include <sys/stat.h>

namespace
{
using namespace bridge_run;

/** A folder on another file system than the temporary HOME, or nothing when there is none. */
class OtherFileSystem
{
public:
    // Looks for a second file system in /dev/shm by comparing device numbers with a temporary
    // folder. The order of the conditions matters: mkdtemp comes last, so nothing is created when
    // an earlier one rules the folder out. The unnamed TempDir lives until the whole condition is
    // evaluated, so its path exists during the stat call.
    OtherFileSystem()
    {
        std::string templ = "/dev/shm/tovel-trash-XXXXXX";
        struct stat shm {}, tmp {};
        if (::stat ("/dev/shm", &shm) != 0 || ::stat (tovel_test::TempDir().path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev
            || ::mkdtemp (templ.data()) == nullptr)
            return;
        // mkdtemp has replaced the X characters in place, so templ now holds the real name.
        folder = templ;
    }
    ~OtherFileSystem()
    {
        if (! folder.empty())
            fs::remove_all (folder);
    }
    // Empty when no second file system was found; tests must check this and leave out the cases
    // that need one.
    fs::path folder;
};

/** The link handler as the install step leaves it, and another entry that is not ours. */
void write_desktop_entries (const BridgeRun& run)
{
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the bridge starts.
    fs::create_directories (run.data_home() / "applications");
    std::ofstream (run.data_home() / "applications/tovel-bridge.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tovel Bridge\nExec=" << run.program().string()
        << " %u\nMimeType=x-scheme-handler/tovelsession;\n";
    std::ofstream (run.data_home() / "applications/other.desktop") << "[Desktop Entry]\nExec=other\n";
}

// The exit of the uninstalling process does not prove that the folder has moved, so the tests poll
// for up to four seconds.
bool wait_until_gone (const fs::path& path)
{
    return tovel_test::eventually ([&] { return ! fs::exists (path); }, 4s, 10ms);
}

class UninstallProcess : public testing::Test
{
protected:
    // Skipping in SetUp keeps the test body from running where the system offers no namespaces.
    void SetUp() override { SKIP_WITHOUT_NAMESPACES(); }
};

TEST_F (UninstallProcess, TheInstallFolderGoesToTheTrash)
{
    BridgeRun run (Copy::Installed);
    write_desktop_entries (run);
    // Resolved before the uninstall, since fs::canonical throws once the folder is gone.
    const auto folder = fs::canonical (run.program().parent_path());
    auto child = run.start ({ "--uninstall" });
    EXPECT_EQ (child->wait (10s), 0);
    ASSERT_TRUE (wait_until_gone (folder)) << run.log();
    EXPECT_EQ (lines_of (child->readRemaining()), std::vector<std::string> { "[bridge] moved " + folder.string() + " to Trash" });

    const auto moved = run.trash() / "files/tovel-bridge";
    EXPECT_TRUE (fs::is_regular_file (moved / "tovel-bridge"));
    EXPECT_TRUE (fs::is_regular_file (moved / "rackmond"));
    const auto info = read_file (run.trash() / "info/tovel-bridge.trashinfo");
    // The whole file is matched, so an additional key or a missing final newline fails. Only the
    // date is left open, as its value depends on the clock.
    EXPECT_TRUE (std::regex_match (info, std::regex ("\\[Trash Info\\]\nPath=" + folder.string()
                                                     + "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << info;
    EXPECT_FALSE (fs::exists (run.data_home() / "applications/tovel-bridge.desktop")) << "the link handler goes with it";
    EXPECT_TRUE (fs::exists (run.data_home() / "applications/other.desktop"));
    EXPECT_TRUE (fs::exists (run.support() / "bridge.log")) << "the support folder stays";
}

// A second name that was taken used to be renamed over: an empty folder there was replaced.
TEST_F (UninstallProcess, NothingInTheTrashIsOverwritten)
{
    // Takes both names the uninstall would try first: the plain one, and the one with the current
    // second added. The copy must then land under a third name, with "-2" after the second.
    BridgeRun run (Copy::Installed);
    const auto files = run.trash() / "files";
    fs::create_directories (files / "tovel-bridge");
    std::ofstream (files / "tovel-bridge/kept") << "an older trashed copy";
    const auto now = std::chrono::duration_cast<std::chrono::seconds> (std::chrono::system_clock::now().time_since_epoch()).count();
    // The second in which the name is chosen is not known beforehand, so 12 are taken, from one
    // before now to ten after. With the plain name that makes 13 folders, and 14 once the copy has
    // landed.
    for (auto second = now - 1; second <= now + 10; ++second)
        fs::create_directories (files / ("tovel-bridge " + std::to_string (second)));
    const auto taken = std::distance (fs::directory_iterator (files), fs::directory_iterator());

    const auto folder = fs::canonical (run.program().parent_path());
    auto child = run.start ({ "--uninstall" });
    EXPECT_EQ (child->wait (10s), 0);
    ASSERT_TRUE (wait_until_gone (folder)) << run.log();

    EXPECT_EQ (read_file (files / "tovel-bridge/kept"), "an older trashed copy");
    std::vector<fs::path> landed;
    // Only the folder just moved contains the program; the prepared ones are empty or hold "kept".
    for (const auto& entry : fs::directory_iterator (files))
        if (fs::exists (entry.path() / "tovel-bridge"))
            landed.push_back (entry.path());
    ASSERT_EQ (landed.size(), 1u);
    EXPECT_TRUE (std::regex_match (landed[0].filename().string(), std::regex ("tovel-bridge \\d+-2")));
    EXPECT_TRUE (fs::exists (run.trash() / "info" / (landed[0].filename().string() + ".trashinfo")));
    // Exactly one more entry than before: the copy neither replaced a prepared folder nor went
    // inside one.
    EXPECT_EQ (std::distance (fs::directory_iterator (files), fs::directory_iterator()), taken + 1);
}

TEST_F (UninstallProcess, WhatCannotBeMovedIsReportedAndLeftInPlace)
{
    // Declared outside the loop, so the folder outlives each BridgeRun that uses it as its data
    // home.
    OtherFileSystem other;
    struct Case
    {
        const char* name;
        Copy copy;
        bool other_file_system;
        std::string error; // after "cannot move <folder> to the Trash: ", or whole when it has no "{}"
    };
    const Case cases[] = {
        { "a Trash on another file system", Copy::Installed, true, "" },
        { "a copy outside a tovel-bridge folder", Copy::OutsideInstallFolder, false,
          "refusing to remove anything except the tovel-bridge install folder" },
    };
    for (const auto& c : cases)
    {
        if (c.other_file_system && other.folder.empty())
            continue;
        BridgeRun run (c.copy);
        if (c.other_file_system)
            run.set_data_home (other.folder);
        const auto folder = fs::canonical (run.program().parent_path());
        // The full message names the install folder, which is only known once the run exists, so
        // an empty error in the table stands for this text.
        const auto expected = c.error.empty()
                                  ? "cannot move " + folder.string() + " to the Trash: it is on another file system than "
                                        + (other.folder / "Trash").string() + "; nothing was moved. Remove the folder yourself."
                                  : c.error;
        auto child = run.start ({ "--uninstall" });
        // A failed uninstall also exits with 0, so the printed line and the program still in place
        // are what tell it apart.
        EXPECT_EQ (child->wait (10s), 0) << c.name;
        EXPECT_EQ (lines_of (child->readRemaining()), std::vector<std::string> { "[bridge] uninstall failed: " + expected }) << c.name;
        EXPECT_TRUE (fs::exists (run.program())) << c.name;
    }
}

/** The processes whose executable lies under the folder. */
std::vector<pid_t> running_from (const fs::path& folder)
{
    // Reads the exe link of every entry in /proc. Entries that are no process, or whose link may
    // not be read, set the error code and are passed over. The added "/" keeps a folder from
    // matching a sibling whose name merely begins the same. /proc/self leads to the test program,
    // which lies elsewhere, so stoi only sees numbers.
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator ("/proc"))
    {
        std::error_code ec;
        const auto executable = fs::read_symlink (entry.path() / "exe", ec);
        if (! ec && executable.string().starts_with (folder.string() + "/"))
            found.push_back (std::stoi (entry.path().filename().string()));
    }
    return found;
}

// --uninstall from a terminal used to leave the running installed copy serving from the Trash.
TEST_F (UninstallProcess, FromATerminalWhileTheBridgeRuns)
{
    struct Case
    {
        const char* name;
        // Decides whether the uninstall must first ask a running bridge to quit: it does so for
        // the installed copy, and leaves a program from another folder alone.
        bool installed_runs; // the installed copy serves the port, else another HOME's build copy does
    };
    for (const Case c : { Case { "the installed copy quits before its folder moves", true },
                          Case { "another program on the port is left running", false } })
    {
        // Each round has its own network, so the bridge's fixed port is free and the uninstall
        // meets only the program started here.
        tovel_test::PrivateNetwork network;
        ASSERT_TRUE (network.valid()) << network.failure();
        BridgeRun run (Copy::Installed);
        BridgeRun other (Copy::Build);
        auto running = (c.installed_runs ? run : other).start_listening ({ "--startup" }, { .network = &network });
        ASSERT_TRUE (running) << c.name;
        const auto folder = fs::canonical (run.program().parent_path());
        // The socket's file is there from its bind on, a moment before it listens.
        if (c.installed_runs)
        {
            // Waits for an answer and not merely for the file; otherwise the uninstall could come
            // too early to reach the bridge.
            ASSERT_TRUE (tovel_test::eventually ([&] { return control_exchange (run.support() / "lifecycle.sock", "connect\n") == "OK\n"; },
                                                 5s, 20ms));
        }

        auto child = run.start ({ "--uninstall" }, { .network = &network });
        EXPECT_EQ (child->wait (20s), 0) << c.name;
        ASSERT_TRUE (wait_until_gone (folder)) << c.name << "\n" << run.log();
        std::vector<std::string> lines { "[bridge] moved " + folder.string() + " to Trash" };
        if (c.installed_runs)
            lines.insert (lines.begin(), "[bridge] asking the running Tovel Bridge (process " + std::to_string (running->pid())
                                             + ") to quit before its folder goes to the Trash");
        EXPECT_EQ (lines_of (child->readRemaining()), lines) << c.name;
        EXPECT_TRUE (fs::exists (run.trash() / "files/tovel-bridge/tovel-bridge")) << c.name;
        // On Linux the exe link follows a renamed file, so an installed copy still running after
        // the move would show up under the Trash.
        EXPECT_EQ (running_from (run.trash()), std::vector<pid_t> {}) << c.name << ": nothing runs from the Trash";
        if (! c.installed_runs)
        {
            // The foreign bridge must have survived the uninstall, so the test ends it itself; the
            // installed copy has already quit on request.
            EXPECT_TRUE (running->running()) << c.name;
            running->kill (SIGTERM);
        }
        EXPECT_EQ (running->wait (10s), 0) << c.name;
        if (c.installed_runs)
        {
            EXPECT_NE (run.log().find ("[bridge] lifecycle Quit completed; exiting Bridge"), std::string::npos) << run.log();
        }
    }
}

TEST_F (UninstallProcess, FromAPairedPage)
{
    OtherFileSystem other;
    // The first round moves the folder and the bridge ends itself; the second puts the Trash on
    // another file system, so the move is refused and the bridge must go on serving.
    for (const bool movable : { true, false })
    {
        if (! movable && other.folder.empty())
            continue;
        tovel_test::PrivateNetwork network;
        ASSERT_TRUE (network.valid()) << network.failure();
        BridgeRun run (Copy::Installed);
        if (! movable)
            run.set_data_home (other.folder);
        auto bridge = run.start_listening ({ "--startup" }, { .network = &network });
        ASSERT_TRUE (bridge);
        const auto folder = fs::canonical (run.program().parent_path());
        std::string reply;
        {
            // Only this block runs inside the private network, where the bridge's port can be
            // reached. The page is declared after it and so closes its connection before the
            // network is left.
            tovel_test::PrivateNetwork::Inside inside (network);
            ws_test::Client page (47823);
            ASSERT_TRUE (page.upgraded()) << page.response;
            EXPECT_NE (page.request (R"({"cmd":"hello","id":1,"args":{"version":1}})").find (R"("ok":true)"), std::string::npos);
            // The reply has to reach the page before the bridge exits, so it is kept here and
            // compared later with the outcome of the round.
            reply = page.request (R"({"cmd":"bridge_uninstall","id":5})");
        }
        EXPECT_TRUE (wait_for_line (*bridge, "[bridge] uninstall requested from studio settings"));
        if (movable)
        {
            EXPECT_EQ (reply, R"({"data":null,"id":5,"ok":true})");
            EXPECT_EQ (bridge->wait (5s), 0) << "the bridge ends once the reply is out";
            EXPECT_TRUE (wait_until_gone (folder)) << run.log();
            EXPECT_TRUE (fs::exists (run.trash() / "files/tovel-bridge/tovel-bridge"));
            continue;
        }
        EXPECT_EQ (reply, R"({"error":"cannot move )" + folder.string() + " to the Trash: it is on another file system than "
                              + (other.folder / "Trash").string() + R"(; nothing was moved. Remove the folder yourself.","id":5,"ok":false})");
        // After a refusal nothing has been moved, so the bridge keeps running until it gets the
        // signal below, and the program is still in its place.
        EXPECT_TRUE (bridge->running());
        bridge->kill (SIGTERM);
        EXPECT_EQ (bridge->wait (10s), 0);
        EXPECT_TRUE (fs::exists (run.program()));
    }
}
} // namespace
