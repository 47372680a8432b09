#pragma once
// tovel-bridge as a whole program in a temporary HOME: a copy beside a fake engine (as a build
// folder holds it) or the copy the install step puts into ~/.local/opt/tovel-bridge, with
// recording stand-ins for zenity and xdg-open. Runs get a network namespace of their own, or
// share the one a test gives them.

#include "bridge/server/version.h"

#include "test_support/ChildProcess.h"
#include "test_support/FileText.h"
#include "test_support/LoopbackListener.h"
#include "test_support/PrivateNetwork.h"
#include "test_support/TempHome.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace bridge_run
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path PROGRAMS = TOVEL_TEST_PROGRAM_DIR;

using tovel_test::read_file;

inline std::vector<std::string> lines_of (const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    return lines;
}

inline std::string banner()
{
    return std::string ("Tovel Bridge v1.2.1 \u2014 build ") + bridge::server::build_id() + " \u2014 protocol v1 \u2014 security v3";
}

/** Reads the child's output until a line equal to `text` (true) or the time-out; the lines read on
    the way are appended to `seen` when given. */
inline bool wait_for_line (tovel_test::ChildProcess& child, const std::string& text, std::chrono::milliseconds timeout = 10s,
                           std::vector<std::string>* seen = nullptr)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until)
    {
        auto line = child.readLine (100ms);
        if (! line)
            continue;
        if (seen != nullptr)
            seen->push_back (*line);
        if (*line == text)
            return true;
    }
    return false;
}

/** Why a copy outside the install folders is not the installed one. */
inline const std::string OUTSIDE_INSTALL_FOLDER =
    "Tovel Bridge is running from a build folder or another uninstalled copy. Install it into "
    "~/.local/opt/tovel-bridge or /opt/tovel-bridge, then open the installed copy.";

/** Which copy of the bridge a run starts. */
enum class Copy
{
    Build,              // <HOME>/opt/tovel-bridge/tovel-bridge beside a fake rackmond
    BuildWithEngine,    // the same beside the built rackmond
    BuildWithoutEngine, // the same without any rackmond
    OutsideInstallFolder, // <HOME>/bin/tovel-bridge, in a folder of another name
    Installed           // scripts/install.sh into <HOME>/.local/opt/tovel-bridge, the real rackmond beside it
};

/** How one program is started. */
struct Start
{
    bool hold_port = false;  // a plain listener holds 47823 first (own namespace only)
    bool display = true;     // notices go to the zenity stand-in, else to the log
    bool validation = false; // the installed-location check runs (TOVEL_BRIDGE_PACKAGE_VALIDATION unset)
    const tovel_test::PrivateNetwork* network = nullptr; // share this namespace, else one of its own
    fs::path tmp {};                                     // when set, the program sees this folder as /tmp
    std::vector<std::string> env {};                      // further entries, over the ones above
};

class BridgeRun
{
public:
    explicit BridgeRun (Copy copy = Copy::Build)
    {
        fs::create_directories (tools);
        for (const char* name : { "zenity", "xdg-open" })
            fs::create_symlink (PROGRAMS / "fake_desktop_tool", tools / name);
        if (copy == Copy::Installed)
        {
            bridge = home.home() / ".local/opt/tovel-bridge/tovel-bridge";
            install();
            return;
        }
        if (copy == Copy::OutsideInstallFolder)
            bridge = home.home() / "bin/tovel-bridge";
        fs::create_directories (bridge.parent_path());
        fs::copy_file (fs::path (TOVEL_BIN_DIR) / "tovel-bridge", bridge);
        if (copy == Copy::Build)
            fs::copy_file (PROGRAMS / "fake_engine", engine());
        if (copy == Copy::BuildWithEngine)
            fs::create_symlink (fs::path (TOVEL_BIN_DIR) / "rackmond", engine());
    }

    /** Runs the install step (again): new files renamed over the installed ones. */
    void install()
    {
        const auto result = tovel_test::runProgram (
            { "bash", fs::path (TOVEL_SOURCE_DIR) / "scripts/install.sh", "--from", TOVEL_BIN_DIR }, {}, 60s,
            { "HOME=" + home.home().string(), "XDG_DATA_HOME=" + home.dataHome().string() });
        ASSERT_EQ (result.exitCode, 0) << result.out << result.err;
    }

    /** Starts the bridge with these arguments. */
    std::unique_ptr<tovel_test::ChildProcess> start (const std::vector<std::string>& args, const Start& how = {})
    {
        std::vector<std::string> argv;
        if (how.network == nullptr)
        {
            argv.push_back ((PROGRAMS / "private_net_run").string());
            if (how.hold_port)
                argv.insert (argv.end(), { "--hold-port", "47823" });
            argv.push_back ("--");
        }
        if (! how.tmp.empty())
            argv.insert (argv.end(), { (PROGRAMS / "private_tmp_run").string(), how.tmp.string(), "--" });
        argv.push_back (bridge.string());
        argv.insert (argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {
            "HOME=" + home.home().string(),
            "XDG_CONFIG_HOME=" + home.configHome().string(),
            "XDG_DATA_HOME=" + data.string(),
            "PATH=" + tools.string(),
            "TOVEL_FAKE_TOOL_LOG=" + calls.string(),
            how.validation ? "-TOVEL_BRIDGE_PACKAGE_VALIDATION" : "TOVEL_BRIDGE_PACKAGE_VALIDATION=1",
            how.display ? "DISPLAY=:77" : "-DISPLAY",
        };
        env.insert (env.end(), how.env.begin(), how.env.end());
        if (how.network == nullptr)
            return std::make_unique<tovel_test::ChildProcess> (argv, env);
        tovel_test::PrivateNetwork::Inside inside (*how.network);
        return std::make_unique<tovel_test::ChildProcess> (argv, env);
    }

    /** Starts it and reads its output up to the listening line, then waits for its control
        socket; nothing when either never came. */
    std::unique_ptr<tovel_test::ChildProcess> start_listening (const std::vector<std::string>& args, const Start& how)
    {
        auto child = start (args, how);
        if (! wait_for_line (*child, "listening on ws://127.0.0.1:47823"))
        {
            ADD_FAILURE() << "no listening line; stderr: " << child->stderrText() << "\nlog:\n" << log();
            return nullptr;
        }
        tovel_test::eventually ([&] { return fs::exists (fs::symlink_status (support() / "lifecycle.sock")); }, 5s, 10ms);
        return child;
    }

    std::string log() const { return read_file (support() / "bridge.log"); }
    /** The texts of the notices shown, in order. */
    std::vector<std::string> notices() const
    {
        std::vector<std::string> texts;
        for (const auto& line : lines_of (read_file (calls)))
            texts.push_back (line.substr (line.find ("--text=") + 7));
        return texts;
    }
    fs::path program() const { return bridge; }
    fs::path engine() const { return bridge.parent_path() / "rackmond"; }
    fs::path support() const { return home.configHome() / "TovelBridge"; }
    fs::path trash() const { return data / "Trash"; }
    const fs::path& home_folder() const { return home.home(); }

    /** Where runs see $XDG_DATA_HOME (and so the Trash and the link handler). */
    const fs::path& data_home() const { return data; }
    void set_data_home (const fs::path& folder) { data = folder; }

private:
    tovel_test::TempHome home;
    fs::path data = home.dataHome();
    fs::path bridge = home.home() / "opt/tovel-bridge/tovel-bridge";
    fs::path tools = home.home() / "tools";
    fs::path calls = home.home() / "tool-calls";
};

/** One exchange on a control socket: sends the bytes (then ends the sending side when asked)
    and returns all the peer answered up to its close; "<no connection>" when none was made. */
inline std::string control_exchange (const fs::path& socket_path, const std::string& bytes, bool end_sending = false)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf (address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (fd < 0 || ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0)
    {
        if (fd >= 0)
            ::close (fd);
        return "<no connection>";
    }
    tovel_test::writeAll (fd, bytes);
    if (end_sending)
        ::shutdown (fd, SHUT_WR);
    std::string answer;
    while (true)
    {
        const auto more = tovel_test::readBytes (fd, 1, 3s);
        if (more.empty())
            break;
        answer += more;
    }
    ::close (fd);
    return answer;
}

/** Skips a test that needs network namespaces when the process may not make them. */
#define SKIP_WITHOUT_NAMESPACES()                                                 \
    if (::geteuid() != 0)                                                         \
        GTEST_SKIP() << "a private network namespace needs root";

/** A test whose programs share one private network. */
class SharedNetworkTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_NAMESPACES();
        ASSERT_TRUE (network.valid()) << network.failure();
    }
    tovel_test::PrivateNetwork network;
};
} // namespace bridge_run
