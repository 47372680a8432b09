#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** Bounds how long opening the engine's audio device may take: a driver that hangs inside its own
    library (libjack's client close can deadlock on a starved machine while the device types are
    scanned) would otherwise hold the engine before its ready line for good.

    At the deadline the stuck thread holds the driver's locks, so nothing may be torn down. While
    tries are left, the engine starts its own program again in place (same process, same pipes,
    same command line): the hung threads go with the old image and the parent only sees a ready
    line come later. On the last try it prints the device's error line and ends at once with the
    device's exit code (4). Made and destroyed on the thread that opens the device. */
class DeviceOpenDeadline
{
public:
    /** `commandLine`: the engine's own argv (null-terminated), or null for no new try. `ending`,
        when given, says whether the engine has been told to end: then it does not start again. */
    DeviceOpenDeadline (std::chrono::milliseconds limit, char* const* commandLine = nullptr, int tries = 1, bool (*ending)() = nullptr);
    /** The open has returned: the deadline no longer applies. */
    ~DeviceOpenDeadline();

    DeviceOpenDeadline (const DeviceOpenDeadline&) = delete;
    DeviceOpenDeadline& operator= (const DeviceOpenDeadline&) = delete;

    /** An engine's tries, each given this long: together within the 30 s its parent waits for the
        ready line. */
    static constexpr std::chrono::seconds engineTryLimit { 10 };
    static constexpr int engineTries = 2;

    /** The environment entry that tells a started-again engine which try it is. */
    static constexpr const char* tryVariable = "TOVEL_ENGINE_DEVICE_TRY";

private:
    [[noreturn]] void expire (std::chrono::milliseconds limit);
    /** Builds everything the new try needs before the open, so that the deadline allocates nothing. */
    void prepareNextTry (std::chrono::milliseconds limit, char* const* commandLine, int tries);

    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;
    // The next try's command line and environment; empty when this is the last try.
    std::vector<char*> nextArgv, nextEnv;
    std::string program, nextTryEntry, againLine;
    bool (*ending)() = nullptr;
    std::thread watcher;
};
