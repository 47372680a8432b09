/*
 * Tests the bridge actions mostly through dispatch, as a page would reach them: the project name,
 * the stored audio preference, starting the manager and scheduling an uninstall. Effects are
 * checked where they land, in the project name, the settings, the log or a marker file. The
 * project name and the uninstall scheduler are state of the whole process, so the order of calls
 * within a test matters.
 */
#include "bridge/server/commands/bridge_actions.h"
#include "bridge/base/audio_settings.h"
#include "bridge/server/commands/project_name.h"
#include "bridge/server/commands/router.h"
#include "bridge/session/core/config_dir.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::server;
using nlohmann::json;

// A connection number for dispatch; the commands used here have no ownership step, so no stream is
// claimed under it.
constexpr std::uint64_t TAB = 8201;

std::string repeat (const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST (ProjectName, CleaningTable)
{
    struct Case
    {
        const char* name;
        std::string given;
        std::string kept;
    };
    // Literals are split after some hex escapes because a following letter such as b would be read
    // as another hex digit. The row with 10 line feeds and 85 letters keeps 80 letters, which
    // shows that control characters are removed before the limit is counted.
    const Case cases[] = {
        { "100 characters keep the first 80", repeat ("abcdefghij", 10), repeat ("abcdefghij", 8) },
        { "tab and line feed are dropped, the rest stays in order", "Song\tOne\nTwo", "SongOneTwo" },
        { "U+0085 and DEL are control characters", "a\xc2\x85" "b\x7f" "c", "abc" },
        { "U+00A0 and the line separator U+2028 stay", "a\xc2\xa0" "b\xe2\x80\xa8" "c", "a\xc2\xa0" "b\xe2\x80\xa8" "c" },
        { "multi-byte letters count as one character each", repeat ("\xc3\xa4", 100), repeat ("\xc3\xa4", 80) },
        { "four-byte characters count as one", repeat ("\xf0\x9f\x8e\xb5", 81), repeat ("\xf0\x9f\x8e\xb5", 80) },
        { "dropped characters do not count", repeat ("\n", 10) + repeat ("x", 85), repeat ("x", 80) },
        { "blanks stay", "  a  ", "  a  " },
    };
    for (const auto& c : cases)
        EXPECT_EQ (clean_project_name (c.given), c.kept) << c.name;

    EXPECT_TRUE (dispatch ("bridge_set_project", json { { "name", "Song\tOne" } }, TAB).ok());
    EXPECT_EQ (project_name(), "SongOne");
    // A number is treated like a missing name: the call succeeds and clears the "SongOne" set just
    // before.
    EXPECT_TRUE (dispatch ("bridge_set_project", json { { "name", 42 } }, TAB).value().is_null());
    EXPECT_EQ (project_name(), "") << "a missing name sets the empty name";
}

TEST (AudioPreference, StoredAndLoggedEscaped)
{
    tovel_test::TempHome home;
    auto stored = bridge::base::Settings::defaults();
    stored.driver = "JACK";
    stored.device = "system";
    bridge::base::settings::save (stored);

    // Only the block size is given, so the driver and device saved above must survive.
    EXPECT_TRUE (dispatch ("bridge_set_audio_pref", json { { "blocksize", "512" } }, TAB).value().is_null());
    auto now = bridge::base::settings::load();
    EXPECT_EQ (now.driver, "JACK");
    EXPECT_EQ (now.device, "system");
    EXPECT_EQ (now.blocksize, "512");

    EXPECT_TRUE (dispatch ("bridge_set_audio_pref", json { { "driver", "ALSA" }, { "device", "hw\nforged line" }, { "blocksize", 256 } }, TAB).ok());
    now = bridge::base::settings::load();
    EXPECT_EQ (now.driver, "ALSA");
    EXPECT_EQ (now.device, "hw\nforged line") << "stored as given";
    // The 512 comes from the previous call; the numeric 256 is ignored without failing the
    // request.
    EXPECT_EQ (now.blocksize, "512") << "a number is not a text";

    const auto log = tovel_test::read_file (tovel_session_lib::config_dir() / "bridge.log");
    EXPECT_NE (log.find ("[bridge] studio persisted audio pref: JACK / system @ 512\n"), std::string::npos) << log;
    EXPECT_NE (log.find ("[bridge] studio persisted audio pref: ALSA / hw\\nforged line @ 512\n"), std::string::npos) << log;
    EXPECT_EQ (log.find ("\nforged line"), std::string::npos) << "a device name cannot start a log line";
}

TEST (Manager, AbsentGivesItsErrorPresentIsStarted)
{
    // No manager lies beside the test program.
    EXPECT_EQ (dispatch ("bridge_open_manager", json(), TAB).error(), "Tovel Manager is not installed next to Tovel Bridge");

    tovel_test::TempDir folder;
    EXPECT_EQ (open_manager_in (folder.path()).error(), "Tovel Manager is not installed next to Tovel Bridge");
    const auto marker = folder.path() / "started";
    const auto script = folder.write (MANAGER_FILE_NAME, "#!/bin/sh\necho \"args:$#\" > '" + marker.string() + "'\n");
    fs::permissions (script, fs::perms::owner_all);
    ASSERT_TRUE (open_manager_in (folder.path()).ok());
    // The script runs in a process of its own, so its marker can appear after open_manager_in has
    // returned.
    tovel_test::eventually ([&] { return ! tovel_test::read_file (marker).empty(); }, std::chrono::milliseconds (2000), std::chrono::milliseconds (10));
    EXPECT_EQ (tovel_test::read_file (marker), "args:0\n") << "started with no arguments";

    // Without execute permission the file is still present, which separates a failed start from a
    // missing manager.
    fs::permissions (script, fs::perms::owner_read);
    EXPECT_TRUE (open_manager_in (folder.path()).error().starts_with ("Tovel Manager could not be started: "));
}

TEST (Uninstall, ASchedulingFailureIsThePagesAnswer)
{
    // Success ends the process; the whole program's tests show that path.
    install_uninstall_scheduler ([]() -> tovel_session_lib::Status { return tovel_session_lib::error ("HOME is unavailable"); });
    EXPECT_EQ (dispatch ("bridge_uninstall", json(), TAB).error(), "HOME is unavailable");
    // Removes the failing scheduler, so it does not outlive this test, and sets up the case of
    // none installed.
    install_uninstall_scheduler (nullptr);
    EXPECT_EQ (dispatch ("bridge_uninstall", json(), TAB).error(), "uninstall is not set up in this process");
}
} // namespace
