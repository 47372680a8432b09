#include "bridge/shell/device_fault_watcher.h"

#include "bridge/base/audio_settings.h"
#include "bridge/base/log.h"
#include "bridge/session/engine_queries.h"
#include "bridge/session/thread_name.h"
#include "bridge/session/vst3_processes.h"
#include "bridge/shell/engine_audio_state.h"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace bridge::shell::settings
{
namespace
{
    namespace vh = tovel_session_lib::vst3_host;
    using bridge::base::log_line;
    using namespace std::chrono_literals;

    constexpr auto FAULT_POLL_PERIOD = 1500ms;
    constexpr auto SETTLE_AFTER_FAULT = 1200ms;
    constexpr auto SETTLE_AFTER_RESTORE = 600ms;

    // The engine moves the generation on at every device stop, also at a switch a page or the
    // settings window asked for: only a device that is not the configured one and not one a
    // switch opened is a fault to repair.
    bool left_alone (const base::DeviceChoice& configured)
    {
        const auto live = read_live_state();
        if (! live)
            return false;
        if (live->is_on (configured))
        {
            log_line ("[bridge] device already " + device_label (configured.type, configured.device) + " \u2014 left alone");
            return true;
        }
        if (live->running && vh::honoured_device_switch() == std::pair { live->type, live->name })
        {
            log_line ("[bridge] " + device_label (live->type, live->name) + " was opened by a device switch \u2014 left alone");
            return true;
        }
        return false;
    }

    void restore (const base::DeviceChoice& configured)
    {
        const std::string wanted = device_label (configured.type, configured.device);
        log_line ("[bridge] restoring configured device after fault: " + wanted);
        if (const auto set = vh::set_audio_device (configured.type, configured.device); ! set.ok())
        {
            log_line ("[bridge] could not restore configured device: " + set.error());
            return;
        }
        const auto live = read_live_state();
        if (! live)
            log_line ("[bridge] restore issued; daemon did not report back");
        else if (live->type != configured.type || live->name != configured.device)
            log_line ("[bridge] WARNING: restore asked for " + wanted + ", daemon opened" + std::string (30, ' ')
                      + device_label (live->type, live->name) + " \u2014 audio is coming out of the fallback");
        else if (! live->running)
            log_line ("[bridge] WARNING: restore asked for " + wanted + ", but the device did not start");
        else
            log_line ("[bridge] configured device restored");
    }

    [[noreturn]] void watch()
    {
        // The last generation seen; none (has_known false) until one is read.
        uint64_t known = 0;
        bool has_known = false;
        for (;;)
        {
            std::this_thread::sleep_for (FAULT_POLL_PERIOD);
            if (! vh::engine_running())
            {
                has_known = false;
                continue;
            }
            const auto generation = read_err_gen();
            if (! generation)
                continue;
            if (! has_known || *generation == known)
            {
                known = *generation;
                has_known = true;
                continue;
            }
            log_line ("[bridge] device fault (devErrGen " + std::to_string (known) + " -> " + std::to_string (*generation)
                      + ") \u2014 re-checking the configured device");
            std::this_thread::sleep_for (SETTLE_AFTER_FAULT);
            const auto configured = base::settings::load().resolve();
            if (! configured || left_alone (*configured))
            {
                known = *generation;
                continue;
            }
            restore (*configured);
            // The restore's own device change must not count as a new fault.
            std::this_thread::sleep_for (SETTLE_AFTER_RESTORE);
            const auto after = read_err_gen();
            known = after.value_or (0);
            has_known = after.has_value();
        }
    }
} // namespace

void watch_device_faults()
{
    try
    {
        std::thread ([] {
            tovel_session_lib::set_thread_name ("bridge-device-fault");
            watch();
        }).detach();
    }
    catch (const std::system_error&)
    {
    }
}
} // namespace bridge::shell::settings
