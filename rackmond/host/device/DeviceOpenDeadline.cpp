#include "rackmond/host/device/DeviceOpenDeadline.h"

#include "rackmond/host/core/EngineOutput.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

extern char** environ;

namespace
{
// This image's try: 1 unless an engine that started itself again said otherwise.
int currentTry()
{
    const char* text = std::getenv (DeviceOpenDeadline::tryVariable);
    if (text == nullptr)
        return 1;
    int value = 0;
    const auto end = text + std::strlen (text);
    const auto [at, failed] = std::from_chars (text, end, value);
    return failed == std::errc() && at == end && value >= 1 ? value : 1;
}

std::string wholeSeconds (std::chrono::milliseconds limit) { return std::to_string ((limit.count() + 999) / 1000); }
} // namespace

DeviceOpenDeadline::DeviceOpenDeadline (std::chrono::milliseconds limit, char* const* commandLine, int tries, bool (*endRequested)())
    : ending (endRequested)
{
    prepareNextTry (limit, commandLine, tries);
    watcher = std::thread ([this, limit] {
        std::unique_lock<std::mutex> hold (lock);
        if (changed.wait_for (hold, limit, [this] { return returned; }))
            return;
        expire (limit);
    });
}

DeviceOpenDeadline::~DeviceOpenDeadline()
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        returned = true;
    }
    changed.notify_all();
    watcher.join();
}

void DeviceOpenDeadline::prepareNextTry (std::chrono::milliseconds limit, char* const* commandLine, int tries)
{
    const int now = currentTry();
    if (commandLine == nullptr || commandLine[0] == nullptr || now >= tries)
        return;
    // Started from its own file's path, the new image keeps the process name ("rackmond") that
    // /proc/self/exe would turn into "exe"; that link stays the way in when the file has gone.
    char path[4096];
    const auto length = ::readlink ("/proc/self/exe", path, sizeof path - 1);
    if (length > 0 && (size_t) length < sizeof path - 1)
        program.assign (path, (size_t) length);
    for (auto* word = commandLine; *word != nullptr; ++word)
        nextArgv.push_back (*word);
    nextArgv.push_back (nullptr);

    const std::string name = std::string (tryVariable) + "=";
    nextTryEntry = name + std::to_string (now + 1);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp (*entry, name.c_str(), name.size()) != 0)
            nextEnv.push_back (*entry);
    nextEnv.push_back (nextTryEntry.data());
    nextEnv.push_back (nullptr);

    againLine = "[rackmond] audio device: did not open within " + wholeSeconds (limit)
                + " s (its driver hung); starting the engine again, try " + std::to_string (now + 1) + " of "
                + std::to_string (tries) + "\n";
}

void DeviceOpenDeadline::expire (std::chrono::milliseconds limit)
{
    // An engine told to end ends here rather than start again: a new image would forget the signal.
    if (! nextArgv.empty() && ! (ending != nullptr && ending()))
    {
        (void) ! ::write (STDERR_FILENO, againLine.data(), againLine.size());
        giveProtocolBackToStdout();
        // The driver's sockets and everything else the old image opened close with it, so its
        // server sees the hung client go; only the standard descriptors the parent gave stay.
        if (::close_range (3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < 65536; ++fd)
                (void) ::fcntl (fd, F_SETFD, FD_CLOEXEC);
        if (! program.empty())
            ::execve (program.c_str(), nextArgv.data(), nextEnv.data());
        ::execve ("/proc/self/exe", nextArgv.data(), nextEnv.data());
    }
    printErrorLine ("audio device: did not open within " + wholeSeconds (limit) + " s (its driver hung)");
    std::_Exit (4);
}
