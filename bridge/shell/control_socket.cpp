/*
 * Lets one launch hand a request to the instance already running, over a Unix domain socket in the
 * support folder. start_control_server checks the folder, clears a stale socket, publishes a new
 * one and leaves it to a detached thread. That thread takes connections one at a time, reads a
 * line, passes the request to the LifecycleSender and answers with a word;
 * forward_to_running_instance is the other end of the exchange. Both sides share one table of
 * request lines and read against a deadline, so a silent peer cannot hold either for long.
 */
#include "bridge/shell/control_socket.h"

#include "bridge/base/log.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/thread_name.h"
#include "bridge/session/core/unique_fd.h"
#include "bridge/shell/installed_copy.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace bridge::shell
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovel_session_lib::error;
using tovel_session_lib::os_error_text;
using tovel_session_lib::Result;
using tovel_session_lib::UniqueFd;

namespace
{
    struct RequestLine
    {
        std::string_view line;
        ControlRequest request;
    };
    constexpr std::array<RequestLine, 4> REQUEST_LINES { {
        { "connect\n", ControlRequest::Connect },
        { "settings\n", ControlRequest::Settings },
        { "restart\n", ControlRequest::Restart },
        { "quit\n", ControlRequest::Quit },
    } };
    constexpr size_t MAX_REQUEST_BYTES = 48;
    constexpr size_t MAX_ANSWER_BYTES = 64;
    constexpr auto ACCEPT_IDLE = 40ms;
    constexpr auto ACCEPT_PAUSE = 100ms;
    constexpr auto CLIENT_READ_DEADLINE = 700ms;
    constexpr auto CLIENT_WRITE_TIMEOUT = 300ms;
    constexpr auto SERVER_WRITE_TIMEOUT = 300ms;

    std::string_view line_of (ControlRequest request)
    {
        for (const auto& entry : REQUEST_LINES)
            if (entry.request == request)
                return entry.line;
        return {};
    }

    // Empty when the path does not fit. The comparison is >= because the copy includes the
    // terminating null: of the 108 bytes of sun_path on Linux, 107 are left for the path.
    std::optional<sockaddr_un> socket_address (const fs::path& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (path.native().size() >= sizeof address.sun_path)
            return std::nullopt;
        std::memcpy (address.sun_path, path.c_str(), path.native().size() + 1);
        return address;
    }

    // A connected client socket, or the connect's errno (ENAMETOOLONG for a path sun_path cannot hold).
    Result<UniqueFd> connect_to (const fs::path& path, int& failure)
    {
        failure = 0;
        const auto address = socket_address (path);
        if (! address)
        {
            failure = ENAMETOOLONG;
            return error (os_error_text (failure));
        }
        UniqueFd fd (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (! fd)
        {
            failure = errno;
            return error (os_error_text (failure));
        }
        // A blocking connect to a full backlog waits up to the send time-out.
        (void) tovel_session_lib::set_socket_timeout (fd.get(), SO_SNDTIMEO, CLIENT_WRITE_TIMEOUT);
        int rc = 0;
        do
            rc = ::connect (fd.get(), reinterpret_cast<const sockaddr*> (&*address), sizeof *address);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
        {
            failure = errno;
            return error (os_error_text (failure));
        }
        return fd;
    }

    // Reads up to `limit` bytes, stopping after a line feed, at the end of the stream or at the
    // deadline (one deadline for the whole line, so a peer that trickles bytes cannot stretch it).
    // Fails on a read error or when the deadline passes before the line is complete.
    Result<std::string> read_line (int fd, size_t limit, std::chrono::steady_clock::time_point deadline)
    {
        // The result may lack the line feed, when the peer closed early or the limit was reached.
        // Callers compare with the feed included, so a cut-off line never matches.
        std::string bytes;
        while (bytes.size() < limit && (bytes.empty() || bytes.back() != '\n'))
        {
            // Rounded up: 0.3 ms left becomes 1, where rounding down would give 0 and be taken for
            // a deadline already passed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return error (os_error_text (EAGAIN));
            pollfd p { fd, POLLIN, 0 };
            const int ready = ::poll (&p, 1, static_cast<int> (left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return error (os_error_text (errno));
            if (ready == 0)
                continue;
            char c = 0;
            // One byte per call, so nothing beyond the line feed is consumed and the deadline is
            // checked between bytes.
            const ssize_t n = ::recv (fd, &c, 1, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return error (os_error_text (errno));
            if (n == 0)
                break;
            bytes.push_back (c);
        }
        return bytes;
    }

    void answer (int fd, std::string_view line)
    {
        (void) tovel_session_lib::write_all (fd, std::string (line) + "\n");
    }

    void handle_control_stream (int connection, const LifecycleSender& sender)
    {
        const auto bytes = read_line (connection, MAX_REQUEST_BYTES, std::chrono::steady_clock::now() + CONTROL_REQUEST_DEADLINE);
        if (! bytes)
            return;
        (void) tovel_session_lib::set_socket_timeout (connection, SO_SNDTIMEO, SERVER_WRITE_TIMEOUT);
        std::optional<ControlRequest> request;
        // The whole line must match, feed included: "quit" cut off before its line feed, or with a
        // space after it, is INVALID.
        for (const auto& entry : REQUEST_LINES)
            if (*bytes == entry.line)
                request = entry.request;
        if (! request)
            return answer (connection, "INVALID");
        // Only Quit is turned away for lack of an installed copy, before it reaches the lifecycle
        // queue. The other requests still go through, and the differing answer at the end tells
        // the client.
        const bool installed = installed_bundle_for_current_process().ok();
        if (*request == ControlRequest::Quit && ! installed)
            return answer (connection, "REFUSED");
        if (auto sent = sender.send ({ *request }); ! sent.ok())
        {
            bridge::base::log_line ("[bridge] lifecycle event loop did not accept a control request: " + sent.error());
            return answer (connection, "UNAVAILABLE");
        }
        // Comes after the send, and confirms that the request was accepted, not that it has been
        // carried out.
        answer (connection, installed ? "OK" : "UNINSTALLED");
    }

    // Only a listener that is no longer one ends the endpoint. Anything else (out of descriptors
    // or memory for a moment, above all) passes: the waiting client stays in the backlog.
    bool listener_gone (int e) { return e == EBADF || e == EINVAL || e == ENOTSOCK || e == EOPNOTSUPP; }

    // Owns the listener for as long as it runs. Clients are handled one after another on this
    // thread, so a slow one delays the next; the read deadline and the send time-out bound that
    // delay.
    void serve_control (UniqueFd listener, LifecycleSender sender)
    {
        tovel_session_lib::set_thread_name ("tovel-lifecycle-control");
        // The first error of a spell of failed accepts, logged when it begins and when a connection ends it.
        int failing = 0;
        for (;;)
        {
            UniqueFd connection (::accept4 (listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const int e = connection ? 0 : errno;
            if (connection)
            {
                if (failing != 0)
                    bridge::base::log_line ("[bridge] lifecycle endpoint takes connections again (it could not for a while: "
                                            + os_error_text (failing) + ")");
                failing = 0;
                handle_control_stream (connection.get(), sender);
                continue;
            }
            if (e == EAGAIN || e == EWOULDBLOCK)
                std::this_thread::sleep_for (ACCEPT_IDLE);
            else if (listener_gone (e))
            {
                bridge::base::log_line ("[bridge] lifecycle endpoint stopped: " + os_error_text (e));
                // The socket file stays behind when this thread ends; the next start finds that it
                // refuses connections and removes it.
                return;
            }
            else if (e != EINTR && e != ECONNABORTED)
            {
                if (failing == 0)
                    bridge::base::log_line ("[bridge] lifecycle endpoint cannot take a connection for now: " + os_error_text (e)
                                            + " \u2014 trying again");
                failing = e;
                std::this_thread::sleep_for (ACCEPT_PAUSE);
            }
        }
    }
} // namespace

// Returns the socket's path, to be given to remove_control_socket later. The order matters: the
// folder is checked and closed to other accounts before its contents are looked at, and the thread
// starts last, once the socket is in place.
Result<fs::path> start_control_server (const fs::path& support_folder, LifecycleSender sender)
{
    std::error_code ec;
    fs::create_directories (support_folder, ec);
    if (ec)
        return error ("create Bridge support folder: " + os_error_text (ec.value()));
    struct stat info {};
    // lstat does not follow links, so a symbolic link here fails the directory test even when it
    // points to a directory.
    if (::lstat (support_folder.c_str(), &info) != 0)
        return error ("inspect Bridge support folder: " + os_error_text (errno));
    if (! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
        return error ("Bridge support folder is not a real directory owned by this account");
    if (::chmod (support_folder.c_str(), 0700) != 0)
        return error ("protect Bridge support folder: " + os_error_text (errno));

    const auto path = support_folder / CONTROL_SOCKET_NAME;
    const auto address = socket_address (path);
    if (! address)
        return error ("lifecycle endpoint path is too long for a socket: " + path.string());
    if (::lstat (path.c_str(), &info) == 0)
    {
        if (! S_ISSOCK (info.st_mode) || info.st_uid != ::geteuid())
            return error ("refusing to replace a lifecycle path that is not this user's socket");
        int failure = 0;
        // The file alone does not show whether anyone listens, since it remains after a crash; a
        // successful connect does. The probe sends nothing, so the running instance reads an empty
        // line and acts on no request.
        if (connect_to (path, failure).ok())
            return error ("another Bridge lifecycle endpoint is already active");
        // ECONNREFUSED means a file without a listener, ENOENT one that has just vanished. Other
        // errors, such as the time-out on a full backlog, may come from a live instance, so its
        // socket is not removed.
        if (failure != ECONNREFUSED && failure != ENOENT)
            return error ("could not check lifecycle endpoint safely: " + os_error_text (failure));
        if (::unlink (path.c_str()) != 0 && errno != ENOENT)
            return error ("remove stale lifecycle endpoint: " + os_error_text (errno));
    }
    else if (errno != ENOENT)
        return error ("inspect lifecycle endpoint: " + os_error_text (errno));

    // Made listening under a name of its own and then moved into place, so that a launch that
    // finds the endpoint is never refused by it (a socket bound but not yet listening refuses).
    const auto staged = support_folder / (std::string (CONTROL_SOCKET_NAME) + "." + std::to_string (::getpid()));
    // Checked separately: the dot and the process number make this name longer than the final one,
    // so it may not fit where the other does.
    const auto stagedAddress = socket_address (staged);
    if (! stagedAddress)
        return error ("lifecycle endpoint path is too long for a socket: " + staged.string());
    (void) ::unlink (staged.c_str());
    UniqueFd listener (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (! listener || ::bind (listener.get(), reinterpret_cast<const sockaddr*> (&*stagedAddress), sizeof *stagedAddress) != 0
        || ::listen (listener.get(), 16) != 0)
    {
        const int failure = errno;
        (void) ::unlink (staged.c_str());
        return error ("bind lifecycle endpoint: " + os_error_text (failure));
    }
    // Done while the socket still has its staged name, so it never appears under the final name
    // with wider permissions.
    if (::chmod (staged.c_str(), 0600) != 0)
    {
        const int failure = errno;
        (void) ::unlink (staged.c_str());
        return error ("protect lifecycle endpoint: " + os_error_text (failure));
    }
    // Never over an endpoint another launch has put there since the check above.
    if (::renameat2 (AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
    {
        const int failure = errno;
        (void) ::unlink (staged.c_str());
        if (failure == EEXIST)
            return error ("another Bridge lifecycle endpoint is already active");
        return error ("bind lifecycle endpoint: " + os_error_text (failure));
    }
    // serve_control polls the listener: with O_NONBLOCK an empty backlog makes accept4 return
    // EAGAIN instead of blocking, and the loop sleeps 40 ms. The flags are read first so that the
    // others are kept.
    const int flags = ::fcntl (listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl (listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return error ("configure lifecycle endpoint: " + os_error_text (errno));
    try
    {
        // The thread takes over the listener and the sender and is never joined; it ends with the
        // process or when the listener is gone.
        std::thread (serve_control, std::move (listener), std::move (sender)).detach();
    }
    catch (const std::system_error& e)
    {
        remove_control_socket (path);
        return error ("start lifecycle endpoint: " + os_error_text (e.code().value()));
    }
    return path;
}

// Removes nothing but a socket of this account, and a missing path is no error. It cannot tell one
// instance's socket from another's, so pass only the path that start_control_server returned to
// this process.
void remove_control_socket (const fs::path& path)
{
    struct stat info {};
    if (::lstat (path.c_str(), &info) == 0 && S_ISSOCK (info.st_mode) && info.st_uid == ::geteuid())
        (void) ::unlink (path.c_str());
}

// NoInstance means that nothing listens at the endpoint. Once connected, a failure is an error
// instead, so an instance that is alive but does not answer is not taken for an absent one.
Result<ForwardOutcome> forward_to_running_instance (const fs::path& support_folder, ControlRequest request)
{
    int failure = 0;
    auto connection = connect_to (support_folder / CONTROL_SOCKET_NAME, failure);
    if (! connection.ok())
    {
        if (failure == ENOENT || failure == ECONNREFUSED)
            return ForwardOutcome::NoInstance;
        return error ("connect to running Bridge: " + connection.error());
    }
    const int fd = connection->get();
    if (! tovel_session_lib::write_all (fd, line_of (request)))
        return error ("send Bridge request: " + os_error_text (errno));
    const auto line = read_line (fd, MAX_ANSWER_BYTES, std::chrono::steady_clock::now() + CLIENT_READ_DEADLINE);
    if (! line)
        return error ("read Bridge response: " + line.error());
    if (*line == "OK\n")
        return ForwardOutcome::Delivered;
    if (*line == "UNINSTALLED\n")
        return ForwardOutcome::DeliveredUninstalled;
    if (*line == "REFUSED\n")
        return error ("running Bridge refused a remote Quit request");
    if (*line == "INVALID\n")
        return error ("running Bridge rejected the lifecycle command");
    // Reached for UNAVAILABLE, for an unknown word, and for an empty or cut-off line from a
    // connection that closed early.
    return error ("running Bridge did not confirm the lifecycle command");
}
} // namespace bridge::shell
