#pragma once
// Master-input frames as pages make them: the "TVM2" header and interleaved float32 stereo.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace engine_test
{
/** One format 2 frame of a sine at the amplitude, continuing from stream position `position`. */
inline std::string tvm2_frame (int64_t position, uint32_t frames, uint32_t session, double rate, double hz, float amplitude)
{
    std::string bytes (32 + frames * 8, '\0');
    std::memcpy (bytes.data(), "TVM2", 4);
    const uint32_t version = 514, transport = 1, unused = 0;
    std::memcpy (bytes.data() + 4, &version, 4);
    std::memcpy (bytes.data() + 8, &position, 8);
    std::memcpy (bytes.data() + 16, &frames, 4);
    std::memcpy (bytes.data() + 20, &session, 4);
    std::memcpy (bytes.data() + 24, &transport, 4);
    std::memcpy (bytes.data() + 28, &unused, 4);
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float v = amplitude * static_cast<float> (std::sin (2.0 * M_PI * hz * static_cast<double> (position + i) / rate));
        std::memcpy (bytes.data() + 32 + i * 8, &v, 4);
        std::memcpy (bytes.data() + 36 + i * 8, &v, 4);
    }
    return bytes;
}
} // namespace engine_test
