#pragma once
// Our own check of incoming WebSocket frame headers: the library only limits whole messages.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bridge::server::websocket
{
/** Follows the frame headers in the bytes a client sends after the handshake and reports the
    first frame whose payload, or the first message whose total payload, is over its limit,
    from the header alone, before any of that payload is handed on. */
class FrameScanner
{
public:
    FrameScanner (std::size_t max_frame_bytes, std::size_t max_message_bytes);

    /** Scans the next bytes; an empty text while within the limits, else what was exceeded. */
    std::string scan (const char* bytes, std::size_t length);

private:
    std::size_t max_frame;
    std::size_t max_message;
    unsigned char header[14] = {};
    std::size_t header_filled = 0;
    std::uint64_t payload_left = 0;
    std::uint64_t message_total = 0;
};
} // namespace bridge::server::websocket
