/*
 * Walks a byte stream cut at any points, collecting one frame header at a time and then skipping
 * its payload. The state lives in the object, so bytes must come in order and once only.
 */
#include "bridge/server/websocket/frame_scanner.h"

#include <algorithm>

namespace bridge::server::websocket
{
FrameScanner::FrameScanner (std::size_t max_frame_bytes, std::size_t max_message_bytes)
    : max_frame (max_frame_bytes), max_message (max_message_bytes)
{
}

// Header length once the first two bytes are known: 2, plus 2 or 8 for the long lengths, plus 4 for a mask.
static std::size_t header_length (const unsigned char* header)
{
    const unsigned length7 = header[1] & 0x7f;
    return 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((header[1] & 0x80) != 0 ? 4 : 0);
}

std::string FrameScanner::scan (const char* bytes, std::size_t length)
{
    std::size_t at = 0;
    while (at < length)
    {
        if (payload_left > 0)
        {
            const auto skipped = static_cast<std::size_t> (std::min<std::uint64_t> (payload_left, length - at));
            payload_left -= skipped;
            at += skipped;
            continue;
        }
        header[header_filled++] = static_cast<unsigned char> (bytes[at++]);
        // The second byte tells the full header length, at most 2 + 8 + 4 = 14, the size of the
        // array.
        if (header_filled < 2 || header_filled < header_length (header))
            continue;

        const unsigned length7 = header[1] & 0x7f;
        std::uint64_t payload = length7;
        // Long lengths come high byte first: 01 00 is 256.
        if (length7 == 126)
            payload = (std::uint64_t (header[2]) << 8) | header[3];
        else if (length7 == 127)
        {
            payload = 0;
            for (int i = 2; i < 10; ++i)
                payload = (payload << 8) | header[i];
        }
        header_filled = 0;

        const unsigned opcode = header[0] & 0x0f;
        if (payload > max_frame)
            return "frame of " + std::to_string (payload) + " bytes is over the limit of " + std::to_string (max_frame);
        const bool control = (opcode & 0x08) != 0;
        if (! control)
        {
            // Opcode 0 continues a message and adds to its total; another data opcode starts a new
            // total. Control frames may come between fragments and leave it unchanged.
            message_total = (opcode == 0 ? message_total : 0) + payload;
            if (message_total > max_message)
                return "message of more than " + std::to_string (max_message) + " bytes is over the limit";
        }
        payload_left = payload;
    }
    return {};
}
} // namespace bridge::server::websocket
