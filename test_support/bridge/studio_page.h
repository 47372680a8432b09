#pragma once
// A studio page of the shell's tests: a WebSocket connection to a bridge that runs in a private
// network, paired by hello, one request at a time; and waiting for the bridge's log.

#include "test_support/bridge/bridge_run.h"
#include "test_support/bridge/ws_test_client.h"
#include "test_support/PrivateNetwork.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace shell_test
{
using namespace std::chrono_literals;
using nlohmann::json;

class Page
{
public:
    /** Connects from inside the network (its socket stays there) and pairs. */
    explicit Page (const tovel_test::PrivateNetwork& network)
    {
        {
            tovel_test::PrivateNetwork::Inside inside (network);
            client = std::make_unique<ws_test::Client> (47823);
        }
        if (! client->upgraded())
        {
            const auto& answer = client->response;
            why = answer.empty() ? "no answer to the upgrade" : "upgrade answered " + answer.substr (0, answer.find ('\r'));
            return;
        }
        const auto reply = call ("hello", { { "version", 1 }, { "label", "shell test page" } });
        paired = reply.value ("ok", false);
        if (! paired)
            why = "hello answered " + reply.dump();
    }

    bool ready() const { return paired; }
    /** Why the page is not ready; empty when it is. */
    const std::string& failure() const { return why; }

    /** The page's connection, for what call() does not send (binary frames). */
    ws_test::Client& socket() { return *client; }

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
    std::string why;
};

/** True once bridge.log holds a line with the text (looking every 20 ms). */
inline bool logged_within (const bridge_run::BridgeRun& run, const std::string& text, std::chrono::milliseconds timeout = 20s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (run.log().find (text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for (20ms);
    }
}
} // namespace shell_test
