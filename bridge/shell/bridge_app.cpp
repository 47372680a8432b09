/*
 * Draws the bridge's settings window with Dear ImGui and keeps the state it shows. Clicks become
 * Job values sent to the worker, and answers come back as Msg values that take_messages applies to
 * the current state. Audio choices are also stored through base::settings::update before their job
 * is sent. Each frame drains the messages first, notes the shared server state it is about to
 * show, then draws the sections and the optional About and Warnings windows. create_bridge_app
 * joins the worker's channels, the repaint request and the initial data.
 */
#include "bridge/shell/bridge_app.h"

#include "bridge/base/log.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/server/protocol/pairing.h"
#include "bridge/server/commands/project_name.h"
#include "bridge/server/version.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_paths_store.h"
#include "bridge/shell/ui_widgets.h"
#include "bridge/shell/ui_worker.h"

#include <imgui_internal.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace bridge::shell::ui
{
namespace
{
    using namespace std::chrono_literals;

    // Height kept free under the central area for the bottom bar; the width below is what the
    // bar's text leaves to its buttons.
    constexpr float BAR_HEIGHT = 40.0f;
    constexpr float BAR_BUTTONS_WIDTH = 280.0f;
    constexpr float LOGO_SIZE = 24.0f;

    void coloured_text (const std::string& text, const ImVec4& colour, bool wrapped = false)
    {
        // The text goes through "%s" or the unformatted call, so a percent sign in a path or
        // project name is not read as a format.
        ImGui::PushStyleColor (ImGuiCol_Text, colour);
        if (wrapped)
            ImGui::TextWrapped ("%s", text.c_str());
        else
            ImGui::TextUnformatted (text.c_str());
        ImGui::PopStyleColor();
    }

    /** A decimal buffer size, or nothing for "Default" and anything else. */
    std::optional<std::uint32_t> decimal_frames (const std::string& text)
    {
        std::uint32_t value = 0;
        const auto* end = text.data() + text.size();
        const auto [at, failed] = std::from_chars (text.data(), end, value);
        // The whole text must be digits that fit 32 bits: "512" gives 512, while "512 samples",
        // "-1" and an overflowing number give nothing.
        if (text.empty() || failed != std::errc() || at != end)
            return std::nullopt;
        return value;
    }

    /** The kind label's fixed 48 x 18 box. */
    void kind_box (const UiFonts& fonts, const std::string& label)
    {
        FontScope font (fonts.small);
        const ImVec2 size { 48.0f, 18.0f };
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImVec2 end { at.x + size.x, at.y + size.y };
        ImGui::GetWindowDrawList()->AddRectFilled (at, end, ImGui::GetColorU32 (colours::CARD), 4.0f);
        ImGui::GetWindowDrawList()->AddRect (at, end, ImGui::GetColorU32 (ImGuiCol_Border), 4.0f);
        // Draw-list calls don't move the layout cursor, so this reserves the box's space for
        // whatever follows on the line.
        ImGui::Dummy (size);
        ImGui::PushStyleColor (ImGuiCol_Text, colours::GREY);
        ImGui::RenderTextClipped (at, end, label.c_str(), nullptr, nullptr, { 0.5f, 0.5f });
        ImGui::PopStyleColor();
    }
} // namespace

BridgeApp::BridgeApp (Sender<Job> j, Receiver<Msg> m, base::Settings settings,
                      tovel_plugin_paths::store::PluginFolderInventory inventory)
    : jobs (std::move (j)), messages (std::move (m))
{
    current.settings = std::move (settings);
    current.inventory = std::move (inventory);
}

bool BridgeApp::take_messages()
{
    bool changed = false;
    // apply stands to the left of || so that it runs for every message; the other way round, the
    // first change would short-circuit the rest and drop their contents.
    while (auto message = messages.try_recv())
        changed = std::visit ([this] (auto& m) { return apply (std::move (m)); }, message->value) || changed;
    // Each engine run gets one device-list request.
    if (current.engine_running && ! current.devices_requested)
    {
        // Marked before the answer arrives, so that further calls during the same run don't queue
        // the request again.
        current.devices_requested = true;
        send ({ Job::RefreshDevices {} });
    }
    return changed;
}

bool BridgeApp::apply (Msg::EngineRunning m)
{
    // A stop, or a start from the stopped state, allows a new device request. A repeated "running"
    // during a run leaves the flag alone, so it causes no second request.
    if (! m.running || ! current.engine_running)
        current.devices_requested = false;
    const bool changed = current.engine_running != m.running;
    current.engine_running = m.running;
    return changed;
}

// std::exchange stores the new value and returns the old one, so the result is true only when the
// shown count differs.
bool BridgeApp::apply (Msg::LoadedCount m) { return std::exchange (current.loaded_count, m.count) != m.count; }

bool BridgeApp::apply (Msg::Devices m)
{
    // The whole record is compared afterwards, so a list that brings nothing new reports no
    // change. The default driver and device are filled in together and only while no default
    // device is recorded; later lists don't replace them.
    const auto before = current.settings;
    current.settings = base::settings::update ([&m] (base::Settings& record) {
        record.cached_types = m.list.types;
        if (record.default_device.empty() && ! m.list.current.empty())
        {
            record.default_driver = m.list.current_type;
            record.default_device = m.list.current;
        }
    });
    return current.settings != before;
}

bool BridgeApp::apply (Msg::BufferSize m)
{
    // Only the granted size is shown.
    current.requested_buffer = m.requested;
    return std::exchange (current.granted_buffer, m.granted) != m.granted;
}

bool BridgeApp::apply (Msg::Inventory m)
{
    // Reported as a change without comparing, even if the same inventory came back.
    current.inventory = std::move (m.inventory);
    return true;
}

bool BridgeApp::apply (Msg::Notice m) { return std::exchange (current.notice, m.text) != m.text; }

SharedView BridgeApp::read_shared_view() const
{
    // Tabs are reduced to connected or not, since that is all the window shows. Pairings are
    // counted only while the About window is open, so otherwise this field stays 0.
    return { bridge::server::CONNECTED_TABS.load() > 0, bridge::server::project_name(), bridge::base::warnings(),
             current.show_about ? bridge::server::pairings().count() : 0 };
}

void BridgeApp::choose_driver (const std::string& choice)
{
    // The device goes back to "Default" because its name came from the previous driver's list and
    // may not exist under the new one.
    current.settings = base::settings::update ([&choice] (base::Settings& record) {
        record.driver = choice;
        record.device = "Default";
    });
    send_device_choice();
}

void BridgeApp::choose_device (const std::string& choice)
{
    current.settings = base::settings::update ([&choice] (base::Settings& record) { record.device = choice; });
    send_device_choice();
}

void BridgeApp::choose_blocksize (const std::string& choice)
{
    current.settings = base::settings::update ([&choice] (base::Settings& record) { record.blocksize = choice; });
    // "Default" is stored like any other choice, but it isn't a number and therefore sends no
    // SetBufferSize job.
    if (const auto frames = decimal_frames (choice))
        send ({ Job::SetBufferSize { *frames } });
}

void BridgeApp::send_device_choice()
{
    // When the settings resolve to no device, an empty SetDevice is still sent, so the worker
    // hears of that choice too.
    const auto choice = current.settings.resolve();
    send ({ choice ? Job::SetDevice { choice->type, choice->device } : Job::SetDevice {} });
}

void BridgeApp::ui (WindowHost& host)
{
    // Drained before anything is drawn, so this frame already shows the newest state; the result
    // isn't needed because a frame is under way.
    take_messages();
    // No frame follows on its own: the loop asks for one when something shown changes.
    drawn = read_shared_view();
    const UiFonts& fonts = host.fonts();
    FontScope body (fonts.body);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos (viewport->Pos);
    ImGui::SetNextWindowSize (viewport->Size);
    ImGui::Begin ("##bridge", nullptr,
                  ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings
                      | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    // A negative height means "all but this much", which leaves BAR_HEIGHT for the bar child
    // below. EndChild and End are required whatever their Begin calls return.
    ImGui::BeginChild ("central", { 0.0f, -BAR_HEIGHT });
    header (host);
    status_card (fonts);
    ImGui::Separator();
    audio_section (fonts);
    ImGui::Separator();
    folders_section (fonts);
    ImGui::EndChild();
    ImGui::BeginChild ("bridge_bar", { 0.0f, 0.0f });
    bottom_bar (fonts);
    ImGui::EndChild();
    ImGui::End();

    // Drawn after the main window has ended, so they are windows of their own;
    // NoBringToFrontOnFocus keeps the main window from covering them when it is clicked.
    if (current.show_about)
        about_window (fonts);
    if (current.show_warnings)
        warnings_window (fonts);
}

void BridgeApp::header (WindowHost& host)
{
    const ImVec2 row = ImGui::GetCursorScreenPos();
    if (const ImTextureID texture = host.brand_texture())
        ImGui::Image (texture, { LOGO_SIZE, LOGO_SIZE });
    else
        ImGui::Dummy ({ LOGO_SIZE, LOGO_SIZE });
    ImGui::SameLine();
    {
        FontScope title (host.fonts().title);
        // Centres the title on the logo: an 18-pixel font moves down by (24 - 18) / 2 = 3 pixels.
        ImGui::SetCursorPosY (ImGui::GetCursorPosY() + (LOGO_SIZE - ImGui::GetFontSize()) / 2.0f);
        ImGui::TextUnformatted ("Tovel Bridge");
    }
    // The whole header row moves the window.
    ImGui::SetCursorScreenPos (row);
    // Laid over the logo and title from the saved row position. The width is kept at 1 or more
    // because ImGui asserts on a zero-sized invisible button.
    ImGui::InvisibleButton ("bridge-window-drag", { std::max (1.0f, ImGui::GetContentRegionAvail().x), LOGO_SIZE });
    // Activated holds only in the frame of the press, when the item is active as well, so it must
    // be tested first for the drag's start to be passed as true.
    if (ImGui::IsItemActivated())
        host.drag_window (true);
    else if (ImGui::IsItemActive())
        host.drag_window (false);
}

void BridgeApp::status_card (const UiFonts& fonts)
{
    const bool connected = bridge::server::CONNECTED_TABS.load() > 0;
    ImGui::PushStyleColor (ImGuiCol_ChildBg, colours::CARD);
    ImGui::BeginChild ("status-card", { 0.0f, 74.0f }, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    // Unlike a child window, a table may be ended only when BeginTable returned true.
    if (ImGui::BeginTable ("status-columns", 2, ImGuiTableFlags_SizingStretchSame))
    {
        ImGui::TableNextColumn();
        const float line = ImGui::GetTextLineHeight();
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddCircleFilled ({ at.x + 5.0f, at.y + line / 2.0f }, 4.5f,
                                                     ImGui::GetColorU32 (connected ? colours::GREEN : colours::PINK));
        // Reserves room for the dot, which the draw list placed without moving the cursor: it
        // spans 0.5 to 9.5 of these 12 pixels.
        ImGui::Dummy ({ 12.0f, line });
        ImGui::SameLine();
        ImGui::TextUnformatted (connected ? "Connected to Studio" : "Waiting for Studio");
        if (current.engine_running)
            badge (fonts, "Audio running", colours::GREEN);
        else
            badge (fonts, "Audio idle", colours::GREY);

        ImGui::TableNextColumn();
        {
            FontScope small (fonts.small);
            grey_text ("PROJECT");
        }
        const std::string project = bridge::server::project_name();
        coloured_text (project.empty() ? "No project connected" : project, connected ? colours::BRIGHT : colours::GREY);
        if (current.loaded_count != 0)
            ImGui::Text ("%llu plugin%s loaded", static_cast<unsigned long long> (current.loaded_count),
                         current.loaded_count == 1 ? "" : "s");
        ImGui::EndTable();
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

void BridgeApp::audio_section (const UiFonts& fonts)
{
    section_title (fonts, "AUDIO");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip ("Reload Studio after changing audio settings.");

    const base::Settings& s = current.settings;
    std::vector<std::string> drivers, devices, sizes;
    // "Default" stands for the driver recorded from a device list, so the device picker can still
    // offer that driver's devices.
    const std::string effective_driver = s.driver == "Default" ? s.default_driver : s.driver;
    for (const auto& type : s.cached_types)
    {
        drivers.push_back (type.name);
        // The first type of that name with devices supplies the list; with no match, it stays
        // empty.
        if (devices.empty() && type.name == effective_driver)
            devices = type.devices;
    }
    for (const auto frames : BUFFER_SIZES)
        sizes.push_back (std::to_string (frames));

    // The pickers edit these copies. The stored settings change only through the choose methods
    // below, which also send the jobs.
    std::string driver = s.driver, device = s.device, blocksize = s.blocksize;
    bool driver_changed = false, device_changed = false, blocksize_changed = false;
    // Three equal columns, side by side.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Two gaps separate three columns: 620 pixels with a spacing of 10 give 200 each, starting at
    // 0, 210 and 420.
    const float column = (ImGui::GetContentRegionAvail().x - 2 * spacing) / 3.0f;
    const ImVec2 top = ImGui::GetCursorPos();
    float bottom = top.y;
    const auto in_column = [&] (int index, auto draw) {
        // Every column starts again from the same top, and bottom remembers the tallest one so
        // that the following text clears all three.
        ImGui::SetCursorPos ({ top.x + index * (column + spacing), top.y });
        ImGui::BeginGroup();
        const bool changed = draw();
        ImGui::EndGroup();
        bottom = std::max (bottom, ImGui::GetCursorPosY());
        return changed;
    };
    driver_changed = in_column (0, [&] { return picker (fonts, "driver", "Driver", driver, drivers, column); });
    device_changed = in_column (1, [&] { return picker (fonts, "device", "Device", device, devices, column); });
    blocksize_changed = in_column (2, [&] { return picker (fonts, "blocksize", "Buffer size", blocksize, sizes, column); });
    ImGui::SetCursorPos ({ top.x, bottom });
    // A driver change wins over a device change in the same frame, since the device was picked
    // from the old driver's list and would undo the reset to "Default".
    if (driver_changed)
        choose_driver (driver);
    else if (device_changed)
        choose_device (device);
    if (blocksize_changed)
        choose_blocksize (blocksize);

    // A granted size of 0 means that there is no active buffer to show.
    grey_text (current.granted_buffer != 0 ? "Active buffer: " + std::to_string (current.granted_buffer) + " samples"
                                           : "Audio opens with your session.");
}

void BridgeApp::folders_section (const UiFonts& fonts)
{
    ImGui::AlignTextToFramePadding();
    section_title (fonts, "VST3 FOLDERS");
    const bool can_add = current.inventory.bridgeSupport.customRoots;
    ImGui::SameLine();
    // Aligns the buttons to the right edge, with more room when "Add folder" is shown too; the
    // maximum stops them from sliding back over the title in a narrow window.
    ImGui::SetCursorPosX (std::max (ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - (can_add ? 140.0f : 60.0f)));
    if (utility_button (fonts, "Rescan"))
        send ({ Job::Rescan {} });
    if (can_add)
    {
        ImGui::SameLine();
        if (utility_button (fonts, "Add folder"))
            send ({ Job::AddFolder {} });
    }

    ImGui::PushStyleVar (ImGuiStyleVar_ItemSpacing, { ImGui::GetStyle().ItemSpacing.x, 2.0f });
    // A copy: Remove may replace the inventory while the rows are drawn.
    const auto roots = current.inventory.roots;
    for (size_t i = 0; i < roots.size(); ++i)
    {
        const auto& root = roots[i];
        // The rows' Remove buttons share one label, so the index is needed to give them distinct
        // ImGui ids.
        ImGui::PushID (static_cast<int> (i));
        kind_box (fonts, folder_kind_label (root));
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted (root.path.c_str());
        if (root.removable)
        {
            ImGui::SameLine();
            // This only asks for the removal; the row goes once an Inventory message brings the
            // new list.
            if (utility_button (fonts, "Remove"))
                send ({ Job::RemoveFolder { root.path } });
        }
        if (! root.available)
        {
            ImGui::SameLine();
            grey_text (root.reason.value_or ("Unavailable"));
        }
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
    if (current.inventory.warning)
        coloured_text (*current.inventory.warning, colours::ACCENT, true);
}

void BridgeApp::bottom_bar (const UiFonts& fonts)
{
    const float width = std::max (100.0f, ImGui::GetContentRegionAvail().x - BAR_BUTTONS_WIDTH);
    const std::string text = current.notice.empty() ? std::string ("Version ") + bridge::server::BRIDGE_VERSION : current.notice;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 end { at.x + width, at.y + 24.0f };
    // Gives the clipped text an area to hover, where the tooltip shows the full notice, including
    // lines that the bar cuts off.
    ImGui::InvisibleButton ("bar-text", { width, 24.0f });
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip ("%s", text.c_str());
    ImGui::PushStyleColor (ImGuiCol_Text, current.notice.empty() ? colours::GREY : colours::ACCENT);
    // One line, cut at the box's edge.
    const std::string line = text.substr (0, text.find ('\n'));
    ImGui::RenderTextClipped (at, end, line.c_str(), nullptr, nullptr, { 0.0f, 0.5f });
    ImGui::PopStyleColor();

    const size_t warning_count = bridge::base::warnings().size();
    const std::string warnings_label = warning_count == 0 ? "Warnings" : "Warnings (" + std::to_string (warning_count) + ")";
    ImGui::SameLine();
    // Estimates the group's width: 48 each for About and Log, the measured warnings label plus 16
    // of padding, and two gaps. A 60-pixel label with a spacing of 8 gives 188.
    const float buttons = 48.0f + 48.0f + ImGui::CalcTextSize (warnings_label.c_str()).x + 16.0f + 2 * ImGui::GetStyle().ItemSpacing.x;
    ImGui::SetCursorPosX (std::max (ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - buttons));
    if (utility_button (fonts, "About"))
        open_about();
    ImGui::SameLine();
    if (utility_button (fonts, "Log"))
        send ({ Job::OpenLog {} });
    ImGui::SameLine();
    if (utility_button (fonts, warnings_label))
        toggle_warnings();
}

void BridgeApp::about_window (const UiFonts& fonts)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Centred only when it appears, so the user can move it afterwards; the pivot of 0.5 centres
    // the window itself, not its corner.
    ImGui::SetNextWindowPos (viewport->GetCenter(), ImGuiCond_Appearing, { 0.5f, 0.5f });
    ImGui::Begin ("About Tovel Bridge", nullptr,
                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    using namespace bridge::server;
    // Labels are padded to 16 characters, so the values line up exactly only in a fixed-width
    // font.
    ImGui::TextUnformatted ((std::string ("Version         ") + BRIDGE_VERSION).c_str());
    ImGui::TextUnformatted ((std::string ("Build           ") + build_id()).c_str());
    ImGui::TextUnformatted (("Protocol        v" + std::to_string (PROTOCOL_VERSION)).c_str());
    ImGui::TextUnformatted (("Security        v" + std::to_string (SECURITY_VERSION)).c_str());
    ImGui::TextUnformatted (("Listening on    ws://127.0.0.1:" + std::to_string (BRIDGE_PORT)).c_str());
    ImGui::TextUnformatted (("Paired browsers " + std::to_string (pairings().count())).c_str());
    // Takes effect in the next frame; this one must still reach End.
    if (utility_button (fonts, "Close"))
        current.show_about = false;
    ImGui::End();
}

void BridgeApp::warnings_window (const UiFonts& fonts)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos (viewport->GetCenter(), ImGuiCond_Appearing, { 0.5f, 0.5f });
    ImGui::SetNextWindowSize ({ 460.0f, 240.0f }, ImGuiCond_Appearing);
    ImGui::Begin ("Warnings", nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
    const auto lines = bridge::base::warnings();
    // Height reserved under the list for the button row, used both to size the list and to place
    // the buttons.
    const float row = 26.0f + ImGui::GetStyle().ItemSpacing.y;
    if (lines.empty())
        grey_text ("Nothing to report.");
    else
    {
        ImGui::BeginChild ("warning-lines", { 0.0f, -row });
        for (const auto& line : lines)
            ImGui::TextUnformatted (line.c_str());
        ImGui::EndChild();
    }
    // Keeps the buttons at the bottom even when there are no warnings, and never moves them up
    // over what was already drawn.
    ImGui::SetCursorPosY (std::max (ImGui::GetCursorPosY(), ImGui::GetWindowHeight() - row - ImGui::GetStyle().WindowPadding.y));
    if (utility_button (fonts, "Close"))
        current.show_warnings = false;
    ImGui::SameLine();
    if (utility_button (fonts, "Open full log"))
        send ({ Job::OpenLog {} });
    ImGui::End();
}

std::string folder_kind_label (const tovel_plugin_paths::store::PluginRootStatus& root)
{
    // The order decides: a custom folder under /usr/ is still "Custom". Otherwise /usr/lib/vst3 is
    // "System", /home/user/.vst3 is "User" and /opt/vst3 is "Standard".
    if (root.kind == "custom")
        return "Custom";
    if (root.path.starts_with ("/usr/"))
        return "System";
    if (root.path.find ("/.vst3") != std::string::npos)
        return "User";
    return "Standard";
}

std::unique_ptr<BridgeApp> create_bridge_app (const LifecycleSender& sender, std::shared_ptr<UiContext> context)
{
    sender.set_ui_context (context);
    // The callback holds its own shared pointer, so the context lives at least as long as the
    // callback, and a null context just means that no repaint is requested.
    auto ends = Worker::spawn ([context] {
        if (context)
            context->request_repaint();
    });
    // Settings and inventory are read here, before the app exists, so the first frame has both
    // without waiting for the worker.
    auto settings = base::settings::load();
    auto inventory = tovel_plugin_paths::store::inventory (tovel_session_lib::config_dir());
    return std::make_unique<BridgeApp> (std::move (ends.jobs), std::move (ends.messages), std::move (settings),
                                        std::move (inventory));
}
} // namespace bridge::shell::ui
