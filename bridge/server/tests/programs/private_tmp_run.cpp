// Runs a program in a mount namespace of its own whose /tmp is the given folder, so that a test
// can put anything at /tmp/tovel-<uid> without touching the machine's own /tmp.
//   private_tmp_run FOLDER -- program args...
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

static int fail (const char* what)
{
    std::fprintf (stderr, "private_tmp_run: %s: %s\n", what, std::strerror (errno));
    return 125;
}

int main (int argc, char** argv)
{
    if (argc < 4 || std::string (argv[2]) != "--")
        return 125;
    if (::unshare (CLONE_NEWNS) != 0)
        return fail ("unshare");
    // Mounts made here must not reach the machine's namespace.
    if (::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail ("make / private");
    if (::mount (argv[1], "/tmp", nullptr, MS_BIND, nullptr) != 0)
        return fail ("bind /tmp");
    ::execv (argv[3], argv + 3);
    return fail ("exec");
}
