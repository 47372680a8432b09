/*
 * Streams audio through an input and an output ring per channel and, once per interval, turns the
 * latest block into a spectrum, moves its bins and adds the resynthesised block to the output
 * ring. process copies the samples and fires each step when its offset in the interval is reached.
 * runStep maps the step number to analyse, locatePeaks, synthesise or overlapAdd, and that order
 * matters because each reads what the one before left in the Channel. The setters only store
 * values; a frame latches them when it starts. Until configure succeeds, process returns false.
 */
#include "rackmond/dsp/NativePitchShifter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr double g_pi = 3.14159265358979323846;
constexpr double g_twoPi = 2.0 * g_pi;

// Maps a phase to the range from -pi up to but not including pi by taking off whole turns. 3.5 pi
// gives floor (4.5 pi / 2 pi) = 2 turns, so the result is -0.5 pi.
double wrapPhase (double phase)
{
    return phase - g_twoPi * std::floor ((phase + g_pi) / g_twoPi);
}
} // namespace

bool NativePitchShifter::configure (int channelsWanted, int blockSamples, int intervalSamples, bool splitComputation)
{
    // Cleared first, so every early return below leaves process refusing to run.
    configured = false;
    // The interval may be at most half the block because the Hann window starts at zero: another
    // frame has to cover that sample, or the normalisation below would divide by nothing.
    if (channelsWanted < 1 || channelsWanted > 8 || blockSamples < 16 || intervalSamples < 1
        || intervalSamples > blockSamples / 2)
        return false;
    if (! fft.configure (blockSamples))
        return false;
    channelCount = channelsWanted;
    block = blockSamples;
    interval = intervalSamples;
    split = splitComputation;
    bins = block / 2 + 1;
    // One block of history plus the interval in progress. A frame reads the block before
    // frameStart while new input fills the other interval slots, so split steps can read the ring
    // late without meeting newer samples.
    ringLength = block + interval;

    const auto B = static_cast<std::size_t> (block);
    const auto K = static_cast<std::size_t> (bins);
    analysisWindow.assign (B, 0.0f);
    synthesisWindow.assign (B, 0.0f);
    std::vector<double> hann (B);
    for (std::size_t i = 0; i < B; ++i)
        hann[i] = 0.5 - 0.5 * std::cos (g_twoPi * static_cast<double> (i) / block);
    // Fold the overlap-add normalisation (periodic in the interval) and the FFT's scale into the
    // synthesis window, so that factor 1 gives the input back exactly delayed.
    std::vector<double> norm (static_cast<std::size_t> (interval), 0.0);
    // Sums the squared window over all frames that overlap at one position of the interval. With
    // block 16 and interval 8, position 0 gets 0 + 1 = 1 and position 4 gets 0.25 + 0.25 = 0.5, so
    // one constant would not do.
    for (std::size_t i = 0; i < B; ++i)
        norm[i % static_cast<std::size_t> (interval)] += hann[i] * hann[i];
    for (double n : norm)
        if (n < 1e-9)
            return false;
    for (std::size_t i = 0; i < B; ++i)
    {
        analysisWindow[i] = static_cast<float> (hann[i]);
        synthesisWindow[i] = static_cast<float> (hann[i] / (norm[i % static_cast<std::size_t> (interval)] * block));
    }
    expectedAdvance.assign (K, 0.0);
    expectedWrapped.assign (K, 0.0);
    for (std::size_t k = 0; k < K; ++k)
    {
        // Phase that the centre frequency of bin k gains in one interval. With block 1024 and
        // interval 256, bin 1 gains 0.5 pi and bin 3 gains 1.5 pi, which wraps to -0.5 pi.
        expectedAdvance[k] = g_twoPi * static_cast<double> (k) * interval / block;
        expectedWrapped[k] = wrapPhase (expectedAdvance[k]);
    }

    channels.clear();
    channels.resize (static_cast<std::size_t> (channelCount));
    for (auto& ch : channels)
    {
        ch.inputRing.assign (static_cast<std::size_t> (ringLength), 0.0f);
        ch.outputRing.assign (static_cast<std::size_t> (ringLength), 0.0f);
        ch.frame = NativeRealFft::allocateReal (B);
        ch.spectrum = NativeRealFft::allocateComplex (K);
        ch.previousSpectrum = NativeRealFft::allocateComplex (K);
        ch.output = NativeRealFft::allocateComplex (K);
        if (! ch.frame || ! ch.spectrum || ! ch.previousSpectrum || ! ch.output)
            return false;
        ch.magnitude.assign (K, 0.0f);
        ch.previousOutput.assign (K, {});
        ch.peakOf.assign (K, 0);
        ch.peakRotation.assign (K, {});
        ch.envelope.assign (K, 0.0f);
        ch.synthesis.assign (B, 0.0f);
    }
    // One entry per bin is enough: computeEnvelope appends each bin once per run and never reuses
    // the entries it has passed.
    maxQueue.assign (K, 0);

    scratch.assign (K, 0.0f);

    // Steps: analyse each channel, locate its peaks, synthesise it, then overlap-add; spread
    // evenly over the interval with split computation, all at the interval's start without.
    const int steps = 3 * channelCount + 1;
    stepOffsets.assign (static_cast<std::size_t> (steps), 0);
    // Two channels make 7 steps; over an interval of 256 they fall at 0, 36, 73, 109, 146, 182 and
    // 219. The last offset is always below the interval, so a frame finishes before the next one
    // starts.
    if (split)
        for (int s = 0; s < steps; ++s)
            stepOffsets[static_cast<std::size_t> (s)] = static_cast<int> (static_cast<long long> (s) * interval / steps);
    // Must be set before reset, which does nothing on an unconfigured shifter.
    configured = true;
    reset();
    return true;
}

// Keeps the transpose and formant settings. Magnitudes, peaks, rotations and envelopes are not
// cleared because a frame rewrites what it uses of them before reading it.
void NativePitchShifter::reset()
{
    if (! configured)
        return;
    for (auto& ch : channels)
    {
        std::fill (ch.inputRing.begin(), ch.inputRing.end(), 0.0f);
        std::fill (ch.outputRing.begin(), ch.outputRing.end(), 0.0f);
        std::fill (ch.spectrum.get(), ch.spectrum.get() + bins, std::complex<float> {});
        std::fill (ch.previousSpectrum.get(), ch.previousSpectrum.get() + bins, std::complex<float> {});
        std::fill (ch.previousOutput.begin(), ch.previousOutput.end(), std::complex<float> {});
        std::fill (ch.synthesis.begin(), ch.synthesis.end(), 0.0f);
    }
    ringIndex = 0;
    frameStart = 0;
    intervalPosition = 0;
    nextStep = 0;
}

void NativePitchShifter::setTransposeFactor (double factor)
{
    if (std::isfinite (factor) && factor > 0.0)
        transpose = factor;
}

void NativePitchShifter::setFormantFactor (double factor, bool compensate)
{
    if (std::isfinite (factor) && factor > 0.0)
        formantFactor = factor;
    // Stored even when the factor was ignored.
    formantCompensation = compensate;
}

void NativePitchShifter::setFormantBase (double normalisedFrequency)
{
    // Zero is accepted and makes computeEnvelope fall back to its default spacing.
    if (std::isfinite (normalisedFrequency) && normalisedFrequency >= 0.0 && normalisedFrequency < 0.5)
        formantBase = normalisedFrequency;
}

bool NativePitchShifter::process (const float* const* inputs, int inputSamples, float* const* outputs, int outputSamples)
{
    if (! configured || outputs == nullptr || inputSamples != outputSamples || inputSamples < 0)
    {
        if (outputs != nullptr && outputSamples > 0)
            for (int c = 0; c < channelCount; ++c)
                if (outputs[c] != nullptr)
                    std::memset (outputs[c], 0, sizeof (float) * static_cast<std::size_t> (outputSamples));
        return false;
    }
    const int steps = static_cast<int> (stepOffsets.size());
    int done = 0;
    while (done < inputSamples)
    {
        // True once per frame: step 0 has offset 0, so nextStep leaves zero right after the latch,
        // even if the call ends inside the interval.
        if (intervalPosition == 0 && nextStep == 0)
        {
            frameStart = ringIndex;
            frameTranspose = transpose;
            frameFormantFactor = formantFactor;
            frameCompensation = formantCompensation;
            frameFormantBase = formantBase;
        }
        // A loop, since several steps can share an offset: all of them without split computation,
        // or some when the interval is shorter than the number of steps. They run before the
        // samples at this position are moved, so an unsplit frame is heard from its first sample.
        while (nextStep < steps && stepOffsets[static_cast<std::size_t> (nextStep)] == intervalPosition)
            runStep (nextStep++);

        // Stops at the next step or at the interval's end. Both lie beyond intervalPosition here,
        // so the chunk is at least one sample. With one channel and interval 256 the steps are 64
        // apart, and a first call of 100 samples runs as 64 + 36.
        const int until = nextStep < steps ? stepOffsets[static_cast<std::size_t> (nextStep)] : interval;
        const int chunk = std::min (inputSamples - done, until - intervalPosition);
        for (int c = 0; c < channelCount; ++c)
        {
            auto& ch = channels[static_cast<std::size_t> (c)];
            const float* in = inputs != nullptr ? inputs[c] : nullptr;
            float* out = outputs[c];
            // Each channel walks its own copy; the shared index moves once, after all channels
            // have done the chunk.
            int index = ringIndex;
            for (int i = 0; i < chunk; ++i)
            {
                const auto slot = static_cast<std::size_t> (index);
                // The input is stored before the output is written, so a channel may use the same
                // array for both.
                ch.inputRing[slot] = in != nullptr ? in[done + i] : 0.0f;
                if (out != nullptr)
                    out[done + i] = ch.outputRing[slot];
                // Emptied once read, because overlapAdd adds to this slot when the ring comes
                // round again.
                ch.outputRing[slot] = 0.0f;
                if (++index == ringLength)
                    index = 0;
            }
        }
        ringIndex = (ringIndex + chunk) % ringLength;
        intervalPosition += chunk;
        done += chunk;
        if (intervalPosition == interval)
        {
            intervalPosition = 0;
            nextStep = 0;
        }
    }
    return true;
}

// Steps are grouped by kind, not by channel. For two channels, 0 and 1 analyse, 2 and 3 locate
// peaks, 4 and 5 synthesise, and 6 adds both channels to their rings.
void NativePitchShifter::runStep (int step)
{
    if (step < channelCount)
        analyse (channels[static_cast<std::size_t> (step)]);
    else if (step < 2 * channelCount)
        locatePeaks (channels[static_cast<std::size_t> (step - channelCount)]);
    else if (step < 3 * channelCount)
        synthesise (channels[static_cast<std::size_t> (step - 2 * channelCount)]);
    else
        overlapAdd();
}

void NativePitchShifter::analyse (Channel& ch)
{
    // Zero-phase frame: the window's centre sample goes to index 0, so phases refer to the centre.
    const int half = block / 2;
    // The oldest sample of the block that ends just before frameStart. With block 1024, interval
    // 256 and frameStart 0 this is -1024 + 1280 = 256.
    int index = frameStart - block;
    if (index < 0)
        index += ringLength;
    float* frame = ch.frame.get();
    for (int i = 0; i < block; ++i)
    {
        int target = i - half;
        if (target < 0)
            target += block;
        frame[target] = ch.inputRing[static_cast<std::size_t> (index)] * analysisWindow[static_cast<std::size_t> (i)];
        if (++index == ringLength)
            index = 0;
    }
    // Keeps the last frame's spectrum without copying; it has to precede the transform, which
    // overwrites spectrum. Unshifted frames do it too, so a shift that begins later has a valid
    // predecessor to measure against.
    std::swap (ch.spectrum, ch.previousSpectrum);
    fft.forward (frame, ch.spectrum.get());
    const std::complex<float>* spectrum = ch.spectrum.get();
    for (std::size_t k = 0; k < static_cast<std::size_t> (bins); ++k)
        ch.magnitude[k] = std::sqrt (std::norm (spectrum[k]));
}

// Reads the latched values only, so locatePeaks and synthesise take the same branch for a frame
// even if a setter is called between them.
bool NativePitchShifter::unshifted() const
{
    return frameTranspose == 1.0 && ! movesFormants();
}

// Moved bins carry the formants along. With compensation that has to be undone whenever the pitch
// moves; without it only the formant factor itself calls for a correction.
bool NativePitchShifter::movesFormants() const
{
    return frameCompensation ? frameFormantFactor != 1.0 || frameTranspose != 1.0 : frameFormantFactor != 1.0;
}

void NativePitchShifter::locatePeaks (Channel& ch)
{
    // No rotations or envelope are needed, as synthesise then copies the spectrum.
    if (unshifted())
        return;
    if (movesFormants())
        computeEnvelope (ch.magnitude, ch.envelope);
    findPeaks (ch.magnitude, ch.peakOf);
    const std::complex<float>* spectrum = ch.spectrum.get();
    const std::complex<float>* previous = ch.previousSpectrum.get();
    const std::complex<float>* previousOutput = ch.previousOutput.data();
    // Each peak's phase advances by the shifted frequency from where its output bin was; the
    // bins around it keep their analysis phase relative to the peak (one rotation per peak),
    // so a lobe stays one coherent partial and the output keeps the input's timing.
    const auto K = static_cast<std::size_t> (bins);
    for (std::size_t k = 0; k < K; ++k)
    {
        if (ch.peakOf[k] != static_cast<int> (k))
            continue;
        // The phase change since the last frame is known only within one turn. Its deviation from
        // the expected change is added to the full advance, which restores the lost turns before
        // scaling. For bin 9 with block 1024 and interval 256, 4.5 pi is expected (0.5 pi
        // wrapped); a measured 0.6 pi gives 4.6 pi.
        const double measured = std::arg (spectrum[k] * std::conj (previous[k]));
        const double advance = expectedAdvance[k] + wrapPhase (measured - expectedWrapped[k]);
        // Bin 10 at factor 1.5 lands on 15. Peaks that would pass the top are held at the last
        // bin.
        const auto target = static_cast<std::size_t> (std::min<long> (bins - 1, std::lround (static_cast<double> (k) * frameTranspose)));
        // Only the direction of the old output bin matters. A silent bin, as after reset, has none
        // and starts at phase zero.
        std::complex<float> from = previousOutput[target];
        const float fromSize = std::abs (from);
        from = fromSize > 1e-30f ? from / fromSize : std::complex<float> (1.0f, 0.0f);
        const auto step = static_cast<float> (wrapPhase (frameTranspose * advance));
        const float size = ch.magnitude[k];
        // Cancels the peak's own analysis phase. synthesise multiplies by that phase again, so the
        // peak ends exactly at the advanced phase.
        const std::complex<float> unwind = size > 1e-30f ? std::conj (spectrum[k]) / size : std::complex<float> (1.0f, 0.0f);
        ch.peakRotation[k] = from * std::complex<float> (std::cos (step), std::sin (step)) * unwind;
    }
}

void NativePitchShifter::synthesise (Channel& ch)
{
    const bool moveFormants = movesFormants();
    const std::complex<float>* spectrum = ch.spectrum.get();
    std::complex<float>* output = ch.output.get();
    const auto K = static_cast<std::size_t> (bins);
    if (unshifted())
    {
        // Unshifted: the analysis spectrum as it is.
        std::copy (spectrum, spectrum + K, output);
    }
    else
    {
        const double inverse = 1.0 / frameTranspose;
        const double envelopeFactor = frameCompensation ? frameFormantFactor : frameFormantFactor * frameTranspose;
        const double inverseEnvelope = 1.0 / envelopeFactor;
        // Works backwards from each output bin to its source, so shifting up leaves no holes. At
        // factor 1.5, bin 10 reads 6.67: a third of bin 6 plus two thirds of bin 7, with the phase
        // of bin 7.
        for (int j = 0; j < bins; ++j)
        {
            const auto out = static_cast<std::size_t> (j);
            const double source = j * inverse;
            const int low = static_cast<int> (source);
            const double fraction = source - low;
            float magnitude = 0.0f;
            int nearest = low;
            if (low < bins - 1)
            {
                magnitude = static_cast<float> (ch.magnitude[static_cast<std::size_t> (low)] * (1.0 - fraction)
                                                + ch.magnitude[static_cast<std::size_t> (low + 1)] * fraction);
                nearest = fraction >= 0.5 ? low + 1 : low;
            }
            else if (low == bins - 1 && fraction == 0.0)
            {
                magnitude = ch.magnitude[static_cast<std::size_t> (low)];
            }
            // Has to come before near is used as an index, since a source past the last bin would
            // lie outside the arrays.
            if (magnitude == 0.0f)
            {
                output[out] = {};
                continue;
            }
            if (moveFormants)
            {
                // Swaps the envelope the bin brought along for the one wanted at its new place. At
                // transpose 2 with compensation and formant factor 1, bin 40 carries the envelope
                // of bin 20 and is scaled to that of bin 40. The clamp limits the change to about
                // 36 dB either way.
                const float wanted = envelopeAt (ch.envelope, j * inverseEnvelope);
                const float carried = envelopeAt (ch.envelope, source);
                magnitude *= std::clamp (wanted / carried, 1.0f / 64.0f, 64.0f);
            }
            const auto near = static_cast<std::size_t> (nearest);
            const float nearSize = ch.magnitude[near];
            const std::complex<float> direction = nearSize > 1e-30f ? spectrum[near] / nearSize : std::complex<float> (1.0f, 0.0f);
            output[out] = direction * ch.peakRotation[static_cast<std::size_t> (ch.peakOf[near])] * magnitude;
        }
        // A real signal's DC and Nyquist bins are real.
        output[0] = { output[0].real(), 0.0f };
        // With an odd block the last bin lies below Nyquist and stays complex.
        if (block % 2 == 0)
            output[K - 1] = { output[K - 1].real(), 0.0f };
    }
    // Saved before the inverse transform, which may overwrite its input. Unshifted frames are
    // saved as well, so a following shift continues from their phases.
    std::copy (output, output + K, ch.previousOutput.begin());
    float* frame = ch.frame.get();
    fft.inverse (output, frame);
    const int half = block / 2;
    for (int i = 0; i < block; ++i)
    {
        // Undoes the rotation made in analyse: with block 16, sample 0 comes from index 8 and
        // sample 8 from index 0.
        int source = i - half;
        if (source < 0)
            source += block;
        ch.synthesis[static_cast<std::size_t> (i)] = frame[source] * synthesisWindow[static_cast<std::size_t> (i)];
    }
}

// Leaves peakOf[p] == p for each peak p, which is how locatePeaks recognises them.
void NativePitchShifter::findPeaks (const std::vector<float>& magnitude, std::vector<int>& peakOf)
{
    // Every local maximum within 80 dB of the loudest bin is a peak; each bin belongs to the peak
    // on its side of the lowest bin between two neighbouring peaks.
    const float loudest = *std::max_element (magnitude.begin(), magnitude.end());
    const float floor = loudest * 1e-4f;
    int previousPeak = -1;
    for (int k = 0; k < bins; ++k)
    {
        const float m = magnitude[static_cast<std::size_t> (k)];
        if (m <= floor)
            continue;
        // Strict on the left and not on the right, so of two equal neighbours only the first can
        // be a peak.
        const bool rises = k == 0 || m > magnitude[static_cast<std::size_t> (k - 1)];
        const bool holds = k == bins - 1 || m >= magnitude[static_cast<std::size_t> (k + 1)];
        if (! (rises && holds))
            continue;
        if (previousPeak < 0)
        {
            for (int i = 0; i <= k; ++i)
                peakOf[static_cast<std::size_t> (i)] = k;
        }
        else
        {
            // Magnitudes 1, 5, 2, 1, 3 have peaks at bins 1 and 4 with the lowest bin at 3, so
            // bins 2 and 3 go to peak 1. On a tie the first lowest bin is the border.
            int lowest = previousPeak;
            for (int i = previousPeak + 1; i < k; ++i)
                if (magnitude[static_cast<std::size_t> (i)] < magnitude[static_cast<std::size_t> (lowest)])
                    lowest = i;
            for (int i = previousPeak + 1; i <= k; ++i)
                peakOf[static_cast<std::size_t> (i)] = i <= lowest ? previousPeak : k;
        }
        previousPeak = k;
    }
    if (previousPeak < 0)
    {
        // Silence: one nominal peak, so the rotations cost nothing.
        std::fill (peakOf.begin(), peakOf.end(), 0);
        return;
    }
    for (int i = previousPeak + 1; i < bins; ++i)
        peakOf[static_cast<std::size_t> (i)] = previousPeak;
}

void NativePitchShifter::overlapAdd()
{
    // A split frame is finished late in its interval, when part of the slots from frameStart on
    // has already been played, so it is placed one interval later. Its block then fills every slot
    // except those of the current interval.
    int start = frameStart + (split ? interval : 0);
    if (start >= ringLength)
        start -= ringLength;
    for (auto& ch : channels)
    {
        int index = start;
        for (int i = 0; i < block; ++i)
        {
            ch.outputRing[static_cast<std::size_t> (index)] += ch.synthesis[static_cast<std::size_t> (i)];
            if (++index == ringLength)
                index = 0;
        }
    }
}

void NativePitchShifter::computeEnvelope (const std::vector<float>& magnitude, std::vector<float>& envelope)
{
    // A sliding maximum over about one harmonic spacing bridges the gaps between partials; a box
    // average of the same width smooths the steps.
    const double spacing = (frameFormantBase > 0.0 ? frameFormantBase : 100.0 / 48000.0) * block;
    const int reach = std::clamp (static_cast<int> (std::lround (0.5 * spacing)), 1, std::max (1, bins / 4));
    int head = 0;
    int tail = 0;
    int next = 0;
    for (int k = 0; k < bins; ++k)
    {
        const int right = std::min (bins - 1, k + reach);
        while (next <= right)
        {
            // Smaller or equal entries can no longer be a maximum once a later bin enters. The
            // queue therefore stays in falling order with the window's maximum at its head, and
            // the whole pass takes linear time.
            while (tail > head && magnitude[static_cast<std::size_t> (maxQueue[static_cast<std::size_t> (tail - 1)])]
                                      <= magnitude[static_cast<std::size_t> (next)])
                --tail;
            maxQueue[static_cast<std::size_t> (tail++)] = next++;
        }
        while (maxQueue[static_cast<std::size_t> (head)] < k - reach)
            ++head;
        scratch[static_cast<std::size_t> (k)] = magnitude[static_cast<std::size_t> (maxQueue[static_cast<std::size_t> (head)])];
    }
    double sum = 0.0;
    float peak = 0.0f;
    for (int k = 0; k <= std::min (bins - 1, reach); ++k)
        sum += scratch[static_cast<std::size_t> (k)];
    for (int k = 0; k < bins; ++k)
    {
        const int low = std::max (0, k - reach);
        const int high = std::min (bins - 1, k + reach);
        // Divides by the bins really covered: with reach 5, bin 0 averages 6 of them.
        const auto value = static_cast<float> (sum / (high - low + 1));
        envelope[static_cast<std::size_t> (k)] = value;
        peak = std::max (peak, value);
        if (k + reach + 1 <= bins - 1)
            sum += scratch[static_cast<std::size_t> (k + reach + 1)];
        if (k - reach >= 0)
            sum -= scratch[static_cast<std::size_t> (k - reach)];
    }
    // Keeps the envelope above zero even in silence, since synthesise divides by it.
    const float floor = peak * 1e-5f + 1e-20f;
    for (auto& value : envelope)
        value = std::max (value, floor);
}

// Interpolates linearly: bin 2.25 is three quarters of entry 2 plus a quarter of entry 3. The bin
// must not be negative; at or past the end the last entry is returned, which keeps low + 1 in
// range.
float NativePitchShifter::envelopeAt (const std::vector<float>& envelope, double bin)
{
    const int last = static_cast<int> (envelope.size()) - 1;
    if (bin >= last)
        return envelope[static_cast<std::size_t> (last)];
    const int low = static_cast<int> (bin);
    const auto fraction = static_cast<float> (bin - low);
    return envelope[static_cast<std::size_t> (low)] * (1.0f - fraction) + envelope[static_cast<std::size_t> (low + 1)] * fraction;
}
