#include "rackmond/studio/NativeStereoMeter.h"

#include <algorithm>
#include <cmath>

namespace
{
void measure (const float* samples, int frames, float& peak, float& rms)
{
    peak = 0.0f;
    rms = 0.0f;
    if (samples == nullptr)
        return;
    double sum = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const float s = std::isfinite (samples[i]) ? samples[i] : 0.0f;
        peak = std::max (peak, std::abs (s));
        sum += (double) s * s;
    }
    rms = (float) std::sqrt (sum / frames);
}
} // namespace

bool NativeStereoMeter::publish (const float* left, const float* right, int count, uint64_t generation,
                                 uint64_t endFrame)
{
    if (count < 1 || count > 2048)
        return false;
    const uint32_t w = writeIndex.load (std::memory_order_relaxed);
    if ((w + 1) % capacity == readIndex.load (std::memory_order_acquire))
    {
        dropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    auto& f = frames[w];
    f.generation = generation;
    f.endFrame = endFrame;
    f.frames = (uint32_t) count;
    measure (left, count, f.pkL, f.rmsL);
    measure (right, count, f.pkR, f.rmsR);
    writeIndex.store ((w + 1) % capacity, std::memory_order_release);
    return true;
}

bool NativeStereoMeter::pop (NativeMeterFrame& out)
{
    const uint32_t r = readIndex.load (std::memory_order_relaxed);
    if (r == writeIndex.load (std::memory_order_acquire))
        return false;
    out = frames[r];
    readIndex.store ((r + 1) % capacity, std::memory_order_release);
    return true;
}
