#pragma once

#include <string>

struct ServeState;

/** Applies one command line to a track; false only for "quit". */
bool handleCommand (ServeState& track, const std::string& line);

/** The per-track engine's reader: one command per standard-input line until "quit" or the end
    of input. */
void readTrackCommands (ServeState& track);
