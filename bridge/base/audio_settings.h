#pragma once
// The user's audio choices and the last device list, kept in window_settings.json.

#include "bridge/session/core/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bridge::base
{
/** One device type the engine reported, with its output devices in the engine's order. */
struct CachedType
{
    std::string name;
    std::vector<std::string> devices;

    bool operator== (const CachedType&) const = default;
};

/** A device type and one of its output devices, as the engine names them. */
struct DeviceChoice
{
    std::string type;
    std::string device;

    bool operator== (const DeviceChoice&) const = default;
};

/** The persisted audio settings; a default-constructed record holds the defaults. */
struct Settings
{
    /** Device type chosen by the user, or "Default" for default_driver. */
    std::string driver = "Default";
    /** Output device chosen by the user, or "Default" for default_device. */
    std::string device = "Default";
    /** Buffer size in frames as decimal text, or "Default" to leave the engine's size alone. */
    std::string blocksize = "Default";
    /** The engine's device type and device when the system default was recorded. */
    std::string default_driver;
    std::string default_device;
    /** The device list last read from the engine. */
    std::vector<CachedType> cached_types;

    /** The record with every field at its default. */
    static Settings defaults() { return Settings {}; }
    /** The device to use: the chosen type and device, "Default" standing for the recorded
        system default (the device only while the type is the recorded one); none when either
        comes out empty. */
    std::optional<DeviceChoice> resolve() const;
    bool operator== (const Settings&) const = default;
};

namespace settings
{
    /** config_dir()/window_settings.json. */
    std::filesystem::path path();

    /** The stored settings; the defaults when the file is missing, unreadable or not UTF-8
        (silently) or does not parse (with a WARNING log line). Never fails. */
    Settings load();

    /** Writes the whole record through a temporary file renamed over the old one, so a crash
        leaves the old file or the new one, never a part; failures are ignored. A file that holds
        no record (not UTF-8, or not parsable) is first kept as window_settings.json.unreadable,
        with a log line. */
    void save (const Settings& settings);

    /** Loads the file, lets `change` edit the record and saves it as save does, all under the one
        settings lock, so that writers in this process never undo each other's changes; returns the
        saved record. Every writer of the file goes through here. */
    Settings update (const std::function<void (Settings&)>& change);

    /** Reads the file's text (a leading byte-order mark already removed); the parser's error
        text when it is not one valid record. */
    tovel_session_lib::Result<Settings> parse (const std::string& text);

    /** The file's bytes: 2-space pretty JSON, fields in record order, no final line feed. */
    std::string serialise (const Settings& settings);
} // namespace settings
} // namespace bridge::base
