// tovel-bridge refusing what it must not take, in a private network: a page or a raw client
// repeating huge refused requests leaves a small log, another account of the machine gets no
// answer at all, and NUL or control characters never reach a path or an engine line.
#include "bridge/server/commands/library_roots.h"
#include "test_support/bridge/bridge_run.h"
#include "test_support/bridge/ws_test_client.h"
#include "test_support/bridge/studio_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace
{
using namespace bridge_run;
using shell_test::json;
using shell_test::Page;

const std::string REFUSED_403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string NUL_PATH = "invalid path: Invalid argument (os error 22)";

class RefusedRequests : public SharedNetworkTest
{
protected:
    void SetUp() override
    {
        SharedNetworkTest::SetUp();
        if (IsSkipped())
            return;
        bridge = run.start_listening ({ "--startup" }, { .network = &network });
        ASSERT_TRUE (bridge);
    }

    void TearDown() override
    {
        if (! bridge)
            return;
        bridge->kill (SIGTERM);
        EXPECT_EQ (bridge->wait (10s), 0);
    }

    /** The page's call, sent again a second later while its class is over budget. */
    static json paced_call (Page& page, const std::string& command, const json& args)
    {
        for (;;)
        {
            auto reply = page.call (command, args);
            if (! reply.value ("error", std::string()).starts_with ("rate limit"))
                return reply;
            std::this_thread::sleep_for (1s);
        }
    }

    /** Reads what the bridge printed so far, so that its output pipe never fills. */
    void drain()
    {
        while (bridge->readLine (0ms))
            ;
    }

    BridgeRun run { Copy::Build };
    std::unique_ptr<tovel_test::ChildProcess> bridge;
};

// Each refusal used to quote the page's whole text: 20 folders of 1.9 MB and 300 preflights with
// a 1.9 KB Origin wrote 39 MB.
TEST_F (RefusedRequests, HugeRefusedRequestsLeaveASmallLog)
{
    Page page (network);
    ASSERT_TRUE (page.ready());
    // Canonical as /tmp, which is no authorised library root: refused and logged.
    const std::string folder = "/tmp" + std::string (1'899'996, '/');
    for (int i = 0; i < 20; ++i)
    {
        const auto reply = paced_call (page, "local_library_list", { { "folder", folder } });
        drain();
        ASSERT_EQ (reply.value ("error", std::string()), bridge::server::UNAUTHORIZED_LIBRARY_ROOT) << reply.dump().substr (0, 300);
    }

    const std::string preflight = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:47823\r\nOrigin: https://" + std::string (1900, 'o')
                                  + ".example\r\nAccess-Control-Request-Private-Network: true\r\n\r\n";
    {
        tovel_test::PrivateNetwork::Inside inside (network);
        for (int i = 0; i < 300; ++i)
        {
            ASSERT_EQ (ws_test::exchange (47823, preflight), REFUSED_403) << i;
            drain();
        }
    }

    EXPECT_TRUE (shell_test::logged_within (run, "[bridge] private-network preflight REFUSED for origin: https://oooo"));
    const auto log = run.log();
    EXPECT_LT (log.size(), 256u * 1024) << "bridge.log grew with the page's text";
    std::size_t refused = 0;
    for (const auto& line : lines_of (log))
    {
        EXPECT_LT (line.size(), 400u) << line.substr (0, 120);
        refused += line.find ("REFUSED") != std::string::npos || line.find ("unauthorized library root") != std::string::npos;
    }
    EXPECT_EQ (refused, 320u) << "every refusal is still logged";
    EXPECT_NE (log.find ("[bridge] refused unauthorized library root: /tmp////"), std::string::npos);
    EXPECT_NE (log.find ("\u2026 [cut, 1900000 bytes in all]"), std::string::npos) << "the cut is marked with the whole size";
}

// Another account's raw client sets an allowed Origin as easily as any other header; this user's
// own clients are answered as before.
TEST_F (RefusedRequests, ConnectionsOfAnotherAccountGetNoAnswer)
{
    constexpr const char* OTHER = "65534";
    const std::vector<std::string> asOther { "setpriv", std::string ("--reuid=") + OTHER, std::string ("--regid=") + OTHER,
                                             "--clear-groups", "--" };
    {
        const auto probe = tovel_test::runProgram ({ asOther[0], asOther[1], asOther[2], asOther[3], asOther[4], "id", "-u" });
        if (probe.exitCode != 0 || probe.out != std::string (OTHER) + "\n")
            GTEST_SKIP() << "cannot run a program as uid " << OTHER << ": " << probe.err;
    }
    // The first bytes of the answer to one request over one connection, by bash's own TCP client.
    const auto answer = [&] (const std::string& request, bool other)
    {
        std::vector<std::string> argv = other ? asOther : std::vector<std::string>();
        for (const std::string part : { "bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/47823 && printf '%s' \"$1\" >&3 && head -c 12 <&3", "_" })
            argv.push_back (part);
        argv.push_back (request);
        tovel_test::PrivateNetwork::Inside inside (network);
        return tovel_test::runProgram (argv, {}, 10s).out;
    };
    struct Case
    {
        const char* name;
        std::string request;
        std::string answered;
    };
    const Case cases[] = {
        { "the status page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:47823\r\n\r\n", "HTTP/1.1 200" },
        { "a preflight from an allowed origin",
          "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:47823\r\nOrigin: http://localhost:1420\r\nAccess-Control-Request-Private-Network: true\r\n\r\n",
          "HTTP/1.1 204" },
        { "a WebSocket upgrade from an allowed origin",
          "GET / HTTP/1.1\r\nHost: 127.0.0.1:47823\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://localhost:1420\r\n\r\n",
          "HTTP/1.1 101" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (answer (c.request, true), "") << c.name;
        EXPECT_EQ (answer (c.request, false), c.answered) << c.name;
    }

    Page page (network);
    EXPECT_TRUE (page.ready()) << "this user's page still pairs";
    const auto lines = lines_of (run.log());
    const auto count = [&lines] (const std::string& text) { return std::count (lines.begin(), lines.end(), text); };
    EXPECT_EQ (count (std::string ("[bridge] refused a connection from another account (uid ") + OTHER + ")"), 3);
    EXPECT_EQ (count ("[bridge] private-network preflight allowed"), 1) << "only this user's preflight got as far";
    EXPECT_EQ (count ("[bridge] browser connected"), 2) << "only this user's upgrades became sessions";
}

// A path is read by the system up to its first NUL ("notes\0.wav" opened "notes"), and an engine
// reads its line whole: every page path refuses a NUL, every text an engine line carries refuses
// control characters, before anything is opened or written.
TEST_F (RefusedRequests, NulAndControlCharactersAreRefused)
{
    const auto tmp = run.home_folder() / "tmp";
    std::ofstream (tmp / "notes") << "not a recording";
    const auto bundle = run.home_folder() / ".vst3/Plain.vst3";
    fs::create_directories (bundle);
    // A bundle the system finds under its name, which no engine line may carry.
    const auto tabBundle = run.home_folder() / ".vst3/Pl\tain.vst3";
    fs::create_directories (tabBundle);
    const std::string t = tmp.string();
    const std::string nul ("\0", 1);
    const std::string nulBundle = bundle.string() + nul + ".vst3";
    const std::string inCommand = "invalid control character in vst3 command";
    const std::string inDevice = "invalid control character in device name";
    struct Case
    {
        const char* name;
        std::string command;
        json args;
        std::string error; // a refusal that begins with this text
    };
    const Case cases[] = {
        { "a .wav read of another file", "vst3_read_wav", { { "path", t + "/notes" + nul + ".wav" } }, NUL_PATH },
        { "a bounce read", "vst3_read_bounce", { { "path", t + "/notes" + nul + "x" } }, NUL_PATH },
        { "a track recording", "vst3_start_recording", { { "id", "t1" }, { "path", t + "/take" + nul + ".wav" } }, NUL_PATH },
        { "a positioned track recording", "vst3_start_recording_at",
          { { "id", "t1" }, { "start", 0 }, { "end", 48000 }, { "path", t + "/take" + nul + ".wav" } }, NUL_PATH },
        { "a master recording", "vst3_master_record", { { "path", t + "/mix" + nul + ".wav" } }, NUL_PATH },
        { "an armed master recording", "vst3_master_record_arm",
          { { "start", 0 }, { "end", 1 }, { "path", t + "/mix" + nul + ".wav" } }, NUL_PATH },
        { "an instrument", "vst3_load", { { "id", "t1" }, { "path", nulBundle } }, "plugin not found: " },
        { "an effect", "vst3_set_effect", { { "id", "t1" }, { "path", nulBundle } }, "plugin not found: " },
        { "the second of two effects", "vst3_set_effects", { { "id", "t1" }, { "paths", { bundle.string(), nulBundle } } },
          "plugin not found: " },
        { "a tab in an instrument's bundle", "vst3_load", { { "id", "t1" }, { "path", tabBundle.string() } },
          "invalid control character in plugin path" },
        { "a tab in an effect's bundle", "vst3_set_effect", { { "id", "t1" }, { "path", tabBundle.string() } }, inCommand },
        { "a tab in the second of two effects' bundles", "vst3_set_effects",
          { { "id", "t1" }, { "paths", { bundle.string(), tabBundle.string() } } }, inCommand },
        { "an inspection", "vst3_inspect", { { "path", nulBundle } }, "plugin not found: " },
        { "an audio insert's plug-in", "audio_insert_load",
          { { "id", "lane" }, { "config", { { "plugins", json::array ({ { { "path", nulBundle } } }) } } } }, "plugin not found: " },
        { "a library folder", "local_library_list", { { "folder", t + nul + "/../.." } }, "bad folder: Invalid argument (os error 22)" },
        { "a NUL in an output device", "vst3_set_output_device", { { "name", "x" + nul + "quit" } }, inDevice },
        { "a tab in an output device", "vst3_set_output_device", { { "name", "Out\t1" } }, inDevice },
        { "an escape in an output device", "vst3_set_output_device", { { "name", "Out\x1b[2J" } }, inDevice },
        { "a C1 control in an output device", "vst3_set_output_device", { { "name", "\xC2\x85Out" } }, inDevice },
        { "a NUL in a device switch", "vst3_set_audio_device", { { "typeName", "JACK" }, { "deviceName", "system" + nul + "quit" } },
          "invalid device identifier" },
        { "a tab in a driver", "vst3_set_audio_device", { { "typeName", "AL\tSA" }, { "deviceName", "hw" } }, "invalid device identifier" },
        { "a NUL in an instrument state", "vst3_set_state", { { "id", "t1" }, { "state", "AAAA" + nul + "quit" } }, inCommand },
        { "a bell in an effect state", "vst3_set_effect_states", { { "id", "t1" }, { "states", { "AAAA", "BB\x07" } } }, inCommand },
        { "a tab in a recording's name", "vst3_start_recording", { { "id", "t1" }, { "path", t + "/take\t1.wav" } }, inCommand },
        { "a delete in a master recording's name", "vst3_master_record", { { "path", t + "/mix\x7f.wav" } }, inCommand },
    };
    Page page (network);
    ASSERT_TRUE (page.ready());
    for (const auto& c : cases)
    {
        const auto reply = paced_call (page, c.command, c.args);
        EXPECT_EQ (reply.value ("ok", true), false) << c.name << ": " << reply.dump();
        EXPECT_TRUE (reply.value ("error", std::string()).starts_with (c.error)) << c.name << ": " << reply.dump();
    }
    EXPECT_FALSE (fs::exists (tmp / "take")) << "no recording was started under the cut name";
    EXPECT_FALSE (fs::exists (tmp / "mix"));
}
} // namespace
