#pragma once
// Shared set-up of the engine client tests: the fake engine, its logs, and a clean slate of the
// process-wide engine records before and after each test.

#include "bridge/session/core/session_log.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/per_track_engines.h"
#include "bridge/session/engines/shared_engine.h"
#include "bridge/session/engines/track_load.h"
#include "bridge/session/engines/vst3_processes.h"
#include "test_support/Eventually.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine_test
{
namespace vh = tovel_session_lib::vst3_host;
using namespace std::chrono_literals;

// The one fake engine: both serve modes, track queries and streams, engine-wide queries and the
// master-input stream.
inline std::string fake_engine() { return TOVEL_TEST_PROGRAM_DIR "/fake_serve_engine"; }
// The same fake, named for the tests about the shared engine's master and engine-wide queries.
inline std::string fake_master_engine() { return fake_engine(); }

/** Bytes as the lower-case hex the fake engine's "stream" words take. */
inline std::string hex (const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out.push_back (digits[c >> 4]);
        out.push_back (digits[c & 15]);
    }
    return out;
}

/** True once the process is gone from the table of processes: ended and reaped. */
inline bool reaped (pid_t pid) { return pid > 0 && ::kill (pid, 0) != 0 && errno == ESRCH; }

/** How many threads of the process are left, dead leader included. */
inline size_t thread_count (pid_t pid)
{
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it ("/proc/" + std::to_string (pid) + "/task", ec), end; ! ec && it != end; it.increment (ec))
        ++n;
    return n;
}

/** Waits until the process has ended (a zombie counts), up to the time-out. */
inline bool wait_ended (pid_t pid, std::chrono::milliseconds timeout = 5s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until)
    {
        const std::string stat = tovel_test::read_file ("/proc/" + std::to_string (pid) + "/stat");
        const auto close = stat.rfind (')');
        const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        // A zombie leader whose other threads still exit keeps its descriptors open until they are gone.
        if (stat.empty() || (zombie && thread_count (pid) <= 1))
            return true;
        std::this_thread::sleep_for (10ms);
    }
    return false;
}

/** True once the process has closed its standard input (the fake engine's "close_input"). */
inline bool input_closed (pid_t pid)
{
    return tovel_test::eventually (
        [pid] { return ! std::filesystem::exists (std::filesystem::symlink_status ("/proc/" + std::to_string (pid) + "/fd/0")); }, 5s, 5ms);
}

/** The session library's log lines while it lives. */
class SessionLog
{
public:
    SessionLog()
    {
        tovel_session_lib::set_log_sink ([this] (std::string_view text) {
            std::lock_guard<std::mutex> hold (lock);
            lines.emplace_back (text);
        });
    }
    ~SessionLog() { tovel_session_lib::set_log_sink ({}); }
    SessionLog (const SessionLog&) = delete;
    SessionLog& operator= (const SessionLog&) = delete;

    /** Every line so far, one a line. */
    std::string text()
    {
        std::lock_guard<std::mutex> hold (lock);
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }

    /** True once a line holding the text has come. */
    bool has (const std::string& what)
    {
        return tovel_test::eventually ([&] { return text().find (what) != std::string::npos; }, 5s, 5ms);
    }

private:
    std::mutex lock;
    std::vector<std::string> lines;
};

/** The per-track engine of the id, or -1. */
inline pid_t track_pid (const std::string& id)
{
    std::lock_guard<std::mutex> hold (vh::PROCESSES.lock);
    const auto found = vh::PROCESSES.engines.find (id);
    return found == vh::PROCESSES.engines.end() ? -1 : found->second->child.pid();
}

/** The shared engine, or -1. */
inline pid_t multi_pid()
{
    std::lock_guard<std::mutex> hold (vh::MULTI_PROC.lock);
    return vh::MULTI_PROC.engine ? vh::MULTI_PROC.engine->child.pid() : -1;
}

/** A receiver of a per-track engine's reply queue. */
inline vh::TextReceiver track_rx (const std::string& id, vh::ReplyKind kind)
{
    std::lock_guard<std::mutex> hold (vh::PROCESSES.lock);
    auto& p = *vh::PROCESSES.engines.at (id);
    switch (kind)
    {
        case vh::ReplyKind::State: return p.state_rx;
        case vh::ReplyKind::EffectStates: return p.effect_states_rx;
        case vh::ReplyKind::SchedStats: return p.sched_stats_rx;
        case vh::ReplyKind::TrackMeters: return p.track_meters_rx;
        case vh::ReplyKind::Editor: return p.editor_rx;
        case vh::ReplyKind::RecordingStarted: return p.recording_started_rx;
        case vh::ReplyKind::RecordingStopped: return p.recording_stopped_rx;
    }
    return {};
}

inline int64_t track_latency (const std::string& id)
{
    std::lock_guard<std::mutex> hold (vh::PROCESSES.lock);
    return vh::PROCESSES.engines.at (id)->latency->load();
}

inline int64_t multi_latency (const std::string& id)
{
    std::lock_guard<std::mutex> hold (vh::MULTI_PROC.lock);
    return vh::MULTI_PROC.engine->tracks.at (id).latency->load();
}

inline size_t count_of (const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
        ++n;
    return n;
}

/** Every test starts and ends with no engine, per-track mode and no buffer request. SIGPIPE is
    left at its default, so that a write to a dead engine that raised it would end the test. */
class EngineClientTest : public ::testing::Test
{
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        vh::shutdown_all();
        reset();
    }

    static void reset()
    {
        vh::set_engine_mode (false);
        vh::REQUESTED_BUFFER.store (0);
        vh::GRANTED_BUFFER.store (0);
        for (vh::ReplySlot* slot : { &vh::MASTER_HELLO, &vh::MASTER_STATS, &vh::MASTER_METERS, &vh::AUDIO_DEVICES,
                                     &vh::AUDIO_DEVICE_SET, &vh::input_monitor_reply::REPLY, &vh::studio_engine_reply::REPLY })
        {
            std::lock_guard<std::mutex> hold (slot->lock);
            slot->text.clear();
        }
    }

    /** Points the fake engine's logs into this test's folder (read when an engine starts). */
    void log_to (const std::string& stem)
    {
        env.set ("TOVEL_FAKE_ARGV_LOG", (dir.path() / (stem + ".argv")).string());
        env.set ("TOVEL_FAKE_STDIN_LOG", (dir.path() / (stem + ".in")).string());
        env.set ("TOVEL_FAKE_PID_LOG", (dir.path() / (stem + ".pid")).string());
    }
    std::string log (const std::string& stem, const std::string& kind) { return tovel_test::read_file (dir.path() / (stem + "." + kind)); }
    pid_t logged_pid (const std::string& stem)
    {
        const std::string text = log (stem, "pid");
        return text.empty() ? -1 : static_cast<pid_t> (std::stol (text));
    }

    tovel_test::TempDir dir;
    tovel_test::ScopedEnv env;
    const std::string bundle = "/plugins/Fake Synth.vst3";
};
} // namespace engine_test
