#pragma once

#include <cstdint>

/** The options of both serve modes, read from the words after "serve <path>|--multi". */
struct ServeOptions
{
    /** --audio-port: above 0, the per-track engine streams PCM to this port instead of a device. */
    int audioPort = 0;
    /** --sample-rate: the rate used when no device is open; 0 when absent. */
    double sampleRate = 0.0;
    /** --buffer: the requested device buffer; 0 when absent. */
    int buffer = 0;
    /** --parent-hwnd: read and ignored. */
    int64_t parentWindow = 0;
};

/** Reads name-value pairs from argv[3] on, only when at least four words follow the program
    name; an unknown word is skipped alone, a repeated option overwrites the earlier one. */
ServeOptions parseServeOptions (int argc, const char* const* argv);
