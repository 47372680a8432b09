#pragma once
// The built tovel-bridge as a user runs it, with the real rackmond beside it: its own temporary
// HOME, a network namespace of its own (so 127.0.0.1:47823 is private to it), the given JACK
// server as its audio device, its log collected from standard output, and pages that connect
// to it from inside that namespace.

#include "bridge/server/tests/ws_test_client.h"
#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace shell_test
{
using namespace std::chrono_literals;
using nlohmann::json;

/** A page's connection, paired by hello; one request at a time. */
class Page
{
public:
    explicit Page (std::unique_ptr<ws_test::Client> connected) : client (std::move (connected))
    {
        if (client && client->upgraded())
            paired = call ("hello", { { "version", 1 }, { "label", "shell test page" } }).value ("ok", false);
    }

    bool ready() const { return paired; }

    /** The reply object; {"ok":false,"error":"<no reply>"} when none came in time. */
    json call (const std::string& command, const json& args = json::object(), std::chrono::milliseconds timeout = 40s)
    {
        const auto id = ++last_id;
        client->send_text (json { { "id", id }, { "cmd", command }, { "args", args } }.dump());
        const auto reply = client->read_text (timeout);
        auto parsed = reply ? json::parse (*reply, nullptr, false) : json();
        if (! parsed.is_object() || parsed.value ("id", uint64_t { 0 }) != id)
            return json { { "ok", false }, { "error", "<no reply>" } };
        return parsed;
    }

private:
    std::unique_ptr<ws_test::Client> client;
    uint64_t last_id = 0;
    bool paired = false;
};

class RunningBridge
{
public:
    /** Starts it with the arguments; extra_env entries go to its environment. */
    RunningBridge (const tovel_test::TempHome& home, const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {})
    {
        std::vector<std::string> argv = { TOVEL_TEST_PROGRAM_DIR "/private_net_run", "--", TOVEL_BIN_DIR "/tovel-bridge" };
        argv.insert (argv.end(), args.begin(), args.end());
        std::vector<std::string> env = { "HOME=" + home.home().string(),
                                         "XDG_CONFIG_HOME=" + home.configHome().string(),
                                         "XDG_DATA_HOME=" + home.dataHome().string(),
                                         "TMPDIR=" + home.tmp().string(),
                                         "TOVEL_BRIDGE_PACKAGE_VALIDATION=1",
                                         "-DISPLAY" };
        env.insert (env.end(), extra_env.begin(), extra_env.end());
        child = std::make_unique<tovel_test::ChildProcess> (argv, env);
        drain = std::thread ([this] {
            while (! stopping)
                if (auto line = child->readLine (100ms))
                {
                    std::lock_guard<std::mutex> hold (lock);
                    lines.push_back (*line);
                }
        });
    }

    ~RunningBridge()
    {
        child->kill (SIGTERM);
        (void) child->wait (15s);
        stopping = true;
        drain.join();
    }

    /** The log lines so far. */
    std::vector<std::string> log() const
    {
        std::lock_guard<std::mutex> hold (lock);
        return lines;
    }

    /** True once a line that holds the text has been logged (looking every 20 ms). */
    bool wait_for (const std::string& text, std::chrono::milliseconds timeout = 20s) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            if (logged (text))
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for (20ms);
        }
    }

    bool logged (const std::string& text) const
    {
        for (const auto& line : log())
            if (line.find (text) != std::string::npos)
                return true;
        return false;
    }

    /** Everything logged, one line each, for failure messages. */
    std::string log_text() const
    {
        std::string text;
        for (const auto& line : log())
            text += line + "\n";
        return text;
    }

    /** A page connected and paired once the bridge listens; a connection from inside the
        bridge's namespace, made on a thread of its own that joins it. */
    Page page()
    {
        if (! wait_for ("listening on ws://127.0.0.1:47823"))
            return Page (nullptr);
        std::unique_ptr<ws_test::Client> client;
        std::thread ([&] {
            const std::string ns = "/proc/" + std::to_string (child->pid()) + "/ns/net";
            const int fd = ::open (ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::setns (fd, CLONE_NEWNET) == 0)
                client = std::make_unique<ws_test::Client> (47823);
            if (fd >= 0)
                ::close (fd);
        }).join();
        return Page (std::move (client));
    }

    tovel_test::ChildProcess& process() { return *child; }

private:
    std::unique_ptr<tovel_test::ChildProcess> child;
    mutable std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<bool> stopping { false };
    std::thread drain;
};

/** Writes the settings file the bridge reads at its start-up. */
inline void store_settings (const tovel_test::TempHome& home, const json& record)
{
    const auto file = home.configHome() / "TovelBridge" / "window_settings.json";
    std::filesystem::create_directories (file.parent_path());
    std::ofstream (file, std::ios::binary) << record.dump (2);
}
} // namespace shell_test
