// The desktop entry that makes the installed bridge the handler of tovelsession: links, written
// by scripts/install-desktop-entry.sh into a temporary HOME, and what uninstalling leaves of it.

#include "test_support/bridge/bridge_run.h"
#include "test_support/ChildProcess.h"
#include "test_support/Eventually.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two literals are joined at compile time, so TOVEL_SOURCE_DIR has to expand to a string
// literal.
const std::string SCRIPT = TOVEL_SOURCE_DIR "/scripts/install-desktop-entry.sh";

using tovel_test::read_file;

// Installs from each folder in turn and checks the result from three sides: the text of the entry,
// the verdict of desktop-file-validate, and the handler that xdg-mime reports for the scheme.
TEST (DesktopEntry, RegistersTheInstalledBridgeForConnectLinks)
{
    for (const char* tool : { "/usr/bin/desktop-file-validate", "/usr/bin/xdg-mime" })
        if (! fs::exists (tool))
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    // The Exec rules: a path with reserved characters is quoted, with \ " ` $ escaped inside the
    // quotes; % is doubled; then every \ is doubled again for the file's string escapes.
    struct Case
    {
        const char* name;
        std::string folder; // below the temporary HOME
        // The temporary path is known only at run time, so the row carries a placeholder that the
        // loop fills in.
        std::string exec;   // {home} stands for the temporary HOME
    };
    const Case cases[] = {
        { "a plain folder is written as it is", "opt/tovel-bridge", "Exec={home}/opt/tovel-bridge/tovel-bridge %u" },
        { "reserved characters are quoted and escaped", "My Apps/a\"b\\c $HOME 100%",
          R"(Exec="{home}/My Apps/a\\"b\\\\c \\$HOME 100%%/tovel-bridge" %u)" },
    };
    for (const auto& c : cases)
    {
        // A new home for each row, so an entry or association left by the previous row cannot
        // satisfy this one.
        tovel_test::TempHome home;
        const fs::path folder = home.home() / c.folder;
        fs::create_directories (folder);
        fs::copy_file (TOVEL_BIN_DIR "/tovel-bridge", folder / "tovel-bridge");
        // The script and both tools get the same folders, so the tools read what the script wrote
        // and the user's own associations stay untouched.
        const std::vector<std::string> env = { "HOME=" + home.home().string(), "XDG_DATA_HOME=" + home.dataHome().string(),
                                               "XDG_CONFIG_HOME=" + home.configHome().string() };

        const auto installed = tovel_test::runProgram ({ "bash", SCRIPT, folder.string() }, {}, 30s, env);
        // Stops here on failure, because everything below reads the entry the script should have
        // written.
        ASSERT_EQ (installed.exitCode, 0) << c.name << ": " << installed.err;
        const fs::path entry = home.dataHome() / "applications" / "tovel-bridge.desktop";
        EXPECT_EQ (installed.out, entry.string() + "\n") << c.name;
        const std::string text = read_file (entry);
        // The line breaks on both sides make this match a whole line, so extra text before or
        // after the value fails.
        EXPECT_NE (text.find ("\nMimeType=x-scheme-handler/tovelsession;\n"), std::string::npos) << text;
        std::string exec = c.exec;
        // 6 is the length of "{home}". Each row needs the placeholder, since replace throws when
        // find returns npos. The home path goes in unescaped.
        exec.replace (exec.find ("{home}"), 6, home.home().string());
        EXPECT_NE (text.find ("\n" + exec + "\n"), std::string::npos) << c.name << ":\n" << text;

        const auto valid = tovel_test::runProgram ({ "desktop-file-validate", entry.string() }, {}, 30s, env);
        EXPECT_EQ (valid.exitCode, 0) << c.name << ": " << valid.out << valid.err;
        const auto handler = tovel_test::runProgram ({ "xdg-mime", "query", "default", "x-scheme-handler/tovelsession" }, {}, 30s, env);
        EXPECT_EQ (handler.out, "tovel-bridge.desktop\n") << c.name << ": " << handler.err;
    }
}

// Each refusal has to give its exit code, a message on stderr and no entry: 2 when the argument is
// missing, 1 when the folder given cannot be used.
TEST (DesktopEntry, RefusesAFolderWithoutTheBridge)
{
    tovel_test::TempHome home;
    const std::vector<std::string> env = { "HOME=" + home.home().string(), "XDG_DATA_HOME=" + home.dataHome().string() };
    // This folder does hold the program, so its refusal can only come from the line break in the
    // path.
    const fs::path line_break = home.home() / "two\nlines";
    fs::create_directories (line_break);
    fs::copy_file (TOVEL_BIN_DIR "/tovel-bridge", line_break / "tovel-bridge");
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        int exit;
    };
    const Case cases[] = {
        { "no folder", {}, 2 },
        { "a folder without tovel-bridge", { home.home().string() }, 1 },
        { "a line break in the folder's path", { line_break.string() }, 1 },
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv = { "bash", SCRIPT };
        // With no arguments in the row this adds nothing, and the script runs without a folder.
        argv.insert (argv.end(), c.args.begin(), c.args.end());
        const auto run = tovel_test::runProgram (argv, {}, 30s, env);
        EXPECT_EQ (run.exitCode, c.exit) << c.name << ": " << run.err;
        EXPECT_FALSE (run.err.empty()) << c.name << ": says why";
        EXPECT_FALSE (fs::exists (home.dataHome() / "applications" / "tovel-bridge.desktop")) << c.name;
    }
}
// Sets up associations that name the bridge in several places, uninstalls, and compares the files
// byte for byte to show that only the bridge's claim on the links is gone.
TEST (DesktopEntry, UninstallForgetsTheHandlerAndKeepsEveryOtherAssociation)
{
    SKIP_WITHOUT_NAMESPACES();
    for (const char* tool : { "/usr/bin/xdg-mime", "/usr/bin/update-desktop-database" })
        if (! fs::exists (tool))
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    bridge_run::BridgeRun run (bridge_run::Copy::Installed);
    const fs::path applications = run.data_home() / "applications";
    const fs::path user_defaults = run.home_folder() / ".config/mimeapps.list";
    const fs::path data_defaults = applications / "mimeapps.list";
    const fs::path cache = applications / "mimeinfo.cache";
    // Another application's entry beside ours, and the install again, so that the cache holds both.
    std::ofstream (applications / "viewer.desktop") << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer %f\nMimeType=text/plain;\n";
    run.install();
    const std::string installed = read_file (user_defaults);
    ASSERT_EQ (installed, "\n[Default Applications]\nx-scheme-handler/tovelsession=tovel-bridge.desktop\n") << "as xdg-mime writes it";
    // The installed text ends inside [Default Applications], so the appended text/html line joins
    // that group. The same scheme under [Added Associations] must survive the uninstall.
    std::ofstream (user_defaults, std::ios::app) << "text/html=browser.desktop\n\n[Added Associations]\n"
                                                    "x-scheme-handler/tovelsession=tovel-bridge.desktop;\n";
    // Carriage returns, a comment, spaces around the equals sign and a list of two handlers show
    // whether the edit keeps the rest of the file as it was.
    std::ofstream (data_defaults) << "# the user's own\r\n[Default Applications]\r\n"
                                     "x-scheme-handler/tovelsession = retired.desktop;tovel-bridge.desktop;\r\n"
                                     "application/pdf=tovel-bridge.desktop;\r\n";
    ASSERT_EQ (read_file (cache), "[MIME Cache]\ntext/plain=viewer.desktop;\nx-scheme-handler/tovelsession=tovel-bridge.desktop;\n");
    const std::vector<std::string> env = { "HOME=" + run.home_folder().string(), "XDG_DATA_HOME=" + run.data_home().string(),
                                           "-XDG_CONFIG_HOME", "-XDG_DATA_DIRS", "-XDG_CURRENT_DESKTOP" };
    const auto handler = [&] {
        return tovel_test::runProgram ({ "xdg-mime", "query", "default", "x-scheme-handler/tovelsession" }, {}, 30s, env).out;
    };
    ASSERT_EQ (handler(), "tovel-bridge.desktop\n");

    // Resolved before the uninstall, because canonical throws once the folder no longer exists.
    const auto folder = fs::canonical (run.program().parent_path());
    auto child = run.start ({ "--uninstall" });
    EXPECT_EQ (child->wait (10s), 0);
    // The checks below read each file once without waiting, so the cache losing the bridge is the
    // signal that they may start.
    ASSERT_TRUE (tovel_test::eventually ([&] { return read_file (cache).find ("tovel-bridge") == std::string::npos; }, 10s, 20ms))
        << read_file (cache) << run.log();
    EXPECT_FALSE (fs::exists (folder));
    EXPECT_FALSE (fs::exists (applications / "tovel-bridge.desktop"));

    EXPECT_EQ (read_file (user_defaults), "\n[Default Applications]\ntext/html=browser.desktop\n\n[Added Associations]\n"
                                          "x-scheme-handler/tovelsession=tovel-bridge.desktop;\n")
        << "only the default that named our entry goes";
    EXPECT_EQ (read_file (data_defaults), "# the user's own\r\n[Default Applications]\r\n"
                                          "x-scheme-handler/tovelsession = retired.desktop;\r\n"
                                          "application/pdf=tovel-bridge.desktop;\r\n")
        << "another handler of the links stays, and so does every line of another type";
    EXPECT_EQ (read_file (cache), "[MIME Cache]\ntext/plain=viewer.desktop;\n") << "as update-desktop-database writes it";
    // Empty although retired.desktop is still listed and [Added Associations] still names the
    // bridge, as neither entry file exists.
    EXPECT_EQ (handler(), "") << "xdg-mime names no handler";
}
} // namespace
