/*
 * Answers audio pulls two ways: as JSON with base64 bytes, and as one binary frame with a 36-byte
 * header. Both routes take their byte limit from pull_max_bytes. For the binary route, binary_pull
 * checks the owner, leaves room for the header, has the pull append its bytes, and then calls
 * write_pull_frame_header, which walks those bytes to fill the header in. That order matters,
 * because the header describes the payload that already lies behind it.
 */
#include "bridge/server/commands/pull_frame.h"

#include "bridge/server/commands/command_args.h"
#include "bridge/server/protocol/envelope.h"
#include "bridge/server/commands/stream_owners.h"
#include "bridge/session/engines/loopback_streams.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <limits>

namespace bridge::server
{
namespace
{
// The detour through the unsigned type keeps the shifts clear of sign bits: a position of -1
// becomes eight 0xff bytes. The caller provides sizeof (T) writable bytes.
template <typename T>
void put_le (char* out, T value)
{
    using U = std::make_unsigned_t<T>;
    const auto bits = static_cast<U> (value);
    for (std::size_t i = 0; i < sizeof (T); ++i)
        out[i] = static_cast<char> ((bits >> (8 * i)) & 0xff);
}

// Nothing checks the range here: at + sizeof (T) must not pass the end of bytes.
template <typename T>
T get_le (std::string_view bytes, std::size_t at)
{
    std::make_unsigned_t<T> bits = 0;
    // Each byte becomes unsigned first; a signed char 0x80 would otherwise spread ones over all
    // higher bits.
    for (std::size_t i = 0; i < sizeof (T); ++i)
        bits |= static_cast<std::make_unsigned_t<T>> (static_cast<unsigned char> (bytes[at + i])) << (8 * i);
    return static_cast<T> (bits);
}
} // namespace

std::uint64_t pull_max_bytes (const nlohmann::json& args)
{
    const auto value = arg_value (args, "maxBytes");
    if (value == nullptr)
        return DEFAULT_PULL_BYTES;
    // Integers past the signed 64-bit range count as absent, like every other odd value.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() > std::uint64_t (std::numeric_limits<std::int64_t>::max())
                   ? DEFAULT_PULL_BYTES
                   : std::min<std::uint64_t> (value->get<std::uint64_t>(), PULL_CAP_BYTES);
    // nlohmann also calls unsigned numbers integers, so the unsigned case has to come first.
    if (value->is_number_integer())
    {
        const auto signed_value = value->get<std::int64_t>();
        // The sign is tested before the cast, since -1 cast to unsigned would be huge and give the
        // cap.
        return signed_value < 0 ? 0 : std::min<std::uint64_t> (static_cast<std::uint64_t> (signed_value), PULL_CAP_BYTES);
    }
    return DEFAULT_PULL_BYTES;
}

void write_pull_frame_header (std::string& frame, std::uint64_t request_id, std::uint32_t gen)
{
    // substr throws when the frame is shorter than the header. The view stays valid because the
    // writes below never resize the frame.
    const std::string_view bytes = std::string_view (frame).substr (PULL_FRAME_HEADER_BYTES);
    // All sums in 64 bits: a count near 2^32 makes 8·n far larger than any payload, never wrap.
    const std::uint64_t length = bytes.size();
    std::int64_t first = -1;
    bool found = false;
    std::uint32_t total = 0;
    std::uint64_t p = 0;
    // p never passes length, so the subtraction cannot wrap. Twelve bytes are a chunk's position
    // and count.
    while (length - p >= 12)
    {
        const std::uint64_t n = get_le<std::uint32_t> (bytes, static_cast<std::size_t> (p + 8));
        const std::uint64_t end = p + 12 + 8 * n;
        // An empty or cut-off chunk ends the walk; its bytes stay in the payload and its length
        // but add no frames. With n = 2 a chunk takes 12 + 16 = 28 bytes.
        if (n == 0 || end > length)
            break;
        // A first chunk may sit before zero: keep it, rather than the next one, as the first found.
        if (! found)
            first = get_le<std::int64_t> (bytes, static_cast<std::size_t> (p));
        found = true;
        const std::uint64_t sum = std::uint64_t { total } + n;
        total = static_cast<std::uint32_t> (std::min<std::uint64_t> (sum, std::numeric_limits<std::uint32_t>::max()));
        p = end;
    }

    char* header = frame.data();
    // The size is explicit because the eighth byte is a zero that belongs to the header.
    std::memcpy (header, "TVA1\x01\x01\x02\x00", 8);
    put_le (header + 8, static_cast<std::uint32_t> (request_id));
    put_le (header + 12, std::uint32_t { 0 });
    put_le (header + 16, first);
    put_le (header + 24, total);
    put_le (header + 28, gen);
    put_le (header + 32, static_cast<std::uint32_t> (length));
}

tovel_session_lib::Status binary_pull (std::uint64_t request_id, const nlohmann::json& args, std::uint64_t connection,
                                       std::string& frame)
{
    std::string id;
    if (const auto* value = arg_value (args, "id"); value != nullptr && value->is_string())
    {
        // The reserved prefix is refused here as on the JSON route, so both routes agree.
        auto track = arg_track_id (args);
        if (! track.ok())
            return tovel_session_lib::error (track.error());
        id = std::move (*track);
    }
    // This route does its own ownership check, and false means that a pull never claims a free
    // stream.
    if (auto owned = guard_stream_owner (id, connection, false); ! owned.ok())
        return tovel_session_lib::error (owned.error());
    // The bytes land behind the header's room in the caller's buffer, which keeps its memory.
    const std::uint64_t max = pull_max_bytes (args);
    frame.reserve (PULL_FRAME_HEADER_BYTES + max);
    frame.assign (PULL_FRAME_HEADER_BYTES, '\0');
    tovel_session_lib::vst3_host::pull_audio_append (id, max, frame);
    write_pull_frame_header (frame, request_id, arg_u32 (args, "gen", 0));
    return {};
}
} // namespace bridge::server

namespace bridge::server::commands
{
tovel_session_lib::Result<nlohmann::json> vst3_pull_audio (const nlohmann::json& args, std::uint64_t)
{
    const auto id = arg_id (args);
    if (! id.ok())
        return tovel_session_lib::error (id.error());
    return bin_b64 (tovel_session_lib::vst3_host::pull_audio (*id, pull_max_bytes (args)));
}

tovel_session_lib::Result<nlohmann::json> vst3_master_broadcast_pull (const nlohmann::json& args, std::uint64_t)
{
    return bin_b64 (tovel_session_lib::vst3_host::master_broadcast_pull (pull_max_bytes (args)));
}
} // namespace bridge::server::commands
