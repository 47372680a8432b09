// The offline worker as its own program, so the tests start it as the bridge starts
// `rackmond audio-insert`.
#include "rackmond/host/AudioInsertWorker.h"

int main (int argc, char** argv)
{
    return runAudioInsertWorker (argc, argv);
}
