#pragma once
// What the bridge benchmarks share: the built tovel-bridge with the real rackmond beside it on a
// private JACK server and a temporary HOME (whose ~/.vst3 holds the test plug-ins), a paired page
// on a real WebSocket, and the figures they print. As root a benchmark runs itself in a network
// namespace of its own, so 127.0.0.1:47823 is private to it.

#include "test_support/bridge/ws_test_client.h"
#include "test_support/ChildProcess.h"
#include "test_support/MachineLoad.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bridge_bench
{
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t PORT = 47823;
// Below the control budget of 400 a second; the stretch a little over a second leaves room for
// the bridge seeing a request a little later than the benchmark sent it.
constexpr int WINDOW_REQUESTS = 350;
constexpr auto WINDOW = 1s + 100ms;

inline double micros (Clock::duration d) { return std::chrono::duration<double, std::micro> (d).count(); }

inline double percentile (std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    const size_t at = std::min (values.size() - 1, static_cast<size_t> (p * static_cast<double> (values.size())));
    return values[at];
}

inline std::string replace_all (std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find (from, at)) != std::string::npos; at += to.size())
        text.replace (at, from.size(), to);
    return text;
}

/** The machine's load beside its core count: the machine may be shared, and the figures move with it. */
inline std::string machine_load()
{
    const auto load = tovel_test::load_averages();
    char text[96];
    std::snprintf (text, sizeof text, "load %.2f %.2f %.2f on %u cores", load.one, load.five, load.fifteen, std::thread::hardware_concurrency());
    return text;
}

/** As root, runs the program again inside a network namespace of its own and does not return;
    otherwise (or once inside) returns. `marker` is the environment variable that says "inside". */
inline void enter_private_network (int argc, char** argv, const char* marker)
{
    if (::geteuid() != 0 || std::getenv (marker) != nullptr)
        return;
    ::setenv (marker, "1", 1);
    std::vector<char*> again;
    const std::string helper = TOVEL_TEST_PROGRAM_DIR "/private_net_run";
    again.push_back (const_cast<char*> (helper.c_str()));
    again.push_back (const_cast<char*> ("--"));
    for (int i = 0; i < argc; ++i)
        again.push_back (argv[i]);
    again.push_back (nullptr);
    ::execv (helper.c_str(), again.data());
    std::perror ("private_net_run");
    std::exit (1);
}

/** One page connection that keeps under the control budget. */
class Page
{
public:
    explicit Page (uint16_t port) : client (port) {}

    bool upgraded() const { return client.upgraded(); }

    /** The reply object, and the time from the send to the reply. */
    std::pair<json, Clock::duration> send (const std::string& command, const json& args)
    {
        const uint64_t id = next_id();
        const auto start = Clock::now();
        client.send_text (request_text (id, command, args));
        const auto reply = client.read_text (30s);
        const auto took = Clock::now() - start;
        if (! reply)
            return { json { { "ok", false }, { "error", "<no reply>" } }, took };
        auto parsed = json::parse (*reply, nullptr, false);
        if (parsed.is_discarded() || parsed.value ("id", uint64_t { 0 }) != id)
            return { json { { "ok", false }, { "error", "<unexpected reply> " + *reply } }, took };
        return { std::move (parsed), took };
    }

    /** Sends a request whose answer is one frame of any kind (a binary pull); its id, the frame
        (nothing when none came) and the time from the send to the whole frame. */
    struct FrameReply
    {
        uint64_t id = 0;
        std::optional<ws_test::Frame> frame;
        Clock::time_point sent, received;
    };
    FrameReply send_for_frame (const std::string& command, const json& args)
    {
        FrameReply out;
        out.id = next_id();
        const std::string text = request_text (out.id, command, args);
        out.sent = Clock::now();
        client.send_text (text);
        out.frame = client.read_frame (30s);
        out.received = Clock::now();
        return out;
    }

private:
    uint64_t next_id()
    {
        pace();
        return ++lastId;
    }

    static std::string request_text (uint64_t id, const std::string& command, const json& args)
    {
        return json { { "id", id }, { "cmd", command }, { "args", args } }.dump();
    }

    // Never more than WINDOW_REQUESTS requests in any stretch of WINDOW: whenever the bridge's
    // budget window begins (at the first command a second after the last began, which slow
    // replies move about), it counts no more than that.
    void pace()
    {
        const auto now = Clock::now();
        while (! recent.empty() && now - recent.front() >= WINDOW)
            recent.pop_front();
        if (recent.size() >= static_cast<size_t> (WINDOW_REQUESTS))
        {
            std::this_thread::sleep_until (recent.front() + WINDOW);
            recent.pop_front();
        }
        recent.push_back (Clock::now());
    }

    ws_test::Client client;
    uint64_t lastId = 0;
    std::deque<Clock::time_point> recent; // when the requests of the last WINDOW were sent
};

/** The installed pair as a user runs it: tovel-bridge started with --startup, rackmond beside it,
    a private JACK server for the engine's device, and one page that has said hello. */
class RunningBridge
{
public:
    RunningBridge() = default;
    RunningBridge (const RunningBridge&) = delete;
    RunningBridge& operator= (const RunningBridge&) = delete;

    ~RunningBridge()
    {
        if (child)
        {
            ::kill (child->pid(), SIGTERM);
            (void) child->wait (10s);
        }
        reading.store (false);
        if (drain.joinable())
            drain.join();
    }

    /** Starts everything; an empty text on success, else what failed. */
    std::string start (const std::string& label)
    {
        const fs::path bridge = fs::path (TOVEL_BIN_DIR) / "tovel-bridge";
        if (! fs::exists (bridge) || ! fs::exists (fs::path (TOVEL_BIN_DIR) / "rackmond"))
            return std::string ("tovel-bridge and rackmond must be built in ") + TOVEL_BIN_DIR;
        std::error_code ignored;
        fs::create_directories (home.home() / ".vst3", ignored);
        for (const auto& plugin : fs::directory_iterator (TOVEL_TEST_PLUGIN_DIR, ignored))
            fs::copy (plugin.path(), home.home() / ".vst3" / plugin.path().filename(), fs::copy_options::recursive, ignored);
        if (! fs::exists (home.home() / ".vst3/TovelTestSynth.vst3/Contents"))
            return std::string ("the test plug-ins must be built in ") + TOVEL_TEST_PLUGIN_DIR;

        jack = std::make_unique<tovel_test::JackServer> (48000, 256);
        if (! jack->running())
            return "no JACK server";
        child = std::make_unique<tovel_test::ChildProcess> (
            std::vector<std::string> { bridge.string(), "--startup" },
            std::vector<std::string> { "HOME=" + home.home().string(), "XDG_CONFIG_HOME=" + home.configHome().string(),
                                       "XDG_DATA_HOME=" + home.dataHome().string(), "TMPDIR=" + home.tmp().string(),
                                       "TOVEL_BRIDGE_PACKAGE_VALIDATION=1", jack->envEntry(), "-DISPLAY" });
        // The bridge logs to standard output: keep the pipe drained.
        drain = std::thread ([this] {
            while (reading.load())
                (void) child->readLine (100ms);
        });
        if (! wait_for_port (20s))
            return "the bridge did not listen on 127.0.0.1:" + std::to_string (PORT) + "\n" + child->stderrText();
        page = std::make_unique<Page> (PORT);
        if (! page->upgraded())
            return "the WebSocket upgrade failed";
        const auto [hello, unused] = page->send ("hello", { { "version", 1 }, { "label", label } });
        if (! hello.value ("ok", false))
            return "hello failed: " + hello.dump();
        return {};
    }

    Page& client() { return *page; }
    const fs::path& home_folder() const { return home.home(); }
    pid_t bridge_pid() const { return child ? child->pid() : -1; }
    std::string bridge_stderr() { return child ? child->stderrText() : std::string(); }

    /** The request's JSON arguments, with "{home}" standing for the temporary HOME. */
    json args (const std::string& text) const { return json::parse (replace_all (text, "{home}", home.home().string())); }

    /** The bridge's child processes (its engines), read from /proc. */
    std::vector<pid_t> engine_pids() const
    {
        std::vector<pid_t> pids;
        std::error_code ignored;
        const fs::path tasks = "/proc/" + std::to_string (bridge_pid()) + "/task";
        for (const auto& task : fs::directory_iterator (tasks, ignored))
        {
            std::ifstream in (task.path() / "children");
            for (pid_t pid = 0; in >> pid;)
                pids.push_back (pid);
        }
        return pids;
    }

private:
    static bool wait_for_port (std::chrono::seconds limit)
    {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until)
        {
            const int fd = tovel_test::connectLoopback (PORT, 200ms);
            if (fd >= 0)
            {
                ::close (fd);
                return true;
            }
            std::this_thread::sleep_for (50ms);
        }
        return false;
    }

    tovel_test::TempHome home;
    std::unique_ptr<tovel_test::JackServer> jack;
    std::unique_ptr<tovel_test::ChildProcess> child;
    std::atomic<bool> reading { true };
    std::thread drain;
    std::unique_ptr<Page> page;
};
} // namespace bridge_bench
