/*
 * Stores the transport in separate atomics and derives musical time from them on request.
 * setTransport() and setSampleRate() write, while getPosition() builds a fresh snapshot on each
 * call, so no lock is needed.
 */
#include "rackmond/host/AudioInsertPlayHead.h"

void AudioInsertPlayHead::setTransport (bool isPlaying, double tempo, int64_t samples) noexcept
{
    playing.store (isPlaying, std::memory_order_relaxed);
    bpm.store (tempo, std::memory_order_relaxed);
    position.store (samples, std::memory_order_relaxed);
}

void AudioInsertPlayHead::setSampleRate (double rate) noexcept
{
    sampleRate.store (rate, std::memory_order_relaxed);
}

juce::Optional<juce::AudioPlayHead::PositionInfo> AudioInsertPlayHead::getPosition() const
{
    const double tempo = bpm.load (std::memory_order_relaxed);
    const double rate = sampleRate.load (std::memory_order_relaxed);
    const int64_t samples = position.load (std::memory_order_relaxed);

    PositionInfo info;
    info.setTimeSignature (TimeSignature { 4, 4 });
    info.setBpm (tempo);
    info.setTimeInSamples (samples);
    info.setIsPlaying (playing.load (std::memory_order_relaxed));
    // Guards the division; without a positive rate, seconds and quarter notes stay unset.
    if (rate > 0.0)
    {
        const double seconds = (double) samples / rate;
        info.setTimeInSeconds (seconds);
        // Beats per second times seconds: 88200 samples at 44100 and 120 bpm are 2 s, hence 4
        // quarter notes.
        if (tempo > 0.0)
            info.setPpqPosition (tempo / 60.0 * seconds);
    }
    return info;
}
