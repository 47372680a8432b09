#pragma once

#include "rackmond/dsp/NativePitchShifter.h"
#include "rackmond/dsp/NativeTuneDetector.h"
#include "rackmond/dsp/NativeTuneSettings.h"
#include "rackmond/dsp/NativeTuneTrajectory.h"

#include <array>
#include <cstdint>
#include <vector>

/** The pitch-correction (tune) device of an insert rack: follows the pitch of a monophonic voice,
    picks the nearest allowed note and shifts the voice towards it. Unvoiced passages pass dry,
    aligned to the same latency (the shifter's input plus output latency). */
class NativeTune
{
public:
    /** Largest block process accepts. */
    static constexpr int maxFrames = 2048;

    // Control thread (inside the pool's acquire).

    /** Prepares for a rate in 32000..192000 with valid settings, sizes every ring and resets. */
    bool prepare (double sampleRate, const NativeTuneSettings& settings);

    // Control thread (prepare calls it) or the audio thread.

    /** Clears the stream state (only when prepared); also clears the fault flag. */
    void reset();

    // Audio thread.

    /** Replaces the settings and the allowed notes in place; nothing is reset. Ignored when
        unprepared, for invalid settings or for another quality. */
    void update (const NativeTuneSettings& settings);
    /** Corrects one block into the output buffers; false when unprepared or frames is outside 0..2048. */
    bool process (const float* left, const float* right, int frames, bool bypass);

    /** Whether prepare succeeded. */
    bool isPrepared() const { return prepared; }
    /** The quality flag of the settings it was prepared with. */
    bool quality() const { return settings.quality; }
    /** Device latency in frames: the shifter's input plus output latency. */
    std::uint32_t latency() const { return deviceLatency; }
    /** The shifter's input latency in frames. */
    std::uint32_t inputLatency() const { return shifterInputLatency; }
    /** The shifter's block length in frames. */
    int blockSamples() const { return shifter.blockSamples(); }
    /** The shifter's interval in frames. */
    int intervalSamples() const { return shifter.intervalSamples(); }
    /** Left output of the last process. */
    const float* outputLeft() const { return outLeft.data(); }
    /** Right output of the last process. */
    const float* outputRight() const { return outRight.data(); }
    /** Whether the shifter once produced a non-finite sample (dry output until the next prepare). */
    bool failed() const { return fault; }
    /** The pitch detector. */
    const NativeTuneDetector& detector() const { return pitchDetector; }
    /** The note trajectory. */
    const NativeTuneTrajectory& trajectory() const { return noteTrajectory; }

private:
    NativeTuneDetector pitchDetector;
    NativeTuneTrajectory noteTrajectory;
    NativePitchShifter shifter;
    NativeTuneSettings settings {};

    float inputPeak[2] {};
    float outputPeak[2] {};
    bool prepared = false;
    bool mono = true;
    bool fault = false;
    double sampleRate = 48000;
    double smoothedCorrection = 0;
    double voicedWet = 0;
    double wet = 0;
    double outputGain = 1;
    double smoothedFormantShift = 0;
    double glide = 0; // per-sample coefficient of the 8 ms glides
    std::uint32_t shifterInputLatency = 0;
    std::uint32_t deviceLatency = 0;

    std::array<float, maxFrames> inLeft {};
    std::array<float, maxFrames> inRight {};
    std::array<float, maxFrames> shiftedLeft {};
    std::array<float, maxFrames> shiftedRight {};
    std::array<float, maxFrames> outLeft {};
    std::array<float, maxFrames> outRight {};
    std::array<bool, maxFrames> voicedNow {};

    std::vector<float> dryLeft;
    std::vector<float> dryRight;
    std::vector<unsigned char> voicedRing;
    std::vector<double> correctionRing;
    int dryIndex = 0;
    int correctionIndex = 0;
    int hopCount = 0;
    int samplesSinceAnalysis = 0;
};
