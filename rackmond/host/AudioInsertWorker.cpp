/*
 * Prints an error object to standard error and returns 1.
 */
#include "rackmond/host/AudioInsertWorker.h"

#include <cstdio>

int runAudioInsertWorker (int, char**)
{
    std::fprintf (stderr, "{\"error\":\"audio-insert is not available\"}\n");
    return 1;
}
