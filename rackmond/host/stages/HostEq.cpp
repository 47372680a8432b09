/*
 * Filters up to two channels through four peaking biquads in series, using SSE2 to advance the
 * four bands together. Band settings arrive through atomics with a flag per band; a block first
 * turns flagged settings into coefficients, then clears broken filter state, runs the bands and
 * silences non-finite output. Filter state is carried from block to block in each band, so
 * preparing again starts from silence.
 */
#include "rackmond/host/stages/HostEq.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/dsp/PeakingBiquad.h"
#include "rackmond/host/core/HostSampleGuard.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

// A single bad coefficient rejects the whole set, because process replaces a band's five values
// together.
bool HostEq::Coefficients::finite() const noexcept
{
    return std::isfinite (b0) && std::isfinite (b1) && std::isfinite (b2) && std::isfinite (a1) && std::isfinite (a2);
}

HostEq::Coefficients HostEq::peakingBand (double frequency, double gainDb, double sampleRate)
{
    // At 44100 Hz the upper limit is 21609 Hz, just below Nyquist. A NaN frequency fails both
    // comparisons and passes through unchanged.
    const double f = frequency < 20.0 ? 20.0 : std::min (frequency, 0.49 * sampleRate);
    const auto d = tovel::peakingBiquad (f, gainDb, 1.0, sampleRate);
    return { (float) d.b0, (float) d.b1, (float) d.b2, (float) d.a1, (float) d.a2 };
}

HostEq::HostEq() = default;

void HostEq::prepare (double rate)
{
    sampleRate = rate;
    for (auto& band : bands)
    {
        band.state = {};
        band.pending.store (true);
    }
}

bool HostEq::setBand (int band, double frequency, double gainDb) noexcept
{
    if (band < 0 || band >= numBands)
        return false;
    auto& b = bands[(size_t) band];
    b.frequency.store ((float) frequency);
    b.gainDb.store ((float) gainDb);
    // Raised last: if a block picks up the new frequency with the old gain, the flag is still set
    // afterwards and the next block recomputes the pair.
    b.pending.store (true);
    return true;
}

void HostEq::process (juce::AudioBuffer<float>& buffer) noexcept
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (! enabled.load (std::memory_order_relaxed) || bypass.load (std::memory_order_relaxed))
        return;

    for (auto& band : bands)
    {
        // The flag is cleared before the values are read, so a setting stored during the
        // computation raises it again and is not lost.
        if (band.pending.exchange (false, std::memory_order_acquire))
        {
            const auto c = peakingBand (band.frequency.load (std::memory_order_relaxed),
                                        band.gainDb.load (std::memory_order_relaxed), sampleRate);
            if (c.finite())
                band.coefficients = c;
        }
    }

    const int channels = std::min (2, buffer.getNumChannels());
    const int frames = buffer.getNumSamples();
    if (channels < 1)
        return;
    // State that overflowed in an earlier block would otherwise stay non-finite for good.
    for (auto& band : bands)
        for (int ch = 0; ch < channels; ++ch)
            if (auto& s = band.state[(size_t) ch]; ! bothFinite (s[0], s[1]))
                s = {};
    float* left = buffer.getWritePointer (0);
    float* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    if (right == nullptr)
        runBands<1> ({ left, nullptr }, frames);
    else
        runBands<2> ({ left, right }, frames);
    // This cleans only the samples; state that went bad in this run is cleared at the start of the
    // next processed block.
    zeroNonFinite (left, frames);
    if (right != nullptr)
        zeroNonFinite (right, frames);
}

namespace
{
// Bits of a lane that takes part.
inline __m128 select (__m128 mask, __m128 chosen, __m128 other) noexcept
{
    // Plain SSE2 has no blend instruction, so the two masked halves are joined with an OR. Each
    // mask lane must be all ones or all zeros.
    return _mm_or_ps (_mm_and_ps (mask, chosen), _mm_andnot_ps (mask, other));
}
} // namespace

template <int channels>
void HostEq::runBands (std::array<float*, 2> samples, int frames) noexcept
{
    static_assert (numBands == 4, "one band to a lane");
    // The four bands of a channel run as the lanes of one register, band b one frame behind band
    // b - 1: at step t lane b filters frame t - b, so the four recursions overlap instead of
    // waiting on each other, and each band still does its scalar operations in its order.
    __m128 b0, b1, b2, a1, a2;
    {
        // Each row holds one coefficient for the four bands, so a load puts band b in lane b.
        alignas (16) float c[5][numBands];
        for (int b = 0; b < numBands; ++b)
        {
            const auto& k = bands[(size_t) b].coefficients;
            c[0][b] = k.b0, c[1][b] = k.b1, c[2][b] = k.b2, c[3][b] = k.a1, c[4][b] = k.a2;
        }
        b0 = _mm_load_ps (c[0]), b1 = _mm_load_ps (c[1]), b2 = _mm_load_ps (c[2]);
        a1 = _mm_load_ps (c[3]), a2 = _mm_load_ps (c[4]);
    }
    __m128 s1[channels], s2[channels], y[channels];
    for (int ch = 0; ch < channels; ++ch)
    {
        alignas (16) float s[2][numBands];
        for (int b = 0; b < numBands; ++b)
        {
            s[0][b] = bands[(size_t) b].state[(size_t) ch][0];
            s[1][b] = bands[(size_t) b].state[(size_t) ch][1];
        }
        s1[ch] = _mm_load_ps (s[0]);
        s2[ch] = _mm_load_ps (s[1]);
        // Starting from zero is harmless: lanes 1 to 3 see these values only while their frame
        // lies before the block, when their state is masked.
        y[ch] = _mm_setzero_ps();
    }

    constexpr int lag = numBands - 1;
    // The three extra steps let the last frame reach band 3. With one frame, lane 0 handles it at
    // step 0 and lane 3 writes it at step 3; with none, no lane is live and nothing is written.
    for (int t = 0; t < frames + lag; ++t)
    {
        // The first and last steps hold lanes whose frame lies outside the block: their state stays.
        const bool edge = t < lag || t >= frames;
        __m128 live = _mm_castsi128_ps (_mm_set1_epi32 (-1));
        if (edge)
        {
            // At step 1 the lanes hold frames 1, 0, -1 and -2, so in a block of two or more frames
            // only lanes 0 and 1 may update their state.
            const __m128i frame = _mm_sub_epi32 (_mm_set1_epi32 (t), _mm_setr_epi32 (0, 1, 2, 3));
            const __m128i started = _mm_cmpgt_epi32 (frame, _mm_set1_epi32 (-1));
            const __m128i inBlock = _mm_cmplt_epi32 (frame, _mm_set1_epi32 (frames));
            live = _mm_castsi128_ps (_mm_and_si128 (started, inBlock));
        }
        for (int ch = 0; ch < channels; ++ch)
        {
            float* x = samples[(size_t) ch];
            // Lane 0 takes the new frame, lane b the output band b - 1 gave one step earlier.
            const __m128 earlier = _mm_castsi128_ps (_mm_slli_si128 (_mm_castps_si128 (y[ch]), 4));
            // The byte shift moves each output up one lane. Past the end of the block lane 0 gets
            // zero, which avoids reading beyond the buffer.
            const __m128 in = _mm_move_ss (earlier, _mm_set_ss (t < frames ? x[t] : 0.0f));
            // Transposed direct form II: the output needs only the first state value, and both new
            // state values are then built from this input and output.
            const __m128 out = _mm_add_ps (_mm_mul_ps (b0, in), s1[ch]);
            const __m128 n1 = _mm_add_ps (_mm_sub_ps (_mm_mul_ps (b1, in), _mm_mul_ps (a1, out)), s2[ch]);
            const __m128 n2 = _mm_sub_ps (_mm_mul_ps (b2, in), _mm_mul_ps (a2, out));
            s1[ch] = edge ? select (live, n1, s1[ch]) : n1;
            s2[ch] = edge ? select (live, n2, s2[ch]) : n2;
            // Stored without the mask, since lane b + 1 takes it one step later for the same frame
            // and is therefore live exactly when lane b was.
            y[ch] = out;
            // Lane 3 has now finished frame t - 3. Writing in place is possible because that input
            // was read three steps ago.
            if (t >= lag)
                x[t - lag] = _mm_cvtss_f32 (_mm_shuffle_ps (out, out, _MM_SHUFFLE (3, 3, 3, 3)));
        }
    }

    // Each lane has advanced its state by exactly the block's frame count, so the next block
    // continues without any trace of the stagger.
    for (int ch = 0; ch < channels; ++ch)
    {
        alignas (16) float s[2][numBands];
        _mm_store_ps (s[0], s1[ch]);
        _mm_store_ps (s[1], s2[ch]);
        for (int b = 0; b < numBands; ++b)
            bands[(size_t) b].state[(size_t) ch] = { s[0][b], s[1][b] };
    }
}
