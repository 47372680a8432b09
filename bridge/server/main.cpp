/*
 * Passes the command line to bridge_main and exits with its result.
 */
#include "bridge/server/bridge_main.h"

int main (int argc, char** argv)
{
    return bridge::server::bridge_main (argc, argv);
}
