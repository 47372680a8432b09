#pragma once

#include "rackmond/dsp/PeakingBiquad.h"

#include <array>
#include <cstdint>

namespace tovel
{

/** An eight-band parametric stereo equaliser computed in double precision. Parameter moves glide
    the filter coefficients over 30 ms; structural changes (band type, section count, a band switched
    on or off, solo) are computed into a fresh second bank and crossfaded in over the same 30 ms.
    Non-finite or runaway values are replaced by 0 and counted. Not thread-safe: every call comes
    from one thread (in a rack, the audio thread). No allocation: all buffers are inside. */
class EqEngine
{
public:
    /** Largest block tovel_eq_process accepts. */
    static constexpr int maxFrames = 2048;
    /** Bands of one parameter set. */
    static constexpr int bandCount = 8;
    /** Second-order sections of one bank: four per band. */
    static constexpr int sectionCount = 32;

    /** One band of a parameter set, already clamped. */
    struct Band
    {
        /** 0 peaking, 1 low shelf, 2 high shelf, 3 high-pass, 4 low-pass, 5 notch. */
        std::uint32_t type = 0;
        /** Second-order sections used, 1..4 (more than 1 only for the pass filters). */
        std::uint32_t sections = 1;
        /** Whether the band takes part in the sound. */
        bool enabled = false;
        /** Hz, within 20..min(0.475 x rate, 20000). */
        double frequency = 1000.0;
        /** dB, -24..+24. */
        double gainDb = 0.0;
        /** 0.1..18. */
        double q = 1.0;
    };

    /** A whole parameter set. */
    struct Parameters
    {
        /** The eight bands. */
        std::array<Band, bandCount> bands {};
        /** Linear output gain applied to the filtered signal. */
        double outputGain = 1.0;
        /** Pass the input unchanged (the filters keep running). */
        bool bypass = false;
        /** The band heard alone as a band-pass, or -1. */
        std::int32_t soloBand = -1;
    };

    /** One second-order section, already divided by a0; the default is the identity section. */
    using Coefficients = BiquadCoefficients;

    /** Not prepared, rate 48000, every parameter at its default. */
    EqEngine();

    // Owner's thread (one thread for every call below).

    /** Prepares for a finite rate in 8000..192000: parameters back to defaults and committed at
        once, meters and faults cleared; 1 on success, else 0 with nothing changed. */
    int tovel_eq_prepare (double rate);
    /** Sets pending band index (frequency, gain and Q clamped, sections from type and slope);
        false, changing nothing, for index >= 8 or type >= 6. */
    bool setBand (std::uint32_t index, std::uint32_t type, std::int64_t slope, bool enabled, double frequency,
                  double gainDb, double q);
    /** Sets the pending output gain from dB clamped to -24..+12 (non-finite: 0 dB). */
    void setOutputGainDb (double db);
    /** Sets the pending bypass. */
    void setBypass (bool bypass);
    /** Sets the pending solo band: 0..7 kept, anything else none. */
    void setSoloBand (std::int64_t band);
    /** Makes the pending parameters take effect: at once with cleared state when reset, else by a
        glide or a crossfade; during a crossfade the commit waits for its end. */
    void commit (bool reset);
    /** Filters frames samples of both input buffers into the output buffers; 1 on success, 0 when
        frames is outside 0..2048 or the engine is not prepared. */
    int tovel_eq_process (int frames);

    /** Input buffer of channel 0 or 1 (2048 samples); null for another channel. */
    float* input (std::uint32_t channel) { return channel < 2 ? inputs[channel].data() : nullptr; }
    /** Output buffer of channel 0 or 1 (2048 samples); null for another channel. */
    float* output (std::uint32_t channel) { return channel < 2 ? outputs[channel].data() : nullptr; }
    /** Peak magnitudes since the last clear: input left, input right, output left, output right. */
    float* meters() { return meterPeaks.data(); }
    /** Sets the four meters to 0. */
    void clearMeters() { meterPeaks = {}; }
    /** Non-finite or runaway values replaced since the last prepare. */
    std::uint32_t faults() const { return faultCount; }
    /** Whether a prepare succeeded. */
    bool isPrepared() const { return prepared; }
    /** Rate of the last successful prepare (48000 before). */
    double rate() const { return sampleRate; }
    /** The parameters being set, not yet committed. */
    const Parameters& pendingParameters() const { return pending; }
    /** Frames of a crossfade or a glide: trunc(0.03 x rate), at least 1. */
    std::uint32_t transitionFrames() const { return crossfadeLength; }
    /** Frames left in the running bank crossfade. */
    std::uint32_t crossfadeFramesLeft() const { return crossfadeRemaining; }
    /** Frames left in the active bank's coefficient glide. */
    std::uint32_t glideFramesLeft() const { return banks[static_cast<std::size_t> (activeBank)].glideRemaining; }
    /** Frames left in the output-gain and bypass glide. */
    std::uint32_t mixGlideFramesLeft() const { return mixGlideRemaining; }

    /** Builds of the frame loop: without fused multiply-add on two double lanes, and with it on
        four or eight. Each gives the same samples as the first engine did on a processor with or
        without fused multiply-add. */
    enum class FrameLoop
    {
        plain,
        fused4,
        fused8,
    };
    /** The widest build this processor runs. */
    static FrameLoop widestFrameLoop();
    /** Makes every engine of the process run the given build (one this processor runs; another
        gives the widest); for tests that compare the builds. */
    static void useFrameLoop (FrameLoop loop);

private:
    using Row = std::array<double, sectionCount>; // one value of each slot

    // A coefficient bank in slot order: the sections not at rest (identity coefficients and zero
    // state) in section order, led by one identity slot when the first sections rest, since a run
    // of those at the start is what turns -0 into +0 and catches a runaway input. Resting sections
    // after a working one change nothing and have no slot. Slots past slotCount are identity at rest.
    struct Bank
    {
        alignas (64) Row b0, b1, b2, a1, a2;      // current coefficients
        alignas (64) Row tb0, tb1, tb2, ta1, ta2; // where they glide to
        alignas (64) std::array<Row, 2> z1, z2;   // state of each slot, left and right
        alignas (64) std::array<Row, 2> wave;     // each slot's latest output inside a block
        std::array<std::int8_t, sectionCount> sections; // section of each slot, -1 for the leading identity
        std::uint32_t slotCount = 1;
        std::uint32_t glideRemaining = 0;
    };

    void configure (Bank& bank, bool fresh);
    bool topologyChanged() const;
    static void renew (Bank& bank);
    // The frame loop (EqEngine.cpp): its lanes of W doubles, what one segment of a block shares,
    // and the builds for each kind of processor.
    template <int W>
    struct Lanes;
    struct Segment;
    template <typename Build>
    struct Driver;
    struct Fused8;
    struct Fused4;
    struct Plain;
    void filterPlain (int frames);
    void filterFused4 (int frames);
    void filterFused8 (int frames);

    // A segment runs in pieces of at most pieceTicks ticks; what a piece takes in, filters and
    // mixes waits here. Slot k runs k frames behind slot 0, so a frame leaves the last slot up to
    // maxDelay ticks after it entered.
    static constexpr int pieceTicks = 288;
    static constexpr int maxDelay = sectionCount - 1;
    static constexpr int scratch = pieceTicks + maxDelay + 9; // and a vector's lanes past either end
    alignas (64) std::array<std::array<double, scratch>, 2> dry {};                     // input of each channel
    alignas (64) std::array<std::array<std::array<double, scratch>, 2>, 2> filtered {}; // [bank][channel]
    alignas (64) std::array<std::array<double, scratch>, 2> glideSteps {};              // [bank], newest first
    alignas (64) std::array<double, scratch> wetSteps {}, gainSteps {};                 // the mix glide's frames
    // Pieces may run without the guards, marking whether one would have acted; after one did,
    // the next few run guarded.
    static constexpr std::uint32_t guessedPiecesHeld = 4;
    bool guessMissed = false;
    std::uint32_t guessesHeld = 0;

    double sampleRate = 48000.0;
    Parameters pending {};
    Parameters committed {};
    std::array<Bank, 2> banks {};
    std::int32_t activeBank = 0;
    std::uint32_t crossfadeRemaining = 0;
    std::uint32_t crossfadeLength = 1440;
    bool commitDeferred = false;
    bool prepared = false;
    double wet = 1.0, wetTarget = 1.0;
    double gain = 1.0, gainTarget = 1.0;
    std::uint32_t mixGlideRemaining = 0;
    alignas (16) std::array<std::array<float, maxFrames>, 2> inputs {};
    alignas (16) std::array<std::array<float, maxFrames>, 2> outputs {};
    std::array<float, 4> meterPeaks {};
    std::uint32_t faultCount = 0;
};

} // namespace tovel
