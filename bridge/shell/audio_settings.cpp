/*
 * Keeps the audio driver, device, block size and cached device lists in a JSON file under the
 * config directory, and resolves them into a concrete device choice. Reading takes the raw bytes
 * through a UTF-8 check and a strict parse into a record; when either refuses the text, the caller
 * gets defaults instead of an error. Writing turns the record back into JSON and replaces the
 * file. Loading and saving take no lock themselves, so a read-change-write sequence belongs in the
 * update function, which holds one mutex across all three steps.
 */
#include "bridge/shell/audio_settings.h"

#include "bridge/session/file_io.h"

#include "bridge/server/log.h"
#include "bridge/session/config_dir.h"
#include "bridge/session/json_reader.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace bridge::shell::settings
{
namespace
{
    const char* const FILE_NAME = "window_settings.json";

    /** Held from the load to the save of every change of the file. */
    std::mutex SETTINGS_LOCK;

    /** Raised inside the parser for a record that is valid JSON but not a valid record. */
    struct RecordError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    std::string kind_of (const nlohmann::json& value)
    {
        return value.type_name();
    }

    // Only an absent key yields the fallback. A key that is present with another type, null
    // included, throws: "blocksize": 512 gives "invalid type for "blocksize": number, expected a
    // string".
    std::string text_field (const nlohmann::json& object, const char* key, std::string fallback)
    {
        const auto it = object.find (key);
        if (it == object.end())
            return fallback;
        if (! it->is_string())
            throw RecordError (std::string ("invalid type for \"") + key + "\": " + kind_of (*it) + ", expected a string");
        return it->get<std::string>();
    }

    // Both fields are required, unlike the top-level ones, though the device list may be empty.
    // One bad entry throws out of the loop in parse, so the whole record is refused, not just that
    // entry.
    CachedType cached_type (const nlohmann::json& entry)
    {
        if (! entry.is_object())
            throw RecordError ("invalid type for a \"cached_types\" entry: " + kind_of (entry) + ", expected an object");
        CachedType type;
        const auto name = entry.find ("name");
        if (name == entry.end())
            throw RecordError ("missing field \"name\" in a \"cached_types\" entry");
        if (! name->is_string())
            throw RecordError ("invalid type for \"name\": " + kind_of (*name) + ", expected a string");
        type.name = name->get<std::string>();
        const auto devices = entry.find ("devices");
        if (devices == entry.end())
            throw RecordError ("missing field \"devices\" in a \"cached_types\" entry");
        if (! devices->is_array())
            throw RecordError ("invalid type for \"devices\": " + kind_of (*devices) + ", expected an array");
        for (const auto& device : *devices)
        {
            if (! device.is_string())
                throw RecordError ("invalid type for a device name: " + kind_of (device) + ", expected a string");
            type.devices.push_back (device.get<std::string>());
        }
        return type;
    }

} // namespace

std::filesystem::path path() { return tovel_session_lib::config_dir() / FILE_NAME; }

// Decodes each sequence to its code point, since correct byte patterns alone would still let
// overlong forms and surrogates through. For example, E2 82 AC starts with cp = 0x2, becomes 0x82,
// then 0x20AC, and passes.
bool valid_utf8 (const std::string& bytes)
{
    const auto* s = reinterpret_cast<const unsigned char*> (bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;)
    {
        const unsigned char c = s[i];
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        size_t extra = 0;
        uint32_t cp = 0;
        // Lead bytes C0 and C1 could only begin overlong forms, and F5 upwards would exceed
        // 0x10FFFF, so the ranges leave them out; a stray continuation byte (80 to BF) also ends
        // in the last branch.
        if (c >= 0xc2 && c <= 0xdf)
            extra = 1, cp = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef)
            extra = 2, cp = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4)
            extra = 3, cp = c & 0x07;
        else
            return false;
        // The last byte of the sequence sits at i + extra, so this must hold before the loop below
        // reads ahead. A lone C3 at the end has i + 1 == n and is refused.
        if (i + extra >= n)
            return false;
        for (size_t k = 1; k <= extra; ++k)
        {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

tovel_session_lib::Result<Settings> parse (const std::string& text)
{
    try
    {
        // The JSON reader keeps the last of duplicate keys; a duplicate makes the file unparsable.
        std::vector<std::set<std::string>> seen;
        // Keeps one key set per open object, innermost last. Two "cached_types" entries may
        // therefore both have "name", while a second "name" within one entry throws.
        auto watch = [&seen] (int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using event_t = nlohmann::json::parse_event_t;
            if (event == event_t::object_start)
                seen.emplace_back();
            else if (event == event_t::object_end && ! seen.empty())
                seen.pop_back();
            else if (event == event_t::key && ! seen.empty())
            {
                const auto key = parsed.get<std::string>();
                if (! seen.back().insert (key).second)
                    throw RecordError ("duplicate key \"" + key + "\"");
            }
            // Returning false would make the parser discard the value.
            return true;
        };
        const auto read = tovel_session_lib::json_reader::read_json (text, watch);
        if (! read.ok())
            return tovel_session_lib::error (read.error());
        const nlohmann::json& root = *read;
        if (! root.is_object())
            throw RecordError ("invalid type: " + kind_of (root) + ", expected an object");

        // Supplies the value for each absent text field. Unknown keys are ignored here and are not
        // carried in the record, so a new setting must be added both here and in serialise to
        // survive a save.
        const Settings fallback;
        Settings record;
        record.driver = text_field (root, "driver", fallback.driver);
        record.device = text_field (root, "device", fallback.device);
        record.blocksize = text_field (root, "blocksize", fallback.blocksize);
        record.default_driver = text_field (root, "default_driver", fallback.default_driver);
        record.default_device = text_field (root, "default_device", fallback.default_device);
        if (const auto types = root.find ("cached_types"); types != root.end())
        {
            if (! types->is_array())
                throw RecordError ("invalid type for \"cached_types\": " + kind_of (*types) + ", expected an array");
            for (const auto& entry : *types)
                record.cached_types.push_back (cached_type (entry));
        }
        return record;
    }
    catch (const std::exception& e)
    {
        return tovel_session_lib::error (e.what());
    }
}

std::string serialise (const Settings& settings)
{
    nlohmann::ordered_json types = nlohmann::ordered_json::array();
    for (const auto& type : settings.cached_types)
    {
        nlohmann::ordered_json entry;
        entry["name"] = type.name;
        entry["devices"] = type.devices;
        types.push_back (std::move (entry));
    }
    nlohmann::ordered_json record;
    record["driver"] = settings.driver;
    record["device"] = settings.device;
    record["blocksize"] = settings.blocksize;
    record["default_driver"] = settings.default_driver;
    record["default_device"] = settings.default_device;
    record["cached_types"] = std::move (types);
    // The replace handler writes U+FFFD for invalid UTF-8 in a name, where the default handler
    // would throw; the text written thus passes the UTF-8 check on the next load.
    return record.dump (2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Settings load()
{
    const auto file = path();
    std::ifstream in (file, std::ios::binary);
    if (! in)
        return Settings::defaults();
    std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    if (in.bad() || ! valid_utf8 (text))
        return Settings::defaults();
    // A byte order mark is itself valid UTF-8, so it passes the check above and is removed before
    // parsing.
    if (text.size() > 2 && text.compare (0, 3, "\xEF\xBB\xBF") == 0)
        text.erase (0, 3);
    auto parsed = parse (text);
    if (! parsed.ok())
    {
        bridge::server::log_line ("[bridge] WARNING: " + file.string() + " did not parse (" + parsed.error()
                                  + ") \u2014 falling back to defaults, so any saved driver, device and buffer size are being ignored");
        return Settings::defaults();
    }
    return std::move (parsed).value();
}

// The mutex is not recursive, so the callback must not call update again. If the callback throws,
// nothing is saved and the file stays as it was.
Settings update (const std::function<void (Settings&)>& change)
{
    std::lock_guard<std::mutex> hold (SETTINGS_LOCK);
    Settings record = load();
    change (record);
    save (record);
    return record;
}

void save (const Settings& settings)
{
    const auto file = path();
    std::error_code ec;
    // The error_code overload reports failure without throwing, and an existing directory is not
    // an error.
    std::filesystem::create_directories (file.parent_path(), ec);
    (void) tovel_session_lib::replace_file (file, serialise (settings));
}
} // namespace bridge::shell::settings

namespace bridge::shell
{
// The stored default device belongs to the default driver only. With default driver "A" and
// default device "x", driver "A" and device "Default" give {A, x}; driver "B" with device
// "Default" leaves the name empty and gives no choice.
std::optional<DeviceChoice> Settings::resolve() const
{
    const std::string type = driver == "Default" ? default_driver : driver;
    std::string name = device;
    if (device == "Default")
        name = type == default_driver ? default_device : std::string();
    if (type.empty() || name.empty())
        return std::nullopt;
    return DeviceChoice { type, name };
}
} // namespace bridge::shell
