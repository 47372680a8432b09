#pragma once

#include "rackmond/dsp/NativeAnalysisWindow.h"
#include "rackmond/dsp/NativeRealFft.h"

#include <array>
#include <cstdint>

/** Turns one analysis window into 128 logarithmic band levels (dB) of the EQ's input and of its
    output: a periodic Hann window, a 4096-point FFT per channel, the two channels of a side added
    as powers, each band taking its largest bin. Scratch memory is inside; one thread uses it. */
class NativeSpectrumAnalyzer
{
public:
    /** Bands per side, 20 Hz to maxFrequency. */
    static constexpr int bandCount = 128;

    /** One analysed window. */
    struct Result
    {
        /** The window's device id, generation, rack revision and end frame (0 for a bad rate). */
        std::uint64_t device = 0;
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
        std::uint64_t endFrame = 0;
        /** The window's rate. */
        double sampleRate = 0;
        /** min(rate / 2, 20000). */
        double maxFrequency = 20000;
        /** Unwindowed peak magnitudes: input left, input right, output left, output right. */
        std::array<float, 4> peaks {};
        /** Input bands, then output bands; -120 is the floor, and every level is finite. */
        std::array<std::array<float, bandCount>, 2> db {};
    };

    // Control thread.

    /** Plans the transform. */
    NativeSpectrumAnalyzer();
    /** Analyses a window; a rate that is not finite or outside 8000..192000 gives an all-floor
        result with zero identity fields. */
    Result analyze (const NativeAnalysisWindow& window);

private:
    static constexpr int size = static_cast<int> (NativeAnalysisWindow::frames);

    NativeRealFft fft;
    NativeRealFft::RealBuffer time;
    NativeRealFft::ComplexBuffer bins;
    std::array<double, size> hann {};
    std::array<std::array<double, size / 2 + 1>, 2> power {};
};
