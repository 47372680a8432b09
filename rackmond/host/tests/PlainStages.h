/*
 * Runs an EQ, a compressor, a reverb and a band meter over audio blocks, each in its simplest
 * form. The three effects rewrite the buffer in place, while the meter only reads its two inputs.
 * Filter states, the compressor's envelope and the held peaks carry over from block to block, so a
 * comparison has to feed consecutive blocks to one instance. The reverb and the meter get their
 * rate through prepare, the compressor through a plain field.
 */
#pragma once

// The track's built-in stages as first written, straightforward and one sample at a time: the
// references the stage tests compare the engine's stages with and the benchmarks time them against.
#include "rackmond/host/stages/HostEq.h"
#include "rackmond/host/stages/HostVerb.h"
#include "rackmond/host/stages/BandLevelMeter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace plain_stages
{
/** Four peaking biquads (transposed direct form II): channel 0 through bands 0..3, then channel 1. */
struct PlainEq
{
    std::array<HostEq::Coefficients, HostEq::numBands> bands {};
    float state[2][HostEq::numBands][2] = {};

    PlainEq()
    {
        bands.fill ({ 1.0f, 0.0f, 0.0f, 0.0f, 0.0f });
    }

    // The delay state is kept, so new coefficients go on from the old history. The index is not
    // checked: band must lie in 0..numBands-1.
    void setBand (int band, HostEq::Coefficients c) { bands[(size_t) band] = c; }

    void process (juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < std::min (2, buffer.getNumChannels()); ++ch)
        {
            float* x = buffer.getWritePointer (ch);
            for (int b = 0; b < HostEq::numBands; ++b)
            {
                const auto k = bands[(size_t) b];
                float s1 = state[ch][b][0], s2 = state[ch][b][1];
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    const float in = x[i];
                    const float y = k.b0 * in + s1;
                    // This line needs the old s2, so s2 is updated after it. With b0 = b1 = 0.5
                    // and the rest 0, the input 1, 0 gives 0.5, 0.5.
                    s1 = k.b1 * in - k.a1 * y + s2;
                    s2 = k.b2 * in - k.a2 * y;
                    x[i] = y;
                }
                state[ch][b][0] = s1;
                state[ch][b][1] = s2;
            }
        }
    }
};

/** The feed-forward compressor with log10 and pow at every sample. */
struct PlainComp
{
    double sampleRate = 48000.0;
    float envelope = 0.0f, makeupGain = 1.0f, grPeak = 0.0f;

    void process (juce::AudioBuffer<float>& buffer, float threshold, float ratio, float attackMs, float releaseMs, float makeupDb)
    {
        // Ratio 4 gives 0.75, so a level 20 dB over the threshold asks for 15 dB of reduction;
        // ratio 1 gives 0 and never reduces.
        const float slope = 1.0f - 1.0f / ratio;
        const float wantedMakeup = std::pow (10.0f, makeupDb / 20.0f);
        if (std::isfinite (wantedMakeup))
            makeupGain = wantedMakeup;
        const double attackFrames = attackMs * 0.001 * sampleRate;
        const double releaseFrames = releaseMs * 0.001 * sampleRate;
        const float attackStep = (float) (1.0 - std::exp (-1.0 / attackFrames));
        const float releaseStep = (float) (1.0 - std::exp (-1.0 / releaseFrames));
        // A NaN envelope would feed itself through the smoothing for good, so each block starts
        // from a finite one.
        if (! std::isfinite (envelope))
            envelope = 0.0f;
        float* left = buffer.getWritePointer (0);
        float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;
        const int frames = buffer.getNumSamples();
        float blockPeak = 0.0f;
        for (int i = 0; i < frames; ++i)
        {
            // The louder channel sets one gain for both, which keeps the stereo balance.
            const float level = std::max (std::abs (left[i]), right != nullptr ? std::abs (right[i]) : 0.0f);
            const float levelDb = level <= 1.0e-6f ? -120.0f : 20.0f * std::log10 (level);
            const float target = levelDb > threshold ? slope * (levelDb - threshold) : 0.0f;
            // The envelope is the reduction in dB: it rises with the attack step and falls with
            // the release step. An attack of 5 ms at 48 kHz is 240 frames, a step of about 0.0042.
            envelope += (target > envelope ? attackStep : releaseStep) * (target - envelope);
            const float gain = std::pow (10.0f, -envelope / 20.0f) * makeupGain;
            left[i] *= gain;
            if (right != nullptr)
                right[i] *= gain;
            if (envelope > blockPeak)
                blockPeak = envelope;
        }
        for (float* channel : { left, right })
            for (int i = 0; channel != nullptr && i < frames; ++i)
                if (! std::isfinite (channel[i]))
                    channel[i] = 0.0f;
        // The comparison in the loop drops NaN but lets infinity through, hence this test. grPeak
        // keeps its maximum across blocks until a caller resets it.
        if (std::isfinite (blockPeak))
            grPeak = std::max (grPeak, blockPeak);
    }
};

/** juce::Reverb with the track's parameter mapping. */
struct PlainReverb
{
    juce::Reverb reverb;

    void prepare (double rate, const HostVerb::Settings& settings)
    {
        reverb.setSampleRate (rate);
        reverb.setParameters (HostVerb::mapSettings (settings));
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        // Both channels are fetched unconditionally, so the buffer must be stereo.
        reverb.processStereo (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples());
    }
};

/** The 16-band meter one band after another over the block. */
struct PlainSpectrum
{
    struct Band
    {
        float b0 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
    };
    std::array<Band, BandLevelMeter::numBands> bands {};
    std::array<float, BandLevelMeter::numBands> levels {};

    void prepare (double rate)
    {
        for (int k = 0; k < BandLevelMeter::numBands; ++k)
        {
            const double w0 = 2.0 * 3.14159265358979323846 * BandLevelMeter::centreFrequency (k, rate) / rate;
            // Dividing by 5 is dividing by 2Q with Q = 2.5; the band-pass built from it has unity
            // gain at its centre.
            const double alpha = std::sin (w0) / 5.0;
            const double a0 = 1.0 + alpha;
            auto& b = bands[(size_t) k];
            b.b0 = (float) (alpha / a0);
            b.b2 = (float) (-alpha / a0);
            b.a1 = (float) (-2.0 * std::cos (w0) / a0);
            b.a2 = (float) ((1.0 - alpha) / a0);
            b.s1 = b.s2 = 0.0f;
        }
    }

    void processBlock (const float* left, const float* right, int frames)
    {
        for (int k = 0; k < BandLevelMeter::numBands; ++k)
        {
            auto& b = bands[(size_t) k];
            float s1 = b.s1, s2 = b.s2, peak = 0.0f;
            for (int i = 0; i < frames; ++i)
            {
                // The meter hears the mono mix, so opposite channels such as 0.5 and -0.5 cancel
                // to 0.
                const float x = (left[i] + right[i]) * 0.5f;
                const float y = b.b0 * x + s1;
                s1 = -b.a1 * y + s2;
                s2 = b.b2 * x - b.a2 * y;
                peak = std::max (peak, std::abs (y));
            }
            b.s1 = s1;
            b.s2 = s2;
            levels[(size_t) k] = std::max (levels[(size_t) k], peak);
        }
    }
};
} // namespace plain_stages
