// Runs a program in a network namespace of its own with loopback up, so that it has port
// 47823 to itself. With --hold-port N, a helper process first listens on 127.0.0.1:N there
// (a plain listener that answers nothing) and lives until the program ends.
//   private_net_run [--hold-port N] -- program args...
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail (const char* what)
{
    std::fprintf (stderr, "private_net_run: %s: %s\n", what, std::strerror (errno));
    return 125;
}

int main (int argc, char** argv)
{
    int first = 1;
    int holdPort = 0;
    if (first + 1 < argc && std::string (argv[first]) == "--hold-port")
    {
        holdPort = std::atoi (argv[first + 1]);
        first += 2;
    }
    if (first < argc && std::string (argv[first]) == "--")
        ++first;
    if (first >= argc)
        return 125;

    if (::unshare (CLONE_NEWNET) != 0)
        return fail ("unshare");
    const int s = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr {};
    std::strcpy (ifr.ifr_name, "lo");
    if (s < 0 || ::ioctl (s, SIOCGIFFLAGS, &ifr) != 0)
        return fail ("lo flags");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl (s, SIOCSIFFLAGS, &ifr) != 0)
        return fail ("lo up");
    ::close (s);

    if (holdPort != 0)
    {
        int ready[2];
        if (::pipe2 (ready, O_CLOEXEC) != 0)
            return fail ("pipe");
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0)
            return fail ("fork");
        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                _exit (0);
            // Keep none of the program's streams open, so its reader sees their end when it ends.
            const int null = ::open ("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2 (null, fd);
            const int l = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons (static_cast<uint16_t> (holdPort));
            a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            if (l < 0 || ::bind (l, reinterpret_cast<sockaddr*> (&a), sizeof a) != 0 || ::listen (l, 8) != 0)
                _exit (1);
            (void) ::write (ready[1], "r", 1);
            for (;;)
                ::pause();
        }
        ::close (ready[1]);
        char c = 0;
        if (::read (ready[0], &c, 1) != 1)
            return fail ("port holder");
        ::close (ready[0]);
    }
    ::execv (argv[first], argv + first);
    return fail ("exec");
}
