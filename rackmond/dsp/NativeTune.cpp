/*
 * Corrects the pitch of a stereo stream block by block. In process, a first pass over the samples
 * feeds the detector and the note trajectory, the shifter then renders the whole block with one
 * correction, and a second pass mixes the shifted signal with delayed dry input. Rings line up the
 * audio, the voiced decisions and the corrections, which become known at different times. A
 * successful prepare must come first, because it sizes those rings; reset clears them without
 * resizing.
 */
#include "rackmond/dsp/NativeTune.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>

namespace
{
struct Range
{
    double minHz, maxHz;
};

Range detectionRange (int range)
{
    switch (range)
    {
        case 0: return { 65, 400 };
        case 2: return { 150, 1200 };
        default: return { 90, 800 };
    }
}

// A missing channel reads as silence. Non-finite samples become 0 because one of them would stay
// in the detector's recursive filter stages until they are cleared.
float cleanSample (const float* channel, int n)
{
    if (channel == nullptr || ! std::isfinite (channel[n]))
        return 0.0f;
    return channel[n];
}
} // namespace

bool NativeTune::prepare (double rate, const NativeTuneSettings& wanted)
{
    prepared = false;
    if (! NativeTuneSettings::valid (wanted) || ! std::isfinite (rate) || rate < 32000.0 || rate > 192000.0)
        return false;
    if (! pitchDetector.prepare (rate))
        return false;
    sampleRate = rate;
    settings = wanted;
    // At 48 kHz the block is 5760 frames with quality on and 3072 without, and the interval is
    // 384.
    const int block = static_cast<int> (std::lround ((wanted.quality ? 0.12 : 0.064) * rate));
    const int interval = static_cast<int> (std::lround (0.008 * rate));
    if (! shifter.configure (2, block, interval, true))
        return false;
    shifterInputLatency = static_cast<std::uint32_t> (shifter.inputLatency());
    deviceLatency = shifterInputLatency + static_cast<std::uint32_t> (shifter.outputLatency());
    // One slot more than the delay, so that the slot after the write position holds the sample
    // written deviceLatency samples earlier.
    dryLeft.assign (deviceLatency + 1, 0.0f);
    dryRight.assign (deviceLatency + 1, 0.0f);
    voicedRing.assign (deviceLatency + 1, 0);
    correctionRing.assign (shifterInputLatency + 1, 0.0);
    glide = 1.0 - std::exp (-1.0 / (0.008 * rate));
    // Must be set before reset, which does nothing while unprepared.
    prepared = true;
    reset();
    return true;
}

void NativeTune::reset()
{
    if (! prepared)
        return;
    shifter.reset();
    pitchDetector.clear();
    noteTrajectory.reset (settings);
    std::fill (dryLeft.begin(), dryLeft.end(), 0.0f);
    std::fill (dryRight.begin(), dryRight.end(), 0.0f);
    std::fill (voicedRing.begin(), voicedRing.end(), 0);
    std::fill (correctionRing.begin(), correctionRing.end(), 0.0);
    dryIndex = correctionIndex = 0;
    hopCount = samplesSinceAnalysis = 0;
    smoothedCorrection = voicedWet = wet = 0;
    outputGain = 1;
    smoothedFormantShift = 0;
    inputPeak[0] = inputPeak[1] = outputPeak[0] = outputPeak[1] = 0;
    mono = true;
    fault = false;
}

void NativeTune::update (const NativeTuneSettings& wanted)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // The shifter stays configured for the prepared quality; other settings would need a new instance.
    if (! prepared || ! NativeTuneSettings::valid (wanted) || wanted.quality != settings.quality)
        return;
    settings = wanted;
    noteTrajectory.setSettings (wanted);
}

bool NativeTune::process (const float* left, const float* right, int frames, bool bypass)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (! prepared || frames < 0 || frames > maxFrames)
        return false;
    if (frames == 0)
        return true;
    const Range range = detectionRange (settings.range);
    const auto analysisFrames = [this] { return static_cast<int> (std::lround (pitchDetector.analysisLatency() * sampleRate)); };
    const int correctionSlots = static_cast<int> (correctionRing.size());

    // How far back the correction ring is read; the detector's latency only moves when it analyses.
    const auto correctionBack = [&] {
        // A correction describes audio that is already analysisFrames old, while the shifter works
        // shifterInputLatency behind its input, so the correction waits for the difference. With
        // an input latency of 1536 and an analysis latency of 792 frames, it is read 744 slots
        // back.
        return std::clamp (static_cast<int> (shifterInputLatency) - analysisFrames(), 0, correctionSlots - 1);
    };
    int back = correctionBack();
    double blockCorrection = 0;
    for (int i = 0; i < frames; ++i)
    {
        const float l = cleanSample (left, i);
        const float r = cleanSample (right, i);
        inLeft[static_cast<std::size_t> (i)] = l;
        inRight[static_cast<std::size_t> (i)] = r;
        // One differing pair clears mono until the next reset; while it holds, both outputs take
        // the shifted left channel and so stay identical.
        if (l != r)
            mono = false;
        inputPeak[0] = std::max (std::abs (l), 0.9995f * inputPeak[0]);
        inputPeak[1] = std::max (std::abs (r), 0.9995f * inputPeak[1]);
        ++samplesSinceAnalysis;

        // Follow the louder channel.
        const float heard = inputPeak[0] < 0.8f * inputPeak[1] ? r : l;
        // Only stored, decimated samples advance hopCount, because push is tested first. At 48 kHz
        // a hop is 120 stored samples, or 480 input frames (10 ms).
        if (pitchDetector.push (heard) && ++hopCount >= pitchDetector.hopLength())
        {
            hopCount = 0;
            // A hop that comes too early is skipped but samplesSinceAnalysis keeps counting, so
            // the trajectory is given the whole time since its last update.
            if (pitchDetector.fill() >= pitchDetector.minimumFill())
            {
                pitchDetector.analyze (range.minHz, range.maxHz, settings.sensitivity);
                noteTrajectory.update (pitchDetector.frequency(), pitchDetector.confidence(), samplesSinceAnalysis / sampleRate);
                samplesSinceAnalysis = 0;
                back = correctionBack();
            }
        }

        correctionRing[static_cast<std::size_t> (correctionIndex)] = noteTrajectory.correction();
        voicedNow[static_cast<std::size_t> (i)] = noteTrajectory.voiced();
        // Read after the write above, since back may be 0. Each pass overwrites the value, so the
        // block's last sample decides the correction for the whole block.
        blockCorrection = correctionRing[static_cast<std::size_t> ((correctionIndex - back + correctionSlots) % correctionSlots)];
        correctionIndex = (correctionIndex + 1) % correctionSlots;
    }

    // The coefficient depends on the block length, so the 4 ms smoothing runs at the same speed
    // for all block sizes: 192 frames at 48 kHz cover 1 - 1/e, about 63 % of the way.
    const double g = 1.0 - std::exp (-frames / (0.004 * sampleRate));
    smoothedCorrection += g * (blockCorrection - smoothedCorrection);
    smoothedFormantShift += g * (settings.formantShiftSemitones - smoothedFormantShift);

    shifter.setTransposeFactor (std::pow (2.0, smoothedCorrection / 12.0));
    shifter.setFormantFactor (std::pow (2.0, smoothedFormantShift / 12.0), settings.formantCompensation);
    // Without a detected pitch the formant base falls back to 180 Hz; it is passed as a fraction
    // of the sample rate.
    const double detected = pitchDetector.frequency() > 0 ? pitchDetector.frequency() : 180.0;
    shifter.setFormantBase (std::max (detected, 65.0) / sampleRate);
    const float* inputs[2] = { inLeft.data(), inRight.data() };
    float* shifted[2] = { shiftedLeft.data(), shiftedRight.data() };
    shifter.process (inputs, frames, shifted, frames);

    // Taken once per block, so a fault found in the loop below starts the fade to dry with the
    // next block.
    const double wetTarget = bypass || fault ? 0.0 : 1.0;
    const double gainTarget = std::pow (10.0, settings.outputDb / 20.0);
    const int slots = static_cast<int> (dryLeft.size());
    // Voiced flags are delayed like the dry signal, less the age they already had when the
    // detector produced them, so they switch on the audio they describe.
    const int voicedDelay = std::clamp (static_cast<int> (deviceLatency) - analysisFrames(), 0, slots - 1);
    bool channelFailed[2] { false, false };
    const std::array<float, maxFrames>* dryInputs[2] = { &inLeft, &inRight };
    std::vector<float>* dryRings[2] = { &dryLeft, &dryRight };
    std::array<float, maxFrames>* shiftedOutputs[2] = { &shiftedLeft, &shiftedRight };
    std::array<float, maxFrames>* outputs[2] = { &outLeft, &outRight };
    for (int i = 0; i < frames; ++i)
    {
        const auto n = static_cast<std::size_t> (i);
        outputGain += glide * (gainTarget - outputGain);
        voicedRing[static_cast<std::size_t> (dryIndex)] = voicedNow[n] ? 1 : 0;
        const int oldest = (dryIndex + 1) % slots; // written deviceLatency samples ago
        const bool voiced = voicedRing[static_cast<std::size_t> ((dryIndex - voicedDelay + slots) % slots)] != 0;
        voicedWet += glide * ((voiced ? wetTarget : 0.0) - voicedWet);
        wet += glide * (wetTarget - wet);
        for (int c = 0; c < 2; ++c)
        {
            auto& ring = *dryRings[c];
            // Stored before the read, because with zero latency oldest and dryIndex are the same
            // slot.
            ring[static_cast<std::size_t> (dryIndex)] = (*dryInputs[c])[n];
            const float dry = ring[static_cast<std::size_t> (oldest)];
            const float s = mono ? shiftedLeft[n] : (*shiftedOutputs[c])[n];
            // From the first non-finite sample to the end of the block this channel passes its
            // delayed dry input without gain; fault itself stays set until reset.
            if (! std::isfinite (s))
            {
                fault = true;
                channelFailed[c] = true;
            }
            float out = dry;
            // voicedWet fades between dry and shifted, while wet fades only the output gain.
            // Unvoiced passages therefore keep the gain, and bypass brings it back to 1.
            if (! channelFailed[c])
                out = static_cast<float> ((dry * (1.0 - voicedWet) + s * voicedWet) * (1.0 + wet * (outputGain - 1.0)));
            (*outputs[c])[n] = out;
            outputPeak[c] = std::max (std::abs (out), 0.9995f * outputPeak[c]);
        }
        dryIndex = (dryIndex + 1) % slots;
    }
    return true;
}
