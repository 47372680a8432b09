/*
 * Runs a one-connection WebSocket echo whose payloads pass through a child process. start() has to
 * succeed before port() is usable: it makes the pipes, forks, listens and then launches the thread
 * that runs serve(). That thread does the handshake once and then works frame by frame, carrying
 * bytes left over from one read into the next step in string buffers. The destructor unblocks the
 * thread from outside through the descriptors they share, then joins it. run_echo_child() is the
 * loop for the other end of the pipes.
 */
#pragma once
// The plain reference of a page's round trip: the same kinds of hops with no work in them. A
// WebSocket server thread on loopback takes each text message, writes it as one line to a child
// process over a pipe, reads the child's line back from another pipe and sends it as the reply;
// the child echoes every line it reads. Blocking reads and writes throughout, one thread a side.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bridge_bench
{
/** The child's side: echoes each line of standard input to standard output, one write a line. */
inline int run_echo_child()
{
    std::string pending;
    char chunk[65536];
    for (;;)
    {
        const ssize_t got = ::read (STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // End of input and a read error both end the child with 0; an unfinished line still in
        // `pending` is not echoed.
        if (got <= 0)
            return 0;
        pending.append (chunk, static_cast<size_t> (got));
        size_t from = 0;
        // `feed` is the newline itself and is echoed too. With "ab\ncd" pending, feed is 2, three
        // bytes go out, and "cd" stays for the next read.
        for (size_t feed; (feed = pending.find ('\n', from)) != std::string::npos; from = feed + 1)
            for (size_t done = from; done <= feed;)
            {
                const ssize_t n = ::write (STDOUT_FILENO, pending.data() + done, feed + 1 - done);
                if (n <= 0 && errno != EINTR)
                    return 1;
                // An interrupted write returns -1; counting it as 0 makes the loop retry from the
                // same byte.
                done += static_cast<size_t> (std::max<ssize_t> (n, 0));
            }
        pending.erase (0, from);
    }
}

/** The echo server and its child, started by start() and ended with the object. */
class BareEcho
{
public:
    BareEcho() = default;
    BareEcho (const BareEcho&) = delete;
    BareEcho& operator= (const BareEcho&) = delete;

    ~BareEcho()
    {
        // Shutting the listener down wakes a thread still blocked in accept4; the descriptor stays
        // open until after the join, so its number cannot be reused under the thread.
        if (listener >= 0)
            ::shutdown (listener, SHUT_RDWR);
        if (const int fd = connection.load(); fd >= 0)
            ::shutdown (fd, SHUT_RDWR);
        // A child that stops at end of input, as run_echo_child does, now exits; that closes its
        // end of the other pipe and releases a thread blocked reading fromChild.
        if (toChild >= 0)
            ::close (toChild);
        if (serving.joinable())
            serving.join();
        // The test matters because kill with -1, the value before start() or after a failed fork,
        // would signal every process it may. waitpid then reaps the child so no zombie stays.
        if (child > 0)
        {
            ::kill (child, SIGTERM);
            (void) ::waitpid (child, nullptr, 0);
        }
        for (const int fd : { listener, connection.load(), fromChild })
            if (fd >= 0)
                ::close (fd);
    }

    /** Starts the child (`program` run with `argument`) and the server on an ephemeral loopback
        port; an empty text on success, else what failed. */
    std::string start (const std::string& program, const std::string& argument)
    {
        int in[2], out[2];
        // The dup2 copies made below lose close-on-exec while the originals keep it. Without the
        // flag the child would hold the write end of its own input and never see it end.
        if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0)
            return "pipe: " + std::string (std::strerror (errno));
        child = ::fork();
        if (child < 0)
            return "fork: " + std::string (std::strerror (errno));
        // On a failed exec, _exit leaves without running the parent's exit handlers or flushing
        // its copied stdio buffers.
        if (child == 0)
        {
            ::dup2 (in[0], STDIN_FILENO);
            ::dup2 (out[1], STDOUT_FILENO);
            ::execl (program.c_str(), program.c_str(), argument.c_str(), static_cast<char*> (nullptr));
            ::_exit (127);
        }
        ::close (in[0]);
        ::close (out[1]);
        toChild = in[1];
        fromChild = out[0];

        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in `address` is still 0, so the kernel picks a free one and getsockname reads
        // it back.
        if (listener < 0 || ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0
            || ::listen (listener, 1) != 0 || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return "echo server: " + std::string (std::strerror (errno));
        boundPort = ntohs (address.sin_port);
        // Started last, so the thread sees the descriptors already set. A client may connect as
        // soon as start() returns, since the listener queues it until accept4 runs.
        serving = std::thread ([this] { serve(); });
        return {};
    }

    uint16_t port() const { return boundPort; }

private:
    // Reads until the buffer holds `n` bytes from `at`; false at the end of the stream.
    bool fill (int fd, std::string& buffer, size_t at, size_t n)
    {
        char chunk[65536];
        // A read may bring more than was asked for; the surplus stays in the buffer for the next
        // call, which may then not need to read at all.
        while (buffer.size() < at + n)
        {
            const ssize_t got = ::recv (fd, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            buffer.append (chunk, static_cast<size_t> (got));
        }
        return true;
    }

    static bool write_all (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            const ssize_t n = ::write (fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t> (n);
        }
        return true;
    }

    static std::string accept_key (const std::string& key)
    {
        const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        ::SHA1 (reinterpret_cast<const unsigned char*> (joined.data()), joined.size(), digest);
        // Base64 turns each 3 bytes into 4 characters: the 20-byte digest gives 4 * (22 / 3) = 28,
        // plus one for the terminating zero, which `used` leaves out.
        unsigned char text[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
        const int used = ::EVP_EncodeBlock (text, digest, SHA_DIGEST_LENGTH);
        return std::string (reinterpret_cast<const char*> (text), static_cast<size_t> (used));
    }

    bool handshake (int fd, std::string& buffer)
    {
        size_t end;
        // Asking for one byte beyond the current size forces at least one more read.
        while ((end = buffer.find ("\r\n\r\n")) == std::string::npos)
            if (! fill (fd, buffer, 0, buffer.size() + 1))
                return false;
        const std::string head = buffer.substr (0, end);
        // Bytes after the blank line may already belong to the first frame, so they are kept.
        buffer.erase (0, end + 4);
        std::string key;
        const std::string name = "Sec-WebSocket-Key:";
        if (const auto at = head.find (name); at != std::string::npos)
        {
            const auto from = head.find_first_not_of (' ', at + name.size());
            // When the key is the last header no line end follows it in `head`, and substr stops
            // at the end of the text.
            key = head.substr (from, head.find ("\r\n", from) - from);
        }
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + accept_key (key) + "\r\n\r\n";
        return write_all (fd, reply.data(), reply.size());
    }

    void serve()
    {
        const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Stored before the first blocking read, so the destructor can shut the connection down
        // and wake the thread.
        connection = fd;
        if (fd < 0)
            return;
        // Without this, small replies could be held back to be merged with later data, which would
        // distort the round-trip time.
        const int on = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string buffer, line, back;
        if (! handshake (fd, buffer))
            return;
        for (;;)
        {
            // One masked client frame: its length, mask and payload.
            if (! fill (fd, buffer, 0, 2))
                return;
            // The low seven bits hold a length up to 125, or 126 or 127 to say that 2 or 8 length
            // bytes follow: 0x85 means 5 bytes of payload.
            size_t length = static_cast<unsigned char> (buffer[1]) & 0x7f, at = 2;
            const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (! fill (fd, buffer, at, extra + 4))
                return;
            if (extra > 0)
                length = 0;
            // Most significant byte first: 0x01 0x2c gives 300.
            for (size_t i = 0; i < extra; ++i)
                length = (length << 8) | static_cast<unsigned char> (buffer[at++]);
            const size_t maskAt = at;
            at += 4;
            if (! fill (fd, buffer, at, length))
                return;
            line.assign (buffer, at, length);
            // The four mask bytes repeat along the payload. They are read from `buffer`, so the
            // frame is erased after this loop.
            for (size_t i = 0; i < length; ++i)
                line[i] = static_cast<char> (line[i] ^ buffer[maskAt + i % 4]);
            buffer.erase (0, at + length);
            line.push_back ('\n');
            if (! write_all (toChild, line.data(), line.size()))
                return;

            // The child's line back, then one unmasked text frame.
            size_t feed;
            // An earlier read may have left a whole line in `back`, so it is searched before
            // reading.
            while ((feed = back.find ('\n')) == std::string::npos)
            {
                char chunk[65536];
                const ssize_t got = ::read (fromChild, chunk, sizeof chunk);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return;
                back.append (chunk, static_cast<size_t> (got));
            }
            unsigned char header[10];
            size_t used = 0;
            // Final fragment, text opcode.
            header[used++] = 0x81;
            if (feed < 126)
                header[used++] = static_cast<unsigned char> (feed);
            else if (feed <= 0xffff)
            {
                header[used++] = 126;
                // A 300-byte reply is written as 126, 0x01, 0x2c.
                header[used++] = static_cast<unsigned char> (feed >> 8);
                header[used++] = static_cast<unsigned char> (feed);
            }
            else
            {
                header[used++] = 127;
                for (int shift = 56; shift >= 0; shift -= 8)
                    header[used++] = static_cast<unsigned char> (static_cast<uint64_t> (feed) >> shift);
            }
            // `feed` is the newline's index and so the payload length without it. Gathering both
            // parts sends header and payload in one call without joining them first.
            iovec parts[2] = { { header, used }, { back.data(), feed } };
            msghdr message {};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; an error
            // or a short send ends the serving.
            if (::sendmsg (fd, &message, MSG_NOSIGNAL) != static_cast<ssize_t> (used + feed))
                return;
            back.erase (0, feed + 1);
        }
    }

    pid_t child = -1;
    int toChild = -1, fromChild = -1;
    int listener = -1;
    std::atomic<int> connection { -1 }; // set by the server thread, shut down by the destructor
    uint16_t boundPort = 0;
    std::thread serving;
};
} // namespace bridge_bench
