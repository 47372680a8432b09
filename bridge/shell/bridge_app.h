#pragma once
// The settings window's application: its state, and the frame that describes the whole window
// again from that state each time.

#include "bridge/base/audio_settings.h"
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/shell/lifecycle_channel.h"
#include "bridge/shell/ui_messages.h"
#include "bridge/shell/ui_theme.h"

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bridge::shell::ui
{
/** What a frame needs of the window around it. */
class WindowHost
{
public:
    virtual ~WindowHost() = default;
    /** The window's fonts, loaded before the first frame. */
    virtual const UiFonts& fonts() const = 0;
    /** The brand mark as a texture, made on the first call; null where there is none. */
    virtual ImTextureID brand_texture() = 0;
    /** Asks for the next frame within the delay at the latest. */
    virtual void repaint_within (std::chrono::milliseconds delay) = 0;
    /** Moves the window with the cursor while the header is dragged (`starting` on the first
        frame of a drag). */
    virtual void drag_window (bool starting) = 0;
};

/** The buffer sizes the picker offers after "Default". */
inline const std::vector<std::uint32_t> BUFFER_SIZES = { 32, 64, 128, 256, 512, 1024, 2048 };

/** What the window shows, as the messages and the user's choices left it. */
struct BridgeAppState
{
    base::Settings settings;
    tovel_plugin_paths::store::PluginFolderInventory inventory;
    std::string notice;
    std::uint64_t loaded_count = 0;
    std::uint32_t requested_buffer = 0;
    std::uint32_t granted_buffer = 0;
    bool engine_running = false;
    bool show_about = false;
    bool show_warnings = false;
    /** A device-list request has gone out for the current engine run. */
    bool devices_requested = false;
};

/** What a frame shows of the bridge's shared state, which changes without a message: whether a
    page is connected, the project's name, the warnings and, while About is open, the number of
    pairings. */
struct SharedView
{
    bool connected = false;
    std::string project;
    std::vector<std::string> warnings;
    std::size_t pairings = 0;

    bool operator== (const SharedView&) const = default;
};

/** The settings window's application; main thread only. */
class BridgeApp
{
public:
    BridgeApp (Sender<Job> jobs, Receiver<Msg> messages, base::Settings settings,
               tovel_plugin_paths::store::PluginFolderInventory inventory);

    /** Applies every waiting message and asks for the device list when the engine is seen coming
        up; true when a message changed what the window shows. Each frame starts with it; the
        loop also calls it while the window is hidden, so the queue never grows. */
    bool take_messages();

    /** True when the shared state differs from what the last frame showed. */
    bool shared_view_changed() const { return read_shared_view() != drawn; }

    /** Draws one frame of the window. */
    void ui (WindowHost& host);

    /** What the Driver, Device and Buffer size pickers do with a chosen entry. */
    void choose_driver (const std::string& choice);
    void choose_device (const std::string& choice);
    void choose_blocksize (const std::string& choice);

    /** What the bottom bar's About and Warnings buttons do. */
    void open_about() { current.show_about = true; }
    void toggle_warnings() { current.show_warnings = ! current.show_warnings; }

    /** Sends a job; dropped when the worker has ended. */
    void send (Job job) const { (void) jobs.send (std::move (job)); }

    const BridgeAppState& state() const { return current; }

private:
    // Each says whether the message changed what the window shows.
    bool apply (Msg::EngineRunning m);
    bool apply (Msg::LoadedCount m);
    bool apply (Msg::Devices m);
    bool apply (Msg::BufferSize m);
    bool apply (Msg::Inventory m);
    bool apply (Msg::Notice m);
    SharedView read_shared_view() const;

    void bottom_bar (const UiFonts& fonts);
    void header (WindowHost& host);
    void status_card (const UiFonts& fonts);
    void audio_section (const UiFonts& fonts);
    void folders_section (const UiFonts& fonts);
    void about_window (const UiFonts& fonts);
    void warnings_window (const UiFonts& fonts);
    void send_device_choice();

    Sender<Job> jobs;
    Receiver<Msg> messages;
    BridgeAppState current;
    SharedView drawn;
};

/** "Custom" for a stored grant; otherwise by the path: "System" under /usr/, "User" for a
    .vst3 folder elsewhere (the home folder's), else "Standard". */
std::string folder_kind_label (const tovel_plugin_paths::store::PluginRootStatus& root);

/** The app creator: gives the lifecycle queue the window's UI context, starts the two background
    threads, and builds the app from the stored settings and the plug-in folder inventory. */
std::unique_ptr<BridgeApp> create_bridge_app (const LifecycleSender& sender, std::shared_ptr<UiContext> context);
} // namespace bridge::shell::ui
