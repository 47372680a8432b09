#include "bridge/server/pull_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{
using namespace bridge::server;
using nlohmann::json;

std::string le (std::uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back (static_cast<char> ((value >> (8 * i)) & 0xff));
    return out;
}

std::string header (std::uint32_t id, std::int64_t first, std::uint32_t total, std::uint32_t gen, std::uint32_t length)
{
    return std::string ("TVA1\x01\x01\x02\x00", 8) + le (id, 4) + le (0, 4) + le (static_cast<std::uint64_t> (first), 8)
           + le (total, 4) + le (gen, 4) + le (length, 4);
}

std::string chunk (std::int64_t position, std::uint32_t frames)
{
    return le (static_cast<std::uint64_t> (position), 8) + le (frames, 4) + std::string (8 * std::size_t { frames }, '\x5a');
}

TEST (PullFrame, ByteExactFrames)
{
    const std::string example = chunk (480, 3) + "abcd";
    ASSERT_EQ (example.size(), 40u);
    struct Case
    {
        const char* name;
        std::uint64_t id;
        std::uint32_t gen;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        { "one chunk and four stray bytes", 7, 2, example, header (7, 480, 3, 2, 40) + example },
        { "a first frame count of 0 finds nothing", 1, 0, le (480, 8) + le (0, 4) + "tail",
          header (1, -1, 0, 0, 16) + le (480, 8) + le (0, 4) + "tail" },
        { "no bytes", 9, 5, "", header (9, -1, 0, 5, 0) },
        { "a count whose 8n passes any payload", 3, 0, le (480, 8) + le (0xffffffffu, 4) + "xy",
          header (3, -1, 0, 0, 14) + le (480, 8) + le (0xffffffffu, 4) + "xy" },
        { "two chunks add up, the first position counts", 4, 1, chunk (-5, 2) + chunk (100, 1),
          header (4, -5, 3, 1, 48) + chunk (-5, 2) + chunk (100, 1) },
        { "a cut second chunk stops the scan, the payload stays whole", 4, 1, chunk (10, 1) + le (20, 8) + le (2, 4) + "z",
          header (4, 10, 1, 1, 33) + chunk (10, 1) + le (20, 8) + le (2, 4) + "z" },
        { "the request id's low 32 bits", 0x1'0000'0002ull, 0, "", header (2, -1, 0, 0, 0) },
        { "fewer than 12 bytes hold no chunk", 1, 0, "short", header (1, -1, 0, 0, 5) + "short" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (build_pull_frame (c.id, c.gen, c.bytes), c.expected) << c.name;
}

TEST (PullFrame, MaxBytesRule)
{
    struct Case
    {
        const char* name;
        json args;
        std::uint64_t expected;
    };
    const Case cases[] = {
        { "absent", json::object(), 262'144 },
        { "not an object", json(), 262'144 },
        { "as given", { { "maxBytes", 4096 } }, 4096 },
        { "zero pulls nothing", { { "maxBytes", 0 } }, 0 },
        { "the cap itself", { { "maxBytes", 1'048'576 } }, 1'048'576 },
        { "above the cap", { { "maxBytes", 2'000'000 } }, 1'048'576 },
        { "negative", { { "maxBytes", -5 } }, 0 },
        { "floating", { { "maxBytes", 100.0 } }, 262'144 },
        { "text", { { "maxBytes", "100" } }, 262'144 },
        { "largest signed", { { "maxBytes", INT64_MAX } }, 1'048'576 },
        { "beyond signed 64 bits", json::parse (R"({"maxBytes":9223372036854775808})"), 262'144 },
        { "beyond 64 bits", json::parse (R"({"maxBytes":18446744073709551616})"), 262'144 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (pull_max_bytes (c.args), c.expected) << c.name;
}
} // namespace
