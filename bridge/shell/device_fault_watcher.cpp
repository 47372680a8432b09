#include "bridge/shell/device_fault_watcher.h"

#include "bridge/base/audio_settings.h"
#include "bridge/base/log.h"
#include "bridge/session/core/thread_name.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_queries.h"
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

    using Clock = std::chrono::steady_clock;

    constexpr auto FAULT_POLL_PERIOD = 1500ms;
    constexpr auto SETTLE_AFTER_FAULT = 1200ms;
    constexpr auto SETTLE_AFTER_RESTORE = 600ms;
    // A device that did not come back (an audio server still down) is tried again, often while
    // a restart of the server is likely, then seldom.
    constexpr auto RETRY_SOON = 2s;
    constexpr auto RETRY_SOON_FOR = 2min;
    constexpr auto RETRY_LATER = 10s;

    /** A device opened by a page's or the window's switch, still playing. */
    bool opened_by_switch (const LiveAudioState& live)
    {
        return live.running && vh::honoured_device_switch() == std::pair { live.type, live.name };
    }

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
        if (opened_by_switch (*live))
        {
            log_line ("[bridge] " + device_label (live->type, live->name) + " was opened by a device switch \u2014 left alone");
            return true;
        }
        return false;
    }

    /** Switches to the device unless the engine already plays on it; true when it plays. The
        reply, when a switch was asked for, goes to `reply`. */
    bool play_on (const base::DeviceChoice& device, std::optional<std::string>* reply = nullptr)
    {
        if (const auto live = read_live_state(); live && live->is_on (device))
            return true;
        auto set = vh::set_audio_device (device.type, device.device);
        if (reply != nullptr && set.ok())
            *reply = *set;
        if (! set.ok())
            return false;
        const auto after = read_live_state();
        return after && after->is_on (device);
    }

    /** A configured device that the engine does not list is not waited for: the engine goes back
        to the device it played on before the fault. True when that plays. */
    bool fall_back (const base::DeviceChoice& configured, const base::DeviceChoice& before)
    {
        if (! play_on (before))
            return false;
        log_line ("[bridge] " + device_label (configured.type, configured.device) + " is not there \u2014 back on "
                  + device_label (before.type, before.device) + ", the device the engine played on before the fault");
        return true;
    }

    /** Opens the configured device again, or, when the engine lists no such device, the one it
        played on before the fault (`before`, when that is another); logging what came of it.
        True when either plays. */
    bool restore (const base::DeviceChoice& configured, const std::optional<base::DeviceChoice>& before)
    {
        const std::string wanted = device_label (configured.type, configured.device);
        log_line ("[bridge] restoring configured device after fault: " + wanted);
        const auto set = vh::set_audio_device (configured.type, configured.device);
        if (! set.ok())
        {
            log_line ("[bridge] could not restore configured device: " + set.error());
            return false;
        }
        if (before && switch_found_no_device (*set))
            return fall_back (configured, *before);
        const auto live = read_live_state();
        if (! live)
            log_line ("[bridge] restore issued; daemon did not report back");
        else if (live->type != configured.type || live->name != configured.device)
            log_line ("[bridge] WARNING: restore asked for " + wanted + ", daemon opened" + std::string (30, ' ')
                      + device_label (live->type, live->name) + " \u2014 audio is coming out of the fallback");
        else if (! live->running)
            log_line ("[bridge] WARNING: restore asked for " + wanted + ", but the device did not start");
        else
        {
            log_line ("[bridge] configured device restored");
            return true;
        }
        return false;
    }

    /** A restore that keeps being tried until a device plays. */
    struct Retry
    {
        base::DeviceChoice choice;
        /** Where the engine played before the fault, when that was another device. */
        std::optional<base::DeviceChoice> before;
        Clock::time_point began;

        Clock::duration period() const { return Clock::now() - began < RETRY_SOON_FOR ? RETRY_SOON : RETRY_LATER; }
    };

    /** One more try of a retried restore, quiet unless it ends: the configured device plays (or,
        while the engine lists no such device, the one it played on before the fault), the settings
        name another device, or a switch opened one that plays. True when it ended. */
    bool retry_once (const Retry& retry)
    {
        const std::string wanted = device_label (retry.choice.type, retry.choice.device);
        if (base::settings::load().resolve() != retry.choice)
        {
            log_line ("[bridge] the configured device changed \u2014 no longer restoring " + wanted);
            return true;
        }
        if (const auto live = read_live_state())
        {
            if (live->is_on (retry.choice))
            {
                log_line ("[bridge] configured device restored");
                return true;
            }
            if (opened_by_switch (*live))
            {
                log_line ("[bridge] " + device_label (live->type, live->name) + " was opened by a device switch \u2014 left alone");
                return true;
            }
        }
        std::optional<std::string> reply;
        if (play_on (retry.choice, &reply))
        {
            log_line ("[bridge] configured device restored");
            return true;
        }
        return retry.before && reply && switch_found_no_device (*reply) && fall_back (retry.choice, *retry.before);
    }

    /** The generation once a device change of the watcher's own has settled, so that the change
        is not taken for a new fault. */
    std::optional<uint64_t> settled_generation()
    {
        std::this_thread::sleep_for (SETTLE_AFTER_RESTORE);
        return read_err_gen();
    }

    [[noreturn]] void watch()
    {
        // The last generation seen; none until one is read.
        std::optional<uint64_t> known;
        // The device seen playing while the generation stood still: where the engine was before a fault.
        std::optional<base::DeviceChoice> playing;
        std::optional<Retry> retry;
        for (;;)
        {
            std::this_thread::sleep_for (retry ? retry->period() : FAULT_POLL_PERIOD);
            if (! vh::engine_running())
            {
                // A new engine is brought to the settings when it comes up.
                known.reset();
                playing.reset();
                retry.reset();
                continue;
            }
            if (retry)
            {
                if (retry_once (*retry))
                {
                    retry.reset();
                    known = settled_generation();
                }
                continue;
            }
            const auto audio = read_engine_audio();
            const auto& generation = audio.generation;
            if (! generation)
                continue;
            if (! known || *generation == *known)
            {
                known = generation;
                if (audio.live && audio.live->running)
                    playing = base::DeviceChoice { audio.live->type, audio.live->name };
                continue;
            }
            log_line ("[bridge] device fault (devErrGen " + std::to_string (*known) + " -> " + std::to_string (*generation)
                      + ") \u2014 re-checking the configured device");
            std::this_thread::sleep_for (SETTLE_AFTER_FAULT);
            const auto configured = base::settings::load().resolve();
            if (! configured || left_alone (*configured))
            {
                known = generation;
                continue;
            }
            const auto before = playing != configured ? playing : std::nullopt;
            if (! restore (*configured, before))
            {
                retry = Retry { *configured, before, Clock::now() };
                log_line ("[bridge] " + device_label (configured->type, configured->device)
                          + " is not back \u2014 trying again every 2 s (every 10 s after 2 minutes) until it plays"
                          + (before ? ", or " + device_label (before->type, before->device) + " while it is not there" : ""));
            }
            known = settled_generation();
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
