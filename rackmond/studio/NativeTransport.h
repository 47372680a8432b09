#pragma once

#include <cstdint>
#include <istream>

/** The Studio engine's transport as the host hands it over. */
struct NativeTransport
{
    /** One transport command: play state, position, loop, tempo and the recording timing a take
        starts with. */
    struct Command
    {
        uint64_t revision = 0;
        bool playing = false;
        bool locate = false;
        bool loop = false;
        bool recording = false;
        int64_t position = 0;
        int64_t loopStart = 0;
        int64_t loopEnd = 0;
        double tempo = 120.0;
        uint32_t beatsPerBar = 4;
        uint32_t beatUnit = 4;
        int32_t recordingDelayFrames = -1;
        uint64_t recordingTimingKey = 0;
    };
};

/** Reads revision, playing, locate, position, loop, loop start, loop end, tempo, beats per bar,
    beat unit and recording (flags as 0 or 1); false, leaving the command as it was, when a field is
    missing or unreadable. */
bool readNativeStudioTransport (std::istream& in, NativeTransport::Command& command);
