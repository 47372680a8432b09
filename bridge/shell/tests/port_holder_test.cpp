/*
 * Checks how the holder of a busy port is told apart by its answer to a plain HTTP request.
 * probe_against plays the holder on a loopback listener in a second thread while the calling
 * thread runs identify_port_holder, then hands back both the verdict and the bytes the holder was
 * sent.
 */
#include "bridge/shell/port_holder.h"

#include "test_support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <unistd.h>

namespace
{
using namespace bridge::shell;
using namespace std::chrono_literals;
using Kind = PortHolder::Kind;

// A listener that reads the probe and answers `answer` (or nothing, holding the connection open
// past the probe's read time-out), then closes.
PortHolder probe_against (const std::optional<std::string>& answer, std::string& probe)
{
    tovel_test::LoopbackListener listener;
    std::thread peer ([&] {
        const int fd = listener.accept();
        if (fd < 0)
            return;
        // 54 is the exact length of the expected request: 16 for the GET line, 17 for Host, 19 for
        // Connection and 2 for the blank line. A longer probe would be cut off here.
        probe = tovel_test::readBytes (fd, 54, 2s);
        // An empty string still counts as an answer: nothing is written and the connection closes
        // at once, unlike nullopt, which holds it open.
        if (answer)
            tovel_test::writeAll (fd, *answer);
        else
            std::this_thread::sleep_for (900ms);
        ::close (fd);
    });
    const auto holder = identify_port_holder (listener.port());
    // The peer thread writes to probe, so it must finish before the caller reads it.
    peer.join();
    return holder;
}

TEST (PortHolder, TellsAnOlderBridgeFromAnotherService)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> answer;
        Kind kind;
        std::string service;
    };
    const Case cases[] = {
        { "the bridge's status page", "HTTP/1.1 200 OK\r\n\r\n<html><h1>Tovel Session Bridge</h1></html>", Kind::OlderBridge, "" },
        { "another web server", "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n", Kind::OtherService, "HTTP/1.1 404 Not Found" },
        { "a banner with control characters and blanks", "  SSH-2.0\x01\x7f-x  \n", Kind::OtherService, "SSH-2.0-x" },
        { "an empty first line", "\r\nbody", Kind::OtherService, "unrecognised service" },
        { "only control characters", "\x01\x02\x1b\n", Kind::OtherService, "unrecognised service" },
        { "a long first line keeps 80 characters", std::string (100, 'a') + "\n", Kind::OtherService, std::string (80, 'a') },
        { "a peer that never answers", std::nullopt, Kind::Unknown, "" },
        { "a peer that closes at once", "", Kind::Unknown, "" },
    };
    for (const auto& c : cases)
    {
        std::string probe;
        const auto holder = probe_against (c.answer, probe);
        EXPECT_EQ (holder.kind, c.kind) << c.name;
        EXPECT_EQ (holder.service, c.service) << c.name;
        EXPECT_EQ (probe, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") << c.name;
    }
}

TEST (PortHolder, NobodyListeningIsUnknownAndTheFreePortIsAvailable)
{
    uint16_t port = 0;
    {
        tovel_test::LoopbackListener listener;
        port = listener.port();
        EXPECT_FALSE (port_is_available (port));
    }
    // The listener is gone by now, so the same port number that was refused above has no one to
    // answer.
    EXPECT_EQ (identify_port_holder (port).kind, Kind::Unknown);
    EXPECT_TRUE (port_is_available (port));
}
} // namespace
