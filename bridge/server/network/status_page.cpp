/*
 * Builds and sends the HTML status page for one request. serve_status_page checks the Host header,
 * gathers the tab count, approved browsers and engine path into a StatusPageInputs, and
 * status_page_body turns that into HTML without touching the socket. The page has no script: it
 * stays current by reloading every 3 seconds, and each reload is a new connection because the
 * answer closes the old one.
 */
#include "bridge/server/network/status_page.h"

#include "bridge/base/log.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/server/network/origins.h"
#include "bridge/server/network/preflight.h"
#include "bridge/server/network/request_head.h"
#include "bridge/server/session_services.h"
#include "bridge/server/version.h"
#include "bridge/session/core/file_io.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace bridge::server
{
static constexpr const char* STYLE_SHEET =
    "<style>"
    "body{margin:0;background:#141318;color:#ddd;font:14px sans-serif}"
    ".card{width:380px;margin:48px auto 0;padding:20px 24px;background:#1c1b22;border-radius:6px}"
    "h1{margin:0 0 4px;font-size:18px}"
    ".sub{color:#999;margin-bottom:16px}"
    ".row{margin-top:12px;font-weight:bold}"
    ".ok{color:#7dd487}.wait{color:#c9a35c}.dim,.hint{color:#777}"
    ".hint{margin-top:8px}"
    ".eng{color:#666;font-size:11px;margin-top:16px;word-break:break-all}"
    ".pair{display:flex;justify-content:space-between;padding:4px 0;border-bottom:1px solid #2a2933}"
    "</style>";

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again. As quotes are kept, the result suits text between tags, not attribute values.
std::string html_escape (std::string_view text)
{
    std::string out;
    for (const char c : text)
    {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

std::string status_page_body (const StatusPageInputs& inputs)
{
    // Copied into a std::string because a string_view cannot be joined to one with +.
    const std::string host (production_host());
    std::string status;
    if (inputs.tabs > 0)
        status = "<span class='ok'>Connected — " + std::to_string (inputs.tabs) + " tab" + (inputs.tabs == 1 ? "" : "s") + "</span>";
    else
        status = "<span class='wait'>Waiting for " + host + "\u2026</span>";

    std::string block;
    if (inputs.pairings.empty())
    {
        block = "<div class='row'>No browsers approved yet.</div><div class='hint'>Open <b>" + host
                + "</b> — Tovel Bridge will ask you to allow it.</div>";
    }
    else
    {
        const auto count = inputs.pairings.size();
        block = "<div class='row ok'>" + std::to_string (count) + " approved browser" + (count == 1 ? "" : "s") + "</div>";
        // Label and origin come from the stored pairings, so both are escaped before they go
        // between tags.
        for (const auto& p : inputs.pairings)
            block += "<div class='pair'><b>" + html_escape (p.label) + "</b><span class='dim'>" + html_escape (p.origin) + "</span></div>";
        block += "<div class='hint'>To remove them, run <b>Tovel Session Bridge</b> with <b>--revoke-all</b>, "
                 "or revoke from Tovel Session &rarr; Settings.</div>";
    }

    // Starting from a std::string makes the whole chain string concatenation; + cannot join two
    // literals.
    return std::string ("<!doctype html><html><head><meta charset='utf-8'><title>Tovel Bridge</title>"
                        "<meta http-equiv='refresh' content='3'>")
           + STYLE_SHEET + "</head>"
           + "<body><div class='card'><h1>Tovel Session Bridge</h1><div class='sub'>v" + BRIDGE_VERSION
           + " &middot; ws://127.0.0.1:" + std::to_string (inputs.port) + "</div><div class='row'>Studio</div><div>" + status
           + "</div>" + block + "<div class='eng'>Engine: " + inputs.engine_line + "</div></div></body></html>";
}

// Compares whole strings without regard to case. With port 9000, "LOCALHOST" and "localhost:9000"
// pass, while "localhost:9001" and "localhost.example" do not.
bool status_host_allowed (std::string_view host, std::uint16_t port)
{
    // head_header gives an empty string both for a missing Host line and for one without a value,
    // so both are let through here.
    if (host.empty())
        return true;
    const auto lowered = lower_ascii (host);
    std::string with_port (1, ':');
    with_port += std::to_string (port);
    for (const std::string name : { "127.0.0.1", "localhost" })
        if (lowered == name || lowered == name + with_port)
            return true;
    return false;
}


// Handles one request from check to shutdown. It ends only the sending side of the socket; the
// descriptor itself is not closed here and remains the caller's to close.
void serve_status_page (int fd, std::string_view head, std::uint16_t port)
{
    const auto host = head_header (head, "host");
    std::string answer;
    if (! status_host_allowed (host, port))
    {
        base::log_peer_line ("[bridge] status page refused for host: " + base::quote (host));
        answer = std::string (FORBIDDEN_ANSWER);
    }
    else
    {
        // Everything the page shows is collected before any HTML is built, so the answer describes
        // one moment as nearly as separate reads allow.
        StatusPageInputs inputs;
        inputs.tabs = (unsigned) CONNECTED_TABS.load();
        inputs.pairings = pairings().copy();
        inputs.port = port;
        const auto engine = session_services().engine_path();
        // A missing engine does not fail the request; the page is still served, with the locator's
        // error in place of the path.
        inputs.engine_line = engine.ok() ? engine.value() : "MISSING — " + engine.error();
        const auto body = status_page_body (inputs);
        // The body has to be complete first, since Content-Length needs its size. size() counts
        // bytes, which is what the header requires even where a character such as the ellipsis
        // takes three.
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string (body.size())
                 + "\r\nConnection: close\r\n\r\n" + body;
    }
    tovel_session_lib::write_all (fd, answer);

    // Consume the request before closing, so that the close does not reset the connection.
    tovel_session_lib::set_socket_timeout (fd, SO_RCVTIMEO, std::chrono::milliseconds (50));
    char discard[2048];
    // Bounded so that a client that keeps sending cannot hold the thread: at most 8 reads, or
    // 16384 bytes. End of stream, an error or the receive timeout stops it sooner.
    for (int i = 0; i < 8; ++i)
        if (::recv (fd, discard, sizeof (discard), 0) <= 0)
            break;
    ::shutdown (fd, SHUT_WR);
}
} // namespace bridge::server
