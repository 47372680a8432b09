#include "bridge/main/bridge_main.h"

#include <cstdio>
#include <cstdlib>

int main (int argc, char** argv)
{
    const int code = bridge::shell::bridge_main (argc, argv);
    // Session and watcher threads are detached and may still be ending: the process leaves
    // without destroying the static objects they use (a session ending then called a destroyed
    // function object and aborted).
    std::fflush (nullptr);
    std::quick_exit (code);
}
