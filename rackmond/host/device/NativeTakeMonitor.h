#pragma once

class NativeMonitor;
class NativeTakeCapture;

/** The monitoring lease as it gates input takes: the one rule that the watchdog, the input monitor
    commands and the Studio front all run. */
struct NativeTakeMonitor
{
    /** Ends a lease whose deadline has passed (frame limit and deadline 0, rack analysis off), then
        fails a running take with code 4 once the frames processed reach the frame limit. Any
        control thread (message or watchdog). */
    static void checkLease (NativeMonitor& monitor, NativeTakeCapture& capture);
};
