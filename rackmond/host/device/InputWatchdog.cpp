/*
 * Repeats a lease check on its own thread for as long as the object lives, so an expired lease is
 * noticed even when no audio block runs.
 */
#include "rackmond/host/device/InputWatchdog.h"

#include "rackmond/host/device/NativeMonitor.h"
#include "rackmond/host/device/NativeTakeMonitor.h"

#include <chrono>

InputWatchdog::InputWatchdog (NativeMonitor& monitorToWatch, NativeTakeCapture& captureToFail)
    : monitor (monitorToWatch), capture (captureToFail)
{
    thread = std::thread ([this] {
        while (running.load())
        {
            NativeTakeMonitor::checkLease (monitor, capture);
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });
}

InputWatchdog::~InputWatchdog()
{
    running.store (false);
    if (thread.joinable())
        thread.join();
    // Comes after the join, so no further check can follow it.
    monitor.leaseOff();
}
