#pragma once

#include <atomic>
#include <thread>

class NativeMonitor;
class NativeTakeCapture;

/** Expires the monitor's lease every 20 ms on its own thread; on destruction it stops and ends
    the lease. */
class InputWatchdog
{
public:
    InputWatchdog (NativeMonitor& monitor, NativeTakeCapture& capture);
    ~InputWatchdog();

private:
    NativeMonitor& monitor;
    NativeTakeCapture& capture;
    std::atomic<bool> running { true };
    std::thread thread;
};
