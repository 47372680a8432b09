#pragma once
// The watcher that puts the configured device back after the engine's device failed.

namespace bridge::shell::settings
{
/** Starts the thread "bridge-device-fault", which every 1.5 s compares the shared engine's
    device-error generation with the last one seen and, after a change, opens the configured
    device again unless the engine is on it or on a device a switch asked for; when the engine
    lists no such device, it goes back to the device it played on before the fault. A device
    that does not play after that is tried again, every 2 s for two minutes and every 10 s
    after, until it (or that earlier device) plays, the settings name another device, a switch
    opens one or the engine ends.
    Returns at once; nothing happens when the thread cannot be started. */
void watch_device_faults();
} // namespace bridge::shell::settings
