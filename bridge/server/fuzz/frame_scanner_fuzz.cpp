// The frame-header check over what a client sends after its upgrade request. The first three bytes
// choose the limits and how the transport splits the rest; however it is split, the first limit
// passed must be the same as when it comes in one piece.
#include "bridge/server/websocket/frame_scanner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using bridge::server::websocket::FrameScanner;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::size_t max_frame = 1 + std::size_t (data[0]) * 16;
    const std::size_t max_message = max_frame * (1 + data[1] % 8);
    std::uint32_t split = data[2];
    const char* bytes = reinterpret_cast<const char*> (data + 3);
    const std::size_t length = size - 3;

    FrameScanner whole (max_frame, max_message);
    const std::string once = whole.scan (bytes, length);

    FrameScanner pieces (max_frame, max_message);
    std::string split_result;
    for (std::size_t at = 0; at < length && split_result.empty();)
    {
        split = split * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t> (1 + (split >> 16) % 17, length - at);
        split_result = pieces.scan (bytes + at, piece);
        at += piece;
    }
    if (split_result != once)
        std::abort();
    return 0;
}
