#pragma once

#include <string>

struct ServeState;

/** Applies one command line to a track; false only for "quit". */
bool handleCommand (ServeState& track, const std::string& line);

/** The per-track engine's reader: one command per standard-input line until "quit" or the end
    of input; a line longer than 16 MiB is discarded with one line on standard error. */
void readTrackCommands (ServeState& track);
