#pragma once

#include "rackmond/dsp/NativeRealFft.h"

#include <complex>
#include <cstdint>
#include <vector>

/** A phase-vocoder pitch shifter that moves bins (no resampling), so its delay is constant and
    independent of the transpose factor: input latency B - floor(B/2), output latency
    floor(B/2) + H with split computation (floor(B/2) without), B the block and H the interval.
    With split computation each frame's work is spread over the interval in fixed steps placed by
    sample position, so the output does not depend on how the stream is cut into calls and no call
    does more than a few steps. Formants can be kept (compensation) or moved through a spectral
    envelope whose smoothing follows the formant base frequency. */
class NativePitchShifter
{
public:
    NativePitchShifter() = default;
    NativePitchShifter (const NativePitchShifter&) = delete;
    NativePitchShifter& operator= (const NativePitchShifter&) = delete;

    // Control thread.

    /** Sizes every buffer and makes the FFT plans; false for channels outside 1..8, a block below 16,
        or an interval outside 1..block / 2. Leaves the shifter reset. */
    bool configure (int channels, int blockSamples, int intervalSamples, bool splitComputation);

    // Audio thread (also fine on the control thread while the audio thread is not using it).

    /** Clears the stream: silence in the buffers, phases and positions at their start. */
    void reset();
    /** Consumes inputSamples per channel and writes as many (any count; the rack uses 0..2048).
        inputs or inputs[c] may be null (silence), outputs[c] null (discarded). False, with the
        outputs zeroed, when not configured, outputs is null, or the counts differ or are negative. */
    bool process (const float* const* inputs, int inputSamples, float* const* outputs, int outputSamples);
    /** Frequency multiplier from the next frame on; a factor that is not finite and positive is ignored. */
    void setTransposeFactor (double factor);
    /** Formant multiplier; with compensate the formants stay where they were (times factor) while the
        pitch moves, without it they move with the pitch (times factor). */
    void setFormantFactor (double factor, bool compensate);
    /** Expected fundamental as a fraction of the sample rate; sets the envelope's smoothing width. */
    void setFormantBase (double normalisedFrequency);

    /** Frames between an input sample and the centre of the frame that reads it. */
    int inputLatency() const { return block - block / 2; }
    /** Frames between a frame's centre and its complete output. */
    int outputLatency() const { return block / 2 + (split ? interval : 0); }
    /** The analysis block B in frames. */
    int blockSamples() const { return block; }
    /** The interval H between frames. */
    int intervalSamples() const { return interval; }

private:
    struct Channel
    {
        std::vector<float> inputRing;
        std::vector<float> outputRing;
        NativeRealFft::RealBuffer frame;
        NativeRealFft::ComplexBuffer spectrum;
        NativeRealFft::ComplexBuffer previousSpectrum;
        NativeRealFft::ComplexBuffer output;
        std::vector<std::complex<float>> previousOutput;
        std::vector<float> magnitude;
        std::vector<int> peakOf;
        std::vector<std::complex<float>> peakRotation;
        std::vector<float> envelope;
        std::vector<float> synthesis;
    };

    void runStep (int step);
    void analyse (Channel& channel);
    void locatePeaks (Channel& channel);
    void synthesise (Channel& channel);
    bool unshifted() const;
    bool movesFormants() const;
    void overlapAdd();
    void findPeaks (const std::vector<float>& magnitude, std::vector<int>& peakOf);
    void computeEnvelope (const std::vector<float>& magnitude, std::vector<float>& envelope);
    static float envelopeAt (const std::vector<float>& envelope, double bin);

    int channelCount = 0;
    int block = 0;
    int interval = 0;
    bool split = true;
    int bins = 0;
    int ringLength = 0;
    bool configured = false;

    NativeRealFft fft;
    std::vector<float> analysisWindow;
    std::vector<float> synthesisWindow;
    std::vector<double> expectedAdvance;
    std::vector<double> expectedWrapped;
    std::vector<Channel> channels;
    std::vector<int> stepOffsets;
    std::vector<int> maxQueue;
    std::vector<float> scratch;

    int ringIndex = 0;
    int frameStart = 0;
    int intervalPosition = 0;
    int nextStep = 0;

    double transpose = 1.0;
    double formantFactor = 1.0;
    bool formantCompensation = false;
    double formantBase = 0.0;

    // Latched at the start of each frame so that one frame is computed with one set of values.
    double frameTranspose = 1.0;
    double frameFormantFactor = 1.0;
    bool frameCompensation = false;
    double frameFormantBase = 0.0;
};
