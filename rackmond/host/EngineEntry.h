#pragma once

/** rackmond's entry: picks the mode from the arguments and returns the exit code. */
int runRackmond (int argc, char** argv);
