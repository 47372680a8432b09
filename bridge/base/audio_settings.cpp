/*
 * Reads, checks and writes the persisted audio settings, and works out which device they select.
 * Text from disk passes through read_record, which removes a byte-order mark and hands the rest to
 * parse; a record goes back through serialise and write_record. One wrong field rejects the whole
 * record, so callers get either a fully checked record or the defaults. Both writers hold
 * SETTINGS_LOCK and read the file first, because the `unreadable` flag from that read decides
 * whether the old bytes are kept aside. Settings::resolve works on the record alone and touches no
 * file.
 */
#include "bridge/base/audio_settings.h"

#include "bridge/base/log.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/text.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unistd.h>

namespace bridge::base::settings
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

    // The JSON type for an error message. The library says "number" for integers and fractions
    // alike.
    std::string kind_of (const nlohmann::json& value)
    {
        return value.type_name();
    }

    // Only an absent key gives the fallback. A null is a present value of the wrong type, so
    // {"driver":null} throws, just as {"blocksize":256} does with "invalid type for "blocksize":
    // number, expected a string".
    std::string text_field (const nlohmann::json& object, const char* key, std::string fallback)
    {
        const auto it = object.find (key);
        if (it == object.end())
            return fallback;
        if (! it->is_string())
            throw RecordError (std::string ("invalid type for \"") + key + "\": " + kind_of (*it) + ", expected a string");
        return it->get<std::string>();
    }

    // Unlike the top-level texts, both fields are required here. A throw leaves parse as well, so
    // one bad entry costs the whole record, not just that entry.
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
            // Appending keeps the order of the file, which serialise writes back unchanged.
            type.devices.push_back (device.get<std::string>());
        }
        return type;
    }

} // namespace

std::filesystem::path path() { return tovel_session_lib::config_dir() / FILE_NAME; }

tovel_session_lib::Result<Settings> parse (const std::string& text)
{
    // Everything below reports a bad record by throwing; the catch turns that, and exceptions of
    // the JSON library, into an error result, so callers need no try of their own.
    try
    {
        // A duplicate key makes the file unparsable.
        const auto read = tovel_session_lib::json_reader::read_json_unique_keys (text);
        if (! read.ok())
            return tovel_session_lib::error (read.error());
        const nlohmann::json& root = *read;
        if (! root.is_object())
            throw RecordError ("invalid type: " + kind_of (root) + ", expected an object");

        // Takes the defaults from the member initialisers in the header, so they are written down
        // in one place.
        const Settings fallback;
        Settings record;
        record.driver = text_field (root, "driver", fallback.driver);
        record.device = text_field (root, "device", fallback.device);
        record.blocksize = text_field (root, "blocksize", fallback.blocksize);
        record.default_driver = text_field (root, "default_driver", fallback.default_driver);
        record.default_device = text_field (root, "default_device", fallback.default_device);
        // An absent list stays empty, but a present one must be an array.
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
    // Starts as an array on purpose: a plain json value with nothing added would be written as
    // null, which parse rejects.
    nlohmann::ordered_json types = nlohmann::ordered_json::array();
    for (const auto& type : settings.cached_types)
    {
        nlohmann::ordered_json entry;
        entry["name"] = type.name;
        entry["devices"] = type.devices;
        types.push_back (std::move (entry));
    }
    // ordered_json keeps the order of insertion, so these assignments fix the layout of the file;
    // plain json would sort the keys by name.
    nlohmann::ordered_json record;
    record["driver"] = settings.driver;
    record["device"] = settings.device;
    record["blocksize"] = settings.blocksize;
    record["default_driver"] = settings.default_driver;
    record["default_device"] = settings.default_device;
    record["cached_types"] = std::move (types);
    return record.dump (2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace
{
    /** What the file holds: the record, and whether it holds bytes that are no record at all,
        which are kept aside before the file is written again. */
    struct OnDisk
    {
        Settings record;
        bool unreadable = false;
    };

    // `warn` governs only the log line for text that does not parse; the returned record and flag
    // are the same either way.
    OnDisk read_record (bool warn)
    {
        const auto file = path();
        auto read = tovel_session_lib::read_file (file);
        // A failed read counts as no file: defaults, with nothing to keep aside.
        if (! read.ok())
            return {};
        if (! tovel_session_lib::is_valid_utf8 (*read))
            return { Settings::defaults(), true };
        std::string text = std::move (*read);
        // Skips the three bytes of a UTF-8 byte-order mark. A file holding nothing else leaves an
        // empty text, which does not parse.
        if (text.size() > 2 && text.compare (0, 3, "\xEF\xBB\xBF") == 0)
            text.erase (0, 3);
        auto parsed = parse (text);
        if (! parsed.ok())
        {
            if (warn)
                bridge::base::log_line ("[bridge] WARNING: " + file.string() + " did not parse (" + parsed.error()
                                        + ") \u2014 falling back to defaults, so any saved driver, device and buffer size are being ignored");
            return { Settings::defaults(), true };
        }
        return { std::move (parsed).value(), false };
    }

    // Callers hold SETTINGS_LOCK. The bytes must be moved aside before replace_file, which puts
    // the new record under the same name.
    void write_record (const Settings& settings, bool unreadable)
    {
        const auto file = path();
        std::error_code ec;
        // The error_code form does not throw; if the folder cannot be made, the write below fails
        // and is ignored.
        std::filesystem::create_directories (file.parent_path(), ec);
        if (unreadable)
            if (const auto aside = tovel_session_lib::keep_unreadable_aside (file); aside.ok())
                bridge::base::log_line ("[bridge] warning: " + file.string() + " held no readable settings; kept as "
                                        + aside->filename().string() + " and the settings written anew");
        (void) tovel_session_lib::replace_file (file, serialise (settings));
    }
} // namespace

// Takes no lock: a save replaces the file whole, so a load beside it sees the old record or the
// new one. An unparsable file is logged again at each load.
Settings load() { return read_record (true).record; }

Settings update (const std::function<void (Settings&)>& change)
{
    std::lock_guard<std::mutex> hold (SETTINGS_LOCK);
    auto disk = read_record (true);
    // Runs with the lock held, so `change` must not call save or update: the mutex is not
    // recursive. If it throws, the lock is released and nothing is written.
    change (disk.record);
    write_record (disk.record, disk.unreadable);
    return disk.record;
}

void save (const Settings& settings)
{
    std::lock_guard<std::mutex> hold (SETTINGS_LOCK);
    // Reads only for the flag. No warning here, since the caller's record is written and no
    // defaults are fallen back to.
    write_record (settings, read_record (false).unreadable);
}
} // namespace bridge::base::settings

namespace bridge::base
{
std::optional<DeviceChoice> Settings::resolve() const
{
    const std::string type = driver == "Default" ? default_driver : driver;
    std::string name = device;
    // The recorded device belongs to the recorded type. With "ALSA" and "hw:0" recorded, driver
    // "Default" or "ALSA" gives hw:0, while "JACK" with device "Default" gives no name and so no
    // choice.
    if (device == "Default")
        name = type == default_driver ? default_device : std::string();
    if (type.empty() || name.empty())
        return std::nullopt;
    return DeviceChoice { type, name };
}
} // namespace bridge::base
