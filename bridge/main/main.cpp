#include "bridge/main/bridge_main.h"

int main (int argc, char** argv)
{
    return bridge::shell::bridge_main (argc, argv);
}
