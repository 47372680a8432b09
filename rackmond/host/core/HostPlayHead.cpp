/*
 * Builds a position from separate atomic loads, so a change made by another thread between them
 * can pair an old value with a new one.
 */
#include "rackmond/host/core/HostPlayHead.h"

juce::Optional<juce::AudioPlayHead::PositionInfo> HostPlayHead::getPosition() const
{
    PositionInfo info;
    const double tempo = bpm.load();
    const double rate = sampleRate.load();
    const long long ahead = renderPosition.load();
    const long long samples = ahead >= 0 ? ahead : position.load();
    info.setTimeSignature (TimeSignature { 4, 4 });
    info.setBpm (tempo);
    info.setTimeInSamples (samples);
    info.setIsPlaying (playing.load());
    if (rate > 0.0)
    {
        const double seconds = (double) samples / rate;
        info.setTimeInSeconds (seconds);
        // At 120 bpm and 44100 Hz, sample 88200 is second 2 and quarter note 4.
        if (tempo > 0.0)
            info.setPpqPosition (tempo / 60.0 * seconds);
    }
    return info;
}
