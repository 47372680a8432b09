#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

/** Ends the engine when opening its audio device has not returned by a deadline: a driver that
    hangs inside its own library (libjack's client close can deadlock on a starved machine while
    the device types are scanned) would otherwise hold the engine before its ready line for good.
    At the deadline it prints the device's error line and ends the process at once with the
    device's exit code (4): the stuck thread holds the driver's locks, so nothing may be torn down.
    Made and destroyed on the thread that opens the device. */
class DeviceOpenDeadline
{
public:
    explicit DeviceOpenDeadline (std::chrono::milliseconds limit);
    /** The open has returned: the deadline no longer applies. */
    ~DeviceOpenDeadline();

    DeviceOpenDeadline (const DeviceOpenDeadline&) = delete;
    DeviceOpenDeadline& operator= (const DeviceOpenDeadline&) = delete;

    /** How long an engine waits for its device: within the 30 s its parent waits for the ready line. */
    static constexpr std::chrono::seconds engineLimit { 20 };

private:
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;
    std::thread watcher;
};
