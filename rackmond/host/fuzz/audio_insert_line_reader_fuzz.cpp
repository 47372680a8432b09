// The engine's reader of input lines (both serve modes and the audio-insert worker). The first
// byte sets the line limit, the second where the transport splits the rest: whatever the split, the
// lines are those of the text cut at its line feeds, each over the limit reported as too large in
// its place with its beginning.
#include "rackmond/host/core/EngineLineReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Status = EngineLineReader::Status;
using Lines = std::vector<std::pair<Status, std::string>>;

Lines expected (std::string_view text, size_t limit)
{
    Lines lines;
    while (! text.empty())
    {
        const auto feed = text.find ('\n');
        const auto line = text.substr (0, feed);
        if (line.size() > limit)
            lines.push_back ({ Status::tooLarge, std::string (line.substr (0, EngineLineReader::headBytes)) });
        else
            lines.push_back ({ Status::line, std::string (line) });
        text = feed == std::string_view::npos ? std::string_view() : text.substr (feed + 1);
    }
    return lines;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // At most 128 packets of at most 256 bytes: all of them fit in the socket before the reader starts.
    if (size < 2 || size > 2 + 128 * 256)
        return 0;
    const size_t limit = 1 + data[0];
    uint32_t split = data[1];
    const std::string_view text (reinterpret_cast<const char*> (data + 2), size - 2);

    // Each packet is one read, so the reader meets the text in pieces.
    int ends[2];
    if (::socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    const size_t shortest = std::max<size_t> (1, text.size() / 128);
    for (size_t at = 0; at < text.size();)
    {
        split = split * 1103515245u + 12345u;
        const size_t piece = std::min (shortest + (split >> 16) % (257 - shortest), text.size() - at);
        if (::write (ends[0], text.data() + at, piece) != (ssize_t) piece)
            break;
        at += piece;
    }
    ::shutdown (ends[0], SHUT_WR);

    EngineLineReader reader (ends[1], limit);
    Lines got;
    std::string line;
    for (Status status; (status = reader.next (line)) != Status::end;)
        got.push_back ({ status, line });
    ::close (ends[0]);
    ::close (ends[1]);
    if (got != expected (text, limit))
        std::abort();
    return 0;
}
