#pragma once

#include <cstdint>
#include <vector>

/** A track node's recent input (before its rack), kept so that other lanes' compressors can key
    from it at any delay up to ceil(3.2 × rate) frames. Audio thread only, except prepare. */
class NativeSidechainHistory
{
public:
    // ---- Message thread (the mixer's prepare) ---------------------------------------------------
    /** Allocates ceil(3.2 × rate) + 2049 zeroed frames per channel; empty and inactive. */
    void prepare (double sampleRate);

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Appends one chunk (non-finite samples become 0; a missing right channel repeats the left,
        a missing left channel stores 0). An inactive chunk, or one with no channel at all, empties
        the history and makes it inactive. */
    void capture (const float* left, const float* right, uint32_t frames, bool active);

    bool isActive() const { return active; }
    uint32_t size() const { return length; }
    uint32_t writePosition() const { return writeIndex; }
    uint32_t filledFrames() const { return filled; }
    uint32_t lastCaptureFrames() const { return lastFrames; }
    float left (uint32_t index) const { return bufferLeft[index]; }
    float right (uint32_t index) const { return bufferRight[index]; }

private:
    std::vector<float> bufferLeft, bufferRight;
    uint32_t length = 0;
    uint32_t writeIndex = 0;
    uint32_t filled = 0;
    uint32_t lastFrames = 0;
    bool active = false;
};
