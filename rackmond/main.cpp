/*
 * Passes the command line to runRackmond and returns its result as the exit code.
 */
#include "rackmond/host/entry/EngineEntry.h"

int main (int argc, char** argv)
{
    return runRackmond (argc, argv);
}
