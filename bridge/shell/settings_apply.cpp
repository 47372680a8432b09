/*
 * Carries the user's stored audio settings over to an engine that has just started, and engine
 * facts back into the settings file. The watcher samples whether an engine runs; on each change
 * from stopped to running it loads the settings, applies them and then, if asked, refreshes the
 * device cache. Failures end in a log line and leave the loop going, so the next engine start gets
 * a new attempt.
 */
#include "bridge/shell/settings_apply.h"

#include "bridge/base/log.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/ready_fields.h"
#include "bridge/session/engines/shared_engine.h"
#include "bridge/shell/engine_audio_state.h"

#include <chrono>
#include <string>
#include <thread>

namespace bridge::shell
{
namespace
{
    namespace vh = tovel_session_lib::vst3_host;
    using bridge::base::log_line;
    using namespace std::chrono_literals;

    constexpr auto ENGINE_SAMPLE_PERIOD = 400ms;
    constexpr auto ENGINE_ANSWER_WAIT = 30s;
    constexpr auto ENGINE_ANSWER_RETRY = 250ms;
    // Eight asks with seven pauses of 250 ms between them: about 1.75 s of waiting, besides the
    // time the queries take.
    constexpr int EMPTY_LIST_ASKS = 8;
} // namespace

std::optional<uint32_t> stored_buffer_size (std::string_view blocksize)
{
    const auto frames = vh::read_unsigned32 (blocksize);
    // A power of two shares no bit with the number below it: 256 & 255 is 0, while 384 & 383 is
    // 256 and is refused. Zero would pass that test, but the lower limit has already excluded it.
    if (! frames || *frames < 32 || *frames > 2048 || (*frames & (*frames - 1)) != 0)
        return std::nullopt;
    return frames;
}

void refresh_device_cache (bool record_default)
{
    // Without a shared engine the query could only wait out its time-out under the lock that
    // every other engine-wide query needs.
    if (! vh::shared_engine_running())
    {
        log_line ("[bridge] device list unavailable, cache left as it was: no shared engine is running");
        return;
    }
    // A JACK server can refuse the engine's scan for a moment, which lists nothing; the engine
    // looks again itself only while its device plays, and a buffer size just applied may still be
    // re-opening it. Asked again a few times, since this refresh runs once an engine start.
    std::optional<DeviceList> list;
    // Only an empty list is worth another ask; a failed query or an unreadable reply returns at
    // once.
    for (int attempt = 0;; ++attempt)
    {
        const auto reply = vh::audio_devices();
        if (! reply.ok())
        {
            log_line ("[bridge] device list unavailable, cache left as it was: " + reply.error());
            return;
        }
        list = parse_devices (*reply);
        if (! list)
        {
            log_line ("[bridge] could not read the device list \u2014 cache left as it was");
            return;
        }
        if (! list->types.empty() || attempt + 1 >= EMPTY_LIST_ASKS)
            break;
        std::this_thread::sleep_for (ENGINE_ANSWER_RETRY);
    }
    // Storing an empty list would wipe the cached types that are still useful from an earlier
    // start.
    if (list->types.empty())
    {
        log_line ("[bridge] device list came back empty \u2014 cache left as it was");
        return;
    }

    // Under the settings lock, so that a choice saved meanwhile by the window or a page stays.
    bool recorded = false;
    // The engine is queried before this point, so the slow part does not hold the settings lock.
    // The default is tested again on the settings handed in here, because the caller's
    // record_default was worked out from an earlier load.
    base::settings::update ([&] (base::Settings& settings) {
        settings.cached_types = list->types;
        if (record_default && settings.default_device.empty() && ! list->current.empty())
        {
            settings.default_driver = list->current_type;
            settings.default_device = list->current;
            recorded = true;
        }
    });
    if (recorded)
        log_line ("[bridge] recorded the system default as " + device_label (list->current_type, list->current));
    size_t devices = 0;
    for (const auto& type : list->types)
        devices += type.devices.size();
    log_line ("[bridge] refreshed the device cache: " + std::to_string (list->types.size()) + " driver(s), "
              + std::to_string (devices) + " device(s); daemon is on " + device_label (list->current_type, list->current));
}

// Works from one snapshot of the live state, taken before anything is changed: the buffer size is
// compared with it first, then the device. What already matches is not set again, which spares a
// running device a needless re-opening.
void apply_now (const base::Settings& settings)
{
    const auto began = std::chrono::steady_clock::now();
    auto live = read_live_state();
    // The limit is tested before each pause, so the wait can pass 30 s by one pause and one read.
    while (! live)
    {
        if (std::chrono::steady_clock::now() - began >= ENGINE_ANSWER_WAIT)
        {
            log_line ("[bridge] daemon never answered \u2014 persisted audio settings NOT applied");
            return;
        }
        std::this_thread::sleep_for (ENGINE_ANSWER_RETRY);
        live = read_live_state();
    }

    // A value that is no valid size skips this block only; the device below is still applied.
    if (const auto frames = stored_buffer_size (settings.blocksize))
    {
        if (*frames == live->block_size)
            log_line ("[bridge] buffer size already " + std::to_string (*frames) + " \u2014 left alone");
        else
        {
            vh::set_buffer_size (*frames);
            log_line ("[bridge] applied persisted buffer size: " + std::to_string (*frames) + " (device was at "
                      + std::to_string (live->block_size) + "; it re-opens at the nearest size it supports)");
        }
    }

    // Nothing to resolve means that the engine keeps the device it opened by itself.
    const auto choice = settings.resolve();
    if (! choice)
    {
        log_line ("[bridge] no persisted device to apply (Default, or never enumerated)");
        return;
    }
    const std::string wanted = device_label (choice->type, choice->device);
    if (live->is_on (*choice))
    {
        log_line ("[bridge] device already " + wanted + " \u2014 left alone");
        return;
    }
    if (const auto set = vh::set_audio_device (choice->type, choice->device); ! set.ok())
    {
        log_line ("[bridge] persisted device '" + wanted + "' failed: " + set.error());
        return;
    }
    // An accepted request does not prove that the wanted device was opened, so the state is read
    // afresh; the snapshot from the start would still show the old device.
    const auto after = read_live_state();
    if (! after)
        log_line ("[bridge] requested " + wanted + "; daemon did not report back what it opened");
    else if (after->type != choice->type || after->name != choice->device)
        log_line ("[bridge] WARNING: asked for " + wanted + ", daemon opened " + device_label (after->type, after->name) + " \u2014 "
                  + std::string (22, ' ') + "the request could not be honoured and JUCE chose the fallback");
    else if (! after->running)
        log_line ("[bridge] WARNING: asked for " + wanted + ", but the device did not start");
    else
        log_line ("[bridge] applied persisted device: " + wanted);
}

void watch_engine_and_apply_settings (bool refresh)
{
    // Before the first sample the engine counts as not running, so one already up is applied.
    bool was_running = false;
    // Acts on the change, not on the state: samples of stopped, running, running, stopped, running
    // apply the settings at the second and the fifth.
    for (;;)
    {
        std::this_thread::sleep_for (ENGINE_SAMPLE_PERIOD);
        const bool running = vh::engine_running();
        if (running && ! was_running)
        {
            // Loaded anew for each engine start, so choices saved since the last one count.
            const auto settings = base::settings::load();
            // Taken before the refresh, which may itself record a default. Only a user without a
            // resolvable choice gets the engine's current device recorded.
            const bool no_choice = ! settings.resolve();
            apply_now (settings);
            if (refresh)
                refresh_device_cache (no_choice);
        }
        // Keeps the sample from before the work above, which can take many seconds. An engine that
        // stopped meanwhile shows up as stopped in the next sample, and its return is then
        // noticed.
        was_running = running;
    }
}
} // namespace bridge::shell
