// Starts "sleep 60" as a child that must end with its parent, prints the child's process id and
// waits to be killed: the test kills it and looks whether the child outlived it.
#include "bridge/session/child_process.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    namespace process = tovel_session_lib::process;
    auto child = process::Child::spawn ({ { "/bin/sleep", "60" }, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null, true });
    if (! child.ok())
    {
        std::fprintf (stderr, "%s\n", child.error().c_str());
        return 1;
    }
    std::printf ("%d\n", static_cast<int> (child->pid()));
    std::fflush (stdout);
    for (;;)
        ::pause();
}
