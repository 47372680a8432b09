#include "bridge/session/engines/engine_queries.h"

#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/text.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/per_track_engines.h"
#include "bridge/session/engines/shared_engine.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

namespace tovel_session_lib::vst3_host
{
namespace
{
    void clear_slot (ReplySlot& slot)
    {
        std::lock_guard<std::mutex> hold (slot.lock);
        slot.text.clear();
    }

    // Writes a query's request within the query's own time-out; the milliseconds it took.
    uint64_t write_request (const std::string& line, std::chrono::milliseconds timeout)
    {
        const auto started = std::chrono::steady_clock::now();
        (void) multi_global_send (line, timeout);
        return static_cast<uint64_t> (
            std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count());
    }

    /** The engine a query asks, taken when it holds the query lock: a query stops waiting, with
        the text that says why, once that engine has ended or while it is stopped. With no shared
        engine the request goes nowhere and the query waits out its time, unless the last engine
        ended by itself: then it says so at once. */
    class AskedEngine
    {
    public:
        AskedEngine() : watch (watch_shared_engine()) {}

        std::optional<std::string> cannot_answer() const
        {
            if (! watch)
                return MULTI_VANISHED.load() ? std::optional<std::string> (MULTI_VANISHED_TEXT) : std::nullopt;
            return shared_engine_cannot_answer (*watch);
        }

    private:
        std::optional<SharedEngineWatch> watch;
    };

    // One query: empty the slot, write the word, wait for the reply through `looks` looks of
    // `sleep` each (fewer when an engine that does not read took part of the time), asking between
    // them whether the engine can still answer.
    Result<std::string> look_for_reply (ReplySlot& slot, const std::string& word, int looks,
                                        std::chrono::milliseconds sleep, const std::string& timeout_text)
    {
        std::lock_guard<std::mutex> query (GLOBAL_QUERY_LOCK);
        const AskedEngine asked;
        if (auto why = asked.cannot_answer())
            return error (std::move (*why));
        clear_slot (slot);
        const auto spent = write_request (word, sleep * looks);
        for (int i = static_cast<int> (spent / static_cast<uint64_t> (sleep.count())); i < looks; ++i)
        {
            // Each look ends the moment the reply comes; one with nothing lasts its whole time.
            if (auto text = slot_text_within (slot, sleep))
            {
                if (*text == OVERLONG_REPLY)
                    return error (OVERLONG_REPLY_ERROR);
                return *text;
            }
            if (auto why = asked.cannot_answer())
                return error (std::move (*why));
        }
        return error (timeout_text);
    }

    // Without request ids a switch's reply is matched by what it names: a success (or a device
    // layer failure) names the device asked for; a lookup failure quotes the type or name.
    bool answers_switch (const std::string& reply, const std::string& type, const std::string& name)
    {
        const auto read = json_reader::read_json (reply);
        if (! read.ok() || ! read->is_object())
            return true; // not ours to judge: hand it to the caller as it is
        const nlohmann::json& object = *read;
        const auto text_of = [&object] (const char* key) {
            const auto found = object.find (key);
            return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        const std::string wantType = trim_white_space (type), wantName = trim_white_space (name);
        if (trim_white_space (text_of ("type")) == wantType && trim_white_space (text_of ("name")) == wantName)
            return true;
        const auto ok = object.find ("ok");
        if (ok != object.end() && ok->is_boolean() && ok->get<bool>())
            return false;
        const std::string failure = text_of ("error");
        const std::string noType = "no such device type: ", noDevice = "no such output device: ";
        if (failure.rfind (noType, 0) == 0)
            return trim_white_space (failure.substr (noType.size())) == wantType;
        if (failure.rfind (noDevice, 0) == 0)
            return failure.find (wantName) != std::string::npos && failure.find ("(type " + wantType) != std::string::npos;
        return true;
    }

    // Kept with the engine, so that a new engine starts without a switch of its own.
    void note_honoured_switch (const std::string& reply)
    {
        const auto read = json_reader::read_json (reply);
        if (! read.ok() || ! read->is_object() || read->value ("ok", nlohmann::json()) != true)
            return;
        const nlohmann::json& object = *read;
        const auto type = object.find ("type"), name = object.find ("name");
        if (type == object.end() || name == object.end() || ! type->is_string() || ! name->is_string())
            return;
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (MULTI_PROC.engine)
            MULTI_PROC.engine->honoured_switch = std::pair { type->get<std::string>(), name->get<std::string>() };
    }
} // namespace

Result<std::string> engine_wide_request (ReplySlot& slot, const std::string& line, std::chrono::milliseconds wait,
                                        const std::string& what)
{
    constexpr std::chrono::milliseconds look { 10 };
    std::lock_guard<std::mutex> query (GLOBAL_QUERY_LOCK);
    const AskedEngine asked;
    clear_slot (slot);
    const auto started = std::chrono::steady_clock::now();
    // The line's own failure first: no engine to receive it, or a write that did not go through.
    if (auto sent = multi_global_send (line, wait); ! sent)
        return error (sent.error());
    while (std::chrono::steady_clock::now() - started < wait)
    {
        if (auto text = slot_text_within (slot, look))
        {
            if (*text == OVERLONG_REPLY)
                return error (OVERLONG_REPLY_ERROR);
            return *text;
        }
        if (auto why = asked.cannot_answer())
            return error (std::move (*why));
    }
    return error ("timeout waiting for " + what);
}

Result<std::string> master_hello()
{
    return look_for_reply (MASTER_HELLO, "master_hello", 300, std::chrono::milliseconds (10),
                           "no handshake \xE2\x80\x94 this daemon predates master_hello");
}

Result<std::string> master_stats()
{
    return look_for_reply (MASTER_STATS, "master_stats", 50, std::chrono::milliseconds (10), "timeout waiting for master stats");
}

Result<std::string> master_meters()
{
    return look_for_reply (MASTER_METERS, "master_meters", 30, std::chrono::milliseconds (5), "timeout waiting for master meters");
}

Result<std::string> audio_devices()
{
    std::lock_guard<std::mutex> query (GLOBAL_QUERY_LOCK);
    const AskedEngine asked;
    if (auto why = asked.cannot_answer())
        return error (std::move (*why));
    clear_slot (AUDIO_DEVICES);
    const auto spent = write_request ("audio_devices", std::chrono::seconds (AUDIO_DEVICES_WAIT_S));
    return poll_slot_for (AUDIO_DEVICES, "audio device list", AUDIO_DEVICES_WAIT_S, spent, [&asked] { return asked.cannot_answer(); });
}

Result<std::string> set_audio_device (const std::string& type, const std::string& name)
{
    // A line break would end the request early and turn the rest into another engine command.
    if (type.find_first_of ("\r\n") != std::string::npos || name.find_first_of ("\r\n") != std::string::npos
        || type.find ("||") != std::string::npos)
        return error ("invalid device identifier");
    if (trim_white_space (type).empty())
        return error ("empty device type");
    if (trim_white_space (name).empty())
        return error ("empty device name");
    // A NUL or another control character would change the name the engine reads. The names also
    // come from the stored settings, which a page writes.
    if (has_control_character (type) || has_control_character (name))
        return error ("invalid device identifier");

    std::lock_guard<std::mutex> query (GLOBAL_QUERY_LOCK);
    const AskedEngine asked;
    if (auto why = asked.cannot_answer())
        return error (std::move (*why));
    clear_slot (AUDIO_DEVICE_SET);
    const auto spent = write_request ("set_audio_device " + type + "||" + name, std::chrono::seconds (AUDIO_DEVICE_SET_WAIT_S));
    // The looks of poll_slot_for, passing over a late reply to an earlier switch; the time-out is
    // counted on the clock, as a passed-over reply ends its look early.
    const auto begun = std::chrono::steady_clock::now() - std::chrono::milliseconds (spent / 25 * 25);
    for (;;)
    {
        if (auto text = slot_text_within (AUDIO_DEVICE_SET, std::chrono::milliseconds (25)))
        {
            if (*text == OVERLONG_REPLY)
                return error (OVERLONG_REPLY_ERROR);
            if (answers_switch (*text, type, name))
            {
                note_honoured_switch (*text);
                return *text;
            }
            std::lock_guard<std::mutex> hold (AUDIO_DEVICE_SET.lock);
            if (AUDIO_DEVICE_SET.text == *text)
                AUDIO_DEVICE_SET.text.clear();
        }
        if (auto why = asked.cannot_answer())
            return error (std::move (*why));
        if (std::chrono::steady_clock::now() - begun >= std::chrono::seconds (AUDIO_DEVICE_SET_WAIT_S))
            return error ("timeout waiting for audio device switch");
    }
}

std::optional<std::pair<std::string, std::string>> honoured_device_switch()
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (! MULTI_PROC.engine)
        return std::nullopt;
    return MULTI_PROC.engine->honoured_switch;
}

std::pair<uint32_t, uint32_t> get_buffer_size() { return { REQUESTED_BUFFER.load(), GRANTED_BUFFER.load() }; }

void set_buffer_size (uint32_t frames)
{
    if (frames == 0)
        return;
    REQUESTED_BUFFER.store (frames);
    broadcast ("buffer_size " + std::to_string (frames));
}
} // namespace tovel_session_lib::vst3_host
