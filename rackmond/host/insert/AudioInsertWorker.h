#pragma once

/** `rackmond audio-insert`: the offline effect-chain worker. Reads JSON requests on stdin,
    answers each (but "quit") with one "insert " line on stdout, and returns 0 at "quit" or
    end of input. It opens no audio device: it processes only the blocks it is sent. */
int runAudioInsertWorker (int argc, char** argv);
