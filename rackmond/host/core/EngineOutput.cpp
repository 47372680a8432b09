/*
 * Lines are completed with their newline first and then written under g_outputLock, so those of
 * two threads do not interleave. Protocol lines go straight to g_protocolFd with write(), while
 * error lines go through the C stream and are flushed.
 */
#include "rackmond/host/core/EngineOutput.h"

#include "rackmond/base/HostJsonWriter.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
std::mutex g_outputLock;
/** Where protocol lines go: descriptor 1 until the serve modes move it. */
int g_protocolFd = STDOUT_FILENO;

void writeAllTo (int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const auto n = ::write (fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the reader of the protocol is gone: nothing left to tell it
        done += (size_t) n;
    }
}

void writeWhole (std::FILE* stream, std::string_view line)
{
    std::string text (line);
    text += '\n';
    const std::lock_guard<std::mutex> hold (g_outputLock);
    std::fwrite (text.data(), 1, text.size(), stream);
    std::fflush (stream);
}
} // namespace

bool keepProtocolOnDuplicateOfStdout()
{
    const std::lock_guard<std::mutex> hold (g_outputLock);
    // Text still buffered belongs to the old descriptor 1; left there, it would come out on
    // standard error after dup2.
    std::fflush (stdout);
    // Takes the lowest free descriptor from 3 up, so a closed standard descriptor is not filled by
    // the protocol.
    const int protocol = ::fcntl (STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocol < 0)
        return false;
    if (::dup2 (STDERR_FILENO, STDOUT_FILENO) < 0)
    {
        ::close (protocol);
        return false;
    }
    g_protocolFd = protocol;
    return true;
}

void giveProtocolBackToStdout()
{
    // The copy dup2 makes has no close-on-exec flag, so descriptor 1 stays open in the program
    // started next, while the duplicate closes.
    if (g_protocolFd != STDOUT_FILENO)
        (void) ::dup2 (g_protocolFd, STDOUT_FILENO);
}

void printLine (std::string_view line)
{
    printOwnedLine (std::string (line));
}

void printOwnedLine (std::string text)
{
    text += '\n';
    const std::lock_guard<std::mutex> hold (g_outputLock);
    if (g_protocolFd == STDOUT_FILENO)
        std::fflush (stdout); // keep order with anything buffered in the C stream
    writeAllTo (g_protocolFd, text);
}

void printErrorLine (std::string_view text)
{
    writeWhole (stderr, HostJsonWriter().beginObject().key ("error").text (text).endObject().str());
}

void printStderrLine (std::string_view line)
{
    writeWhole (stderr, line);
}
