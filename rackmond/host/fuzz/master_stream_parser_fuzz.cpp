// The pages' master stream as the engine's receiver reads it, format 2 and legacy frames mixed.
// The first three bytes choose the stream mode, the store's room and where the transport splits the
// rest: split or whole, the store must see the same calls, and what is held back never grows past
// one frame and the header after it.
#include "rackmond/host/master/MasterStreamParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
struct Call
{
    int kind; // 0 frames, 1 silence, 2 new session
    int64_t position;
    int frames;
    std::vector<uint8_t> samples;
    bool operator== (const Call&) const = default;
};

struct Store : MasterStreamSink
{
    Store (uint32_t m, int room) : mode (m), left (room) {}
    uint32_t streamMode() const override { return mode; }
    int storeFrames (int64_t position, const float* interleaved, int frames) override
    {
        const int n = std::min (frames, left);
        left -= n;
        const auto* bytes = reinterpret_cast<const uint8_t*> (interleaved);
        calls.push_back ({ 0, position, n, std::vector<uint8_t> (bytes, bytes + 8 * (size_t) n) });
        return n;
    }
    int storeSilence (int64_t position, int frames) override
    {
        const int n = std::min (frames, left);
        left -= n;
        calls.push_back ({ 1, position, n, {} });
        return n;
    }
    bool holdsFrames() const override { return ! calls.empty(); }
    void sessionStarted() override { calls.push_back ({ 2, 0, 0, {} }); }

    uint32_t mode;
    int left;
    std::vector<Call> calls;
};

// A legacy candidate waiting for the header of the frame after it.
constexpr size_t mostHeldBack
    = MasterStreamParser::legacyHeader + 8 * (size_t) MasterStreamParser::maxFrames + MasterStreamParser::format2Header;

std::vector<Call> parse (const uint8_t* bytes, size_t size, size_t cut, uint32_t mode, int room)
{
    Store store (mode, room);
    MasterStreamCounters counters;
    MasterStreamParser parser (store, counters);
    parser.feed (bytes, cut);
    if (parser.pendingBytes() > mostHeldBack)
        std::abort();
    parser.feed (bytes + cut, size - cut);
    if (parser.pendingBytes() > mostHeldBack)
        std::abort();
    return store.calls;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const uint32_t mode = data[0] % 3;
    const int room = (data[0] & 0x80) != 0 ? 1 + data[1] * 64 : 1 << 30;
    const uint8_t* stream = data + 3;
    const size_t length = size - 3;
    const size_t cut = length * data[2] / 255;
    if (parse (stream, length, 0, mode, room) != parse (stream, length, cut, mode, room))
        std::abort();
    return 0;
}
