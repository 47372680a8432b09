#pragma once

/** `rackmond audio-insert`: the offline effect-chain worker; returns the exit code. */
int runAudioInsertWorker (int argc, char** argv);
