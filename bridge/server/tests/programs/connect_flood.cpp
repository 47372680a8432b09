// Floods a loopback port as a page-like client would, from many threads at once: each connects,
// sends a WebSocket upgrade from an allowed origin, reads until the server closes (or 2 s pass)
// and connects again. Prints "flooding" once as many connections have been made as there are
// threads, then
// runs until SIGTERM, then prints "connections N answered M": how many connections were made
// and how many of them got any byte back.
//   connect_flood PORT THREADS
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
std::atomic<bool> STOP { false };
std::atomic<unsigned long> CONNECTIONS { 0 };
std::atomic<unsigned long> ANSWERED { 0 };

const char REQUEST[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                       "Origin: http://localhost:1420\r\n\r\n";

void flood (std::uint16_t port)
{
    while (! STOP.load())
    {
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            continue;
        }
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons (port);
        to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::connect (fd, reinterpret_cast<const sockaddr*> (&to), sizeof to) == 0)
        {
            CONNECTIONS.fetch_add (1);
            (void) ::send (fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL);
            char buffer[512];
            bool answered = false;
            for (;;)
            {
                pollfd ready { fd, POLLIN, 0 };
                if (::poll (&ready, 1, 2000) <= 0)
                    break;
                const auto got = ::recv (fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                answered = true;
            }
            ANSWERED.fetch_add (answered ? 1 : 0);
        }
        ::close (fd);
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const auto port = static_cast<std::uint16_t> (std::atoi (argv[1]));
    const int count = std::atoi (argv[2]);
    std::signal (SIGTERM, [] (int) { STOP.store (true); });
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back (flood, port);
    while (CONNECTIONS.load() < static_cast<unsigned long> (count) && ! STOP.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    std::printf ("flooding\n");
    std::fflush (stdout);
    for (auto& thread : threads)
        thread.join();
    std::printf ("connections %lu answered %lu\n", CONNECTIONS.load(), ANSWERED.load());
    return 0;
}
