#pragma once
// What the settings window asks of its background threads, and what they tell it, and the
// queues that carry both.

#include "bridge/session/core/channel.h"
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/shell/engine_audio_state.h"

#include <cstdint>
#include <string>
#include <variant>

namespace bridge::shell::ui
{
/** A request from the window to "tovel-ui-worker". */
struct Job
{
    /** Read the engine's device list. */
    struct RefreshDevices
    {
    };
    /** Switch the engine's output device. */
    struct SetDevice
    {
        std::string driver;
        std::string device;
    };
    /** Set the engines' buffer size. */
    struct SetBufferSize
    {
        std::uint32_t frames = 0;
    };
    /** Count the VST3 bundles and reload the plug-in folder inventory. */
    struct Rescan
    {
    };
    /** Let the user pick a plug-in folder. */
    struct AddFolder
    {
    };
    /** Remove a stored plug-in folder grant. */
    struct RemoveFolder
    {
        std::string path;
    };
    /** Open bridge.log. */
    struct OpenLog
    {
    };

    std::variant<RefreshDevices, SetDevice, SetBufferSize, Rescan, AddFolder, RemoveFolder, OpenLog> value;
};

/** A message to the window from "tovel-ui-status" or "tovel-ui-worker". */
struct Msg
{
    /** Whether an engine process runs. */
    struct EngineRunning
    {
        bool running = false;
    };
    /** The number of loaded tracks. */
    struct LoadedCount
    {
        std::uint64_t count = 0;
    };
    /** The engine's device list. */
    struct Devices
    {
        DeviceList list;
    };
    /** The requested and the granted buffer size in frames; 0 for none. */
    struct BufferSize
    {
        std::uint32_t requested = 0;
        std::uint32_t granted = 0;
    };
    /** The plug-in folder inventory. */
    struct Inventory
    {
        tovel_plugin_paths::store::PluginFolderInventory inventory;
    };
    /** One line of text for the user. */
    struct Notice
    {
        std::string text;
    };

    std::variant<EngineRunning, LoadedCount, Devices, BufferSize, Inventory, Notice> value;
};

/** The ends of the two unbounded queues: jobs to the worker, messages to the window. */
template <typename T>
using Sender = tovel_session_lib::ChannelSender<T>;
template <typename T>
using Receiver = tovel_session_lib::ChannelReceiver<T>;
} // namespace bridge::shell::ui
