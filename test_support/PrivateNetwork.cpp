/*
 * Makes a network namespace and holds it by a descriptor, with no thread left in it. The
 * constructor enters it briefly to bring loopback up, then returns; an Inside later moves its
 * thread in and back out.
 */
#include "test_support/PrivateNetwork.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovel_test
{
namespace
{
// Uses thread-self because each thread has its own namespace; the open descriptor also keeps that
// namespace alive.
int current_namespace() { return ::open ("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

bool loopback_up()
{
    const int s = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr {};
    std::strcpy (ifr.ifr_name, "lo");
    // A new namespace starts with loopback down. The flags are read first so that the others
    // survive the change.
    bool up = ::ioctl (s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl (s, SIOCSIFFLAGS, &ifr) == 0;
    ::close (s);
    return up;
}
} // namespace

PrivateNetwork::PrivateNetwork()
{
    const int original = current_namespace();
    if (original < 0)
    {
        why = std::string ("open the namespace: ") + std::strerror (errno);
        return;
    }
    // unshare moves only this thread; it goes back once the new namespace is kept open.
    if (::unshare (CLONE_NEWNET) != 0)
        why = std::string ("unshare: ") + std::strerror (errno);
    else
    {
        if (! loopback_up())
            why = std::string ("loopback up: ") + std::strerror (errno);
        else
            ns = current_namespace();
        // Aborts because a thread stuck in the new namespace would run everything after this on
        // the wrong network.
        if (::setns (original, CLONE_NEWNET) != 0)
            std::abort();
    }
    ::close (original);
}

PrivateNetwork::~PrivateNetwork()
{
    if (ns >= 0)
        ::close (ns);
}

PrivateNetwork::Inside::Inside (const PrivateNetwork& network)
{
    original = current_namespace();
    if (network.ns < 0 || original < 0 || ::setns (network.ns, CLONE_NEWNET) != 0)
        std::abort();
}

// Must run on the thread that made it, since setns moves the caller alone.
PrivateNetwork::Inside::~Inside()
{
    if (::setns (original, CLONE_NEWNET) != 0)
        std::abort();
    ::close (original);
}
} // namespace tovel_test
