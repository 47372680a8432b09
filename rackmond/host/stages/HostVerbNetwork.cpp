/*
 * Adds reverb to audio in place, in chunks of at most 128 frames. In each chunk the scaled input
 * feeds eight parallel combs per channel, their sum passes through four all-passes in series, and
 * per-frame gains mix the result with the dry samples. The scalar and SSE paths share each
 * filter's ring buffer, position and damping state, so either can carry on where the other
 * stopped. Buffers must be sized before processing, which the constructor does for 44100 Hz.
 * setParameters moves smoothing targets and the input gain but leaves the filter contents alone.
 */
#include "rackmond/host/stages/HostVerbNetwork.h"

#include <emmintrin.h>

namespace
{
// Adding and taking away 0.1 flushes a denormal to zero (the filters' own guard).
inline void undenormalise (float& x) noexcept
{
    // 1e-20 + 0.1 rounds to 0.1, so taking 0.1 away leaves exactly 0. The pair also rounds
    // ordinary values slightly, so the SSE loops repeat it to match the scalar filters.
    x += 0.1f;
    x -= 0.1f;
}

bool frozen (float freezeMode) noexcept
{
    return freezeMode >= 0.5f;
}

/** A new size starts at position 0; either way the buffer is cleared. */
void sizeBuffer (std::vector<float>& buffer, int& index, int size)
{
    // With an unchanged size the old position is still in range and is kept. A size of 0 becomes
    // one element, because the filters read the buffer before they test for the wrap.
    if (size != (int) buffer.size())
    {
        index = 0;
        buffer.assign ((size_t) juce::jmax (1, size), 0.0f);
    }
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}
} // namespace

void HostVerbNetwork::Comb::setSize (int size)
{
    sizeBuffer (buffer, index, size);
    last = 0.0f;
}

void HostVerbNetwork::Comb::clear() noexcept
{
    // The position stays: in a buffer of zeros every starting point gives the same output.
    last = 0.0f;
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}

float HostVerbNetwork::Comb::process (float input, float damp, float feedbackLevel) noexcept
{
    // The oldest sample is the output; its low-passed copy, scaled by the feedback, goes back with
    // the input. With output 0.5, last 0.1, damp 0.2, feedback 0.84 and input 0.01, last becomes
    // 0.42 and 0.3628 is stored, while 0.5 is returned.
    const float output = buffer[(size_t) index];
    last = (output * (1.0f - damp)) + (last * damp);
    undenormalise (last);
    float temp = input + (last * feedbackLevel);
    undenormalise (temp);
    buffer[(size_t) index] = temp;
    if (++index == (int) buffer.size())
        index = 0;
    return output;
}

void HostVerbNetwork::AllPass::setSize (int size)
{
    sizeBuffer (buffer, index, size);
}

void HostVerbNetwork::AllPass::clear() noexcept
{
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}

float HostVerbNetwork::AllPass::process (float input) noexcept
{
    // With 0.5 in the buffer and an input of 0.1, 0.35 is stored and 0.4 returned.
    const float bufferedValue = buffer[(size_t) index];
    float temp = input + (bufferedValue * 0.5f);
    undenormalise (temp);
    buffer[(size_t) index] = temp;
    if (++index == (int) buffer.size())
        index = 0;
    return bufferedValue - input;
}

HostVerbNetwork::HostVerbNetwork()
{
    // Targets come first: the smoothers' reset in setSampleRate then starts them at these values
    // instead of ramping from zero.
    setParameters (Parameters());
    setSampleRate (44100.0);
}

void HostVerbNetwork::setSampleRate (double sampleRate)
{
    static constexpr short combTunings[] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 }; // at 44100 Hz
    static constexpr short allPassTunings[] = { 556, 441, 341, 225 };
    constexpr int stereoSpread = 23;
    const int rate = (int) sampleRate;
    for (int i = 0; i < numCombs; ++i)
    {
        // Multiplying before the integer division keeps the fraction of the rate: at 48000 Hz,
        // 1116 becomes 1214 and its right-hand partner, 1139, becomes 1239.
        comb[0][(size_t) i].setSize ((rate * combTunings[i]) / 44100);
        comb[1][(size_t) i].setSize ((rate * (combTunings[i] + stereoSpread)) / 44100);
    }
    for (int i = 0; i < numAllPasses; ++i)
    {
        allPass[0][(size_t) i].setSize ((rate * allPassTunings[i]) / 44100);
        allPass[1][(size_t) i].setSize ((rate * (allPassTunings[i] + stereoSpread)) / 44100);
    }
    constexpr double smoothTime = 0.01;
    // reset also jumps to the current target, so a ramp under way ends here.
    damping.reset (sampleRate, smoothTime);
    feedback.reset (sampleRate, smoothTime);
    dryGain.reset (sampleRate, smoothTime);
    wetGain1.reset (sampleRate, smoothTime);
    wetGain2.reset (sampleRate, smoothTime);
}

void HostVerbNetwork::setParameters (const Parameters& newParameters) noexcept
{
    const float wet = newParameters.wetLevel * 3.0f;
    dryGain.setTargetValue (newParameters.dryLevel * 2.0f);
    // Width splits the wet level between a channel's own reverb and the other's. With wetLevel
    // 0.5, wet is 1.5: width 1 gives 1.5 and 0, width 0 gives 0.75 each.
    wetGain1.setTargetValue (0.5f * wet * (1.0f + newParameters.width));
    wetGain2.setTargetValue (0.5f * wet * (1.0f - newParameters.width));
    // The input gain is not smoothed; it applies from the next chunk.
    gain = frozen (newParameters.freezeMode) ? 0.0f : 0.015f;
    // Stored before updateDamping, which reads the member and not the argument.
    parameters = newParameters;
    updateDamping();
}

void HostVerbNetwork::updateDamping() noexcept
{
    if (frozen (parameters.freezeMode))
    {
        // No damping and full feedback let the combs' contents circulate undiminished, while the
        // zero input gain keeps new sound out.
        damping.setTargetValue (0.0f);
        feedback.setTargetValue (1.0f);
    }
    else
    {
        damping.setTargetValue (parameters.damping * 0.4f);
        // Room sizes 0 to 1 map to feedback 0.7 to 0.98, below 1 so that the tail dies away.
        feedback.setTargetValue (parameters.roomSize * 0.28f + 0.7f);
    }
}

void HostVerbNetwork::reset() noexcept
{
    for (auto& channel : comb)
        for (auto& c : channel)
            c.clear();
    for (auto& channel : allPass)
        for (auto& a : channel)
            a.clear();
}

namespace
{
/** The smoother's next values; one at rest gives its target, as each of its steps would. */
void fillSmoothed (juce::SmoothedValue<float>& value, float* out, int frames) noexcept
{
    if (! value.isSmoothing())
    {
        std::fill (out, out + frames, value.getTargetValue());
        return;
    }
    for (int i = 0; i < frames; ++i)
        out[i] = value.getNextValue();
}
} // namespace

bool HostVerbNetwork::nextSmoothed (float* damp, float* feedbackLevel, float* dry, float* wet1, float* wet2, int frames) noexcept
{
    // Read before the fills advance the smoothers: a ramp that ends inside this chunk would
    // otherwise pass for steady although its values differ.
    const bool steady = ! damping.isSmoothing() && ! feedback.isSmoothing();
    fillSmoothed (damping, damp, frames);
    fillSmoothed (feedback, feedbackLevel, frames);
    fillSmoothed (dryGain, dry, frames);
    fillSmoothed (wetGain1, wet1, frames);
    if (wet2 != nullptr)
        fillSmoothed (wetGain2, wet2, frames);
    return steady;
}

template <int channels, bool steady>
void HostVerbNetwork::processCombs (const float* input, const float* damp, const float* feedbackLevel, float* const* out, int frames) noexcept
{
    // Lane k of group g is comb 4 (g mod 2) + k of channel g / 2, so a channel's combs come in
    // their summing order.
    constexpr int groups = 2 * channels;
    constexpr int lanes = 4 * groups;
    Comb* combs[lanes];
    // Lane 13, for example, is group 3, k = 1: comb 5 of channel 1.
    for (int g = 0; g < groups; ++g)
        for (int k = 0; k < 4; ++k)
            combs[4 * g + k] = &comb[(size_t) (g / 2)][(size_t) (4 * (g % 2) + k)];

    const __m128 one = _mm_set1_ps (1.0f), guard = _mm_set1_ps (0.1f);
    // Damping and feedback at rest hold one value over the chunk.
    const __m128 steadyDamp = _mm_set1_ps (damp[0]), steadyKeep = _mm_sub_ps (one, steadyDamp);
    const __m128 steadyFeedback = _mm_set1_ps (feedbackLevel[0]);
    int done = 0;
    while (done < frames)
    {
        // A run in which no comb's position wraps.
        int run = frames - done;
        // Each index is below its buffer's size, so a run has at least one frame and the loop
        // always advances.
        for (const Comb* c : combs)
            run = juce::jmin (run, (int) c->buffer.size() - c->index);
        const int vectorFrames = run & ~3;
        // Fewer than four frames before a wrap or the chunk's end go through the scalar filters.
        // If the nearest wrap is 6 frames away, 4 run as vectors, then 2 here, after which vectors
        // resume.
        if (vectorFrames == 0)
        {
            for (int i = done; i < done + run; ++i)
                for (int ch = 0; ch < channels; ++ch)
                {
                    float sum = 0;
                    for (int j = 0; j < numCombs; ++j)
                        sum += comb[(size_t) ch][(size_t) j].process (input[i], damp[i], feedbackLevel[i]);
                    out[ch][i] = sum;
                }
            done += run;
            continue;
        }

        float* lines[lanes];
        for (int l = 0; l < lanes; ++l)
            lines[l] = combs[l]->buffer.data() + combs[l]->index;
        __m128 last[groups];
        // The first argument lands in the lowest lane, matching the lane order of the transposed
        // frames.
        for (int g = 0; g < groups; ++g)
            last[g] = _mm_setr_ps (combs[4 * g]->last, combs[4 * g + 1]->last, combs[4 * g + 2]->last, combs[4 * g + 3]->last);

        for (int i = 0; i < vectorFrames; i += 4)
        {
            // Four frames of every comb: summed as they come off the lines, then turned so that
            // each register holds one frame of four combs.
            __m128 frame[groups][4];
            __m128 sum[channels];
            for (int ch = 0; ch < channels; ++ch)
                sum[ch] = _mm_setzero_ps();
            for (int g = 0; g < groups; ++g)
            {
                for (int k = 0; k < 4; ++k)
                {
                    frame[g][k] = _mm_loadu_ps (lines[4 * g + k] + i);
                    // Before the transpose a register holds one comb's four frames, so this adds
                    // comb by comb from zero, as the scalar sum does. Another order could round
                    // differently.
                    sum[g / 2] = _mm_add_ps (sum[g / 2], frame[g][k]);
                }
                _MM_TRANSPOSE4_PS (frame[g][0], frame[g][1], frame[g][2], frame[g][3]);
            }
            for (int ch = 0; ch < channels; ++ch)
                _mm_storeu_ps (out[ch] + done + i, sum[ch]);

            // Frames go one after another because each needs the previous frame's last; the
            // parallel work is across combs. frame[g][t] enters as the line's old value and leaves
            // as the one to store.
            for (int t = 0; t < 4; ++t)
            {
                const int f = done + i + t;
                const __m128 d = steady ? steadyDamp : _mm_set1_ps (damp[f]);
                const __m128 keep = steady ? steadyKeep : _mm_sub_ps (one, d);
                const __m128 fb = steady ? steadyFeedback : _mm_set1_ps (feedbackLevel[f]);
                const __m128 in = _mm_set1_ps (input[f]);
                for (int g = 0; g < groups; ++g)
                {
                    __m128 l = _mm_add_ps (_mm_mul_ps (frame[g][t], keep), _mm_mul_ps (last[g], d));
                    l = _mm_sub_ps (_mm_add_ps (l, guard), guard);
                    last[g] = l;
                    const __m128 temp = _mm_add_ps (in, _mm_mul_ps (l, fb));
                    frame[g][t] = _mm_sub_ps (_mm_add_ps (temp, guard), guard);
                }
            }
            for (int g = 0; g < groups; ++g)
            {
                _MM_TRANSPOSE4_PS (frame[g][0], frame[g][1], frame[g][2], frame[g][3]);
                for (int k = 0; k < 4; ++k)
                    _mm_storeu_ps (lines[4 * g + k] + i, frame[g][k]);
            }
        }

        // The damping state goes back into the combs, where a scalar run or the next chunk picks
        // it up.
        for (int g = 0; g < groups; ++g)
        {
            alignas (16) float state[4];
            _mm_store_ps (state, last[g]);
            for (int k = 0; k < 4; ++k)
                combs[4 * g + k]->last = state[k];
        }
        for (Comb* c : combs)
        {
            c->index += vectorFrames;
            // Equality is enough, since a run never goes past the end of a buffer.
            if (c->index == (int) c->buffer.size())
                c->index = 0;
        }
        done += vectorFrames;
    }
}

void HostVerbNetwork::processAllPasses (int channel, float* samples, int frames) noexcept
{
    const __m128 half = _mm_set1_ps (0.5f), guard = _mm_set1_ps (0.1f);
    // Each all-pass takes the whole chunk before the next starts. This equals chaining them sample
    // by sample, because a filter depends on nothing but its own input and history.
    for (auto& a : allPass[(size_t) channel])
    {
        int done = 0;
        while (done < frames)
        {
            const int run = juce::jmin (frames - done, (int) a.buffer.size() - a.index);
            const int vectorFrames = run & ~3;
            // Within a run every position is read before it is written, so frames are independent.
            float* line = a.buffer.data() + a.index;
            for (int i = 0; i < vectorFrames; i += 4)
            {
                const __m128 buffered = _mm_loadu_ps (line + i);
                const __m128 in = _mm_loadu_ps (samples + done + i);
                const __m128 temp = _mm_add_ps (in, _mm_mul_ps (buffered, half));
                _mm_storeu_ps (line + i, _mm_sub_ps (_mm_add_ps (temp, guard), guard));
                _mm_storeu_ps (samples + done + i, _mm_sub_ps (buffered, in));
            }
            // The position moves before the tail loop, since a.process reads it and wraps it
            // itself for the last 0 to 3 samples.
            a.index += vectorFrames;
            if (a.index == (int) a.buffer.size())
                a.index = 0;
            for (int i = vectorFrames; i < run; ++i)
                samples[done + i] = a.process (samples[done + i]);
            done += run;
        }
    }
}

void HostVerbNetwork::processStereo (float* left, float* right, int frames) noexcept
{
    alignas (16) float input[chunkFrames], damp[chunkFrames], feedbackLevel[chunkFrames];
    alignas (16) float dry[chunkFrames], wet1[chunkFrames], wet2[chunkFrames];
    alignas (16) float outL[chunkFrames], outR[chunkFrames];
    float* const out[2] { outL, outR };
    for (int start = 0; start < frames; start += chunkFrames)
    {
        // 300 frames run as 128, 128 and 44.
        const int n = juce::jmin (chunkFrames, frames - start);
        float* l = left + start;
        float* r = right + start;
        // Both channels' combs get this one mono sum; the stereo image comes from their different
        // buffer lengths.
        for (int i = 0; i < n; ++i)
            input[i] = (l[i] + r[i]) * gain;
        // Called once per chunk, as it advances the smoothers. At 48000 Hz a 10 ms ramp lasts 480
        // frames, so four full chunks take the varying path and the fifth the steady one.
        if (nextSmoothed (damp, feedbackLevel, dry, wet1, wet2, n))
            processCombs<2, true> (input, damp, feedbackLevel, out, n);
        else
            processCombs<2, false> (input, damp, feedbackLevel, out, n);
        processAllPasses (0, outL, n);
        processAllPasses (1, outR, n);
        for (int i = 0; i < n; ++i)
        {
            // Writing l[i] first is harmless: the right channel's mix reads outL, not l.
            l[i] = outL[i] * wet1[i] + outR[i] * wet2[i] + l[i] * dry[i];
            r[i] = outR[i] * wet1[i] + outL[i] * wet2[i] + r[i] * dry[i];
        }
    }
}

void HostVerbNetwork::processMono (float* samples, int frames) noexcept
{
    alignas (16) float input[chunkFrames], damp[chunkFrames], feedbackLevel[chunkFrames];
    alignas (16) float dry[chunkFrames], wet1[chunkFrames], output[chunkFrames];
    float* const out[1] { output };
    for (int start = 0; start < frames; start += chunkFrames)
    {
        const int n = juce::jmin (chunkFrames, frames - start);
        float* s = samples + start;
        for (int i = 0; i < n; ++i)
            input[i] = s[i] * gain;
        // With no wet2, wetGain2 does not advance; channel 1's filters also keep their old
        // contents during mono processing.
        if (nextSmoothed (damp, feedbackLevel, dry, wet1, nullptr, n))
            processCombs<1, true> (input, damp, feedbackLevel, out, n);
        else
            processCombs<1, false> (input, damp, feedbackLevel, out, n);
        processAllPasses (0, output, n);
        for (int i = 0; i < n; ++i)
            s[i] = output[i] * wet1[i] + s[i] * dry[i];
    }
}
