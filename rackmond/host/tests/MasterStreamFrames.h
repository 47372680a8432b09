#pragma once

// Builders of master input frames for the tests. Sample values name their stream position
// (left = position, right = -position), so a misread or misplaced frame shows as a wrong value.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace master_frames
{
using Bytes = std::vector<uint8_t>;

template <typename T>
inline void put (Bytes& out, T value)
{
    const size_t at = out.size();
    out.resize (at + sizeof value);
    std::memcpy (out.data() + at, &value, sizeof value);
}

inline void putSamples (Bytes& out, int64_t position, uint32_t frames)
{
    for (uint32_t i = 0; i < frames; ++i)
    {
        put (out, (float) (position + i));
        put (out, (float) -(position + i));
    }
}

/** A format 2 frame; `headerFrames` other than 0 writes a different count into the header. */
inline Bytes v2 (int64_t position, uint32_t frames, uint32_t session = 0, uint32_t transport = 0,
                 uint32_t version = 514, uint32_t headerFrames = 0)
{
    Bytes out { 'T', 'V', 'M', '2' };
    put (out, version);
    put (out, position);
    put (out, headerFrames != 0 ? headerFrames : frames);
    put (out, session);
    put (out, transport);
    put (out, uint32_t { 0 });
    putSamples (out, position, frames);
    return out;
}

inline Bytes legacy (int64_t position, uint32_t frames, uint32_t headerFrames = 0)
{
    Bytes out;
    put (out, position);
    put (out, headerFrames != 0 ? headerFrames : frames);
    putSamples (out, position, frames);
    return out;
}

inline Bytes cat (std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert (out.end(), p.begin(), p.end());
    return out;
}

/** Contiguous format 2 frames of at most `perFrame` frames covering [from, from + frames). */
inline Bytes stream (int64_t from, int64_t frames, uint32_t perFrame = 512)
{
    Bytes out;
    for (int64_t at = from; at < from + frames; at += perFrame)
    {
        const auto part = v2 (at, (uint32_t) std::min<int64_t> (perFrame, from + frames - at));
        out.insert (out.end(), part.begin(), part.end());
    }
    return out;
}

inline std::string text (const Bytes& b)
{
    return std::string (b.begin(), b.end());
}
} // namespace master_frames
