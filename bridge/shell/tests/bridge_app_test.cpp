// The settings window's app: what its frames show for a state (read back from the draw lists of
// frames drawn without a screen), and what its controls and messages do.
#include "bridge/shell/bridge_app.h"

#include "bridge/base/log.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/server/commands/project_name.h"
#include "bridge/server/commands/router.h"
#include "bridge/server/version.h"
#include "bridge/session/core/config_dir.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::shell;
using namespace bridge::shell::ui;
using tovel_plugin_paths::store::PluginFolderInventory;
using tovel_plugin_paths::store::PluginRootStatus;

/** A toolkit context with the window's fonts and no screen: frames are drawn and their texts
    captured. The display is tall, so that nothing is scrolled out of view. */
class HeadlessUi : public WindowHost
{
public:
    HeadlessUi()
    {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name the toolkit neither reads nor writes a window layout, so no run
        // influences the next.
        io.IniFilename = nullptr;
        io.DisplaySize = { 560.0f, 1400.0f };
        io.DeltaTime = 1.0f / 60.0f;
        ui_fonts = load_fonts (io);
        apply_theme (ImGui::GetStyle());
        // Indexes the glyphs by the top left corner of their place in the font atlas, which is
        // what frame finds in a drawn quad. This needs the fonts loaded above. Invisible glyphs
        // such as the space draw no quad and are left out, so frame works out spaces from gaps,
        // using the space width stored with each glyph.
        for (ImFont* font : io.Fonts->Fonts)
            for (const auto& g : font->Glyphs)
                if (g.Visible)
                    glyphs[{ g.U0, g.V0 }] = { g.U1, g.V1, g.X0, g.Y0, g.AdvanceX, font->FindGlyph (' ')->AdvanceX, utf8 (g.Codepoint) };
    }
    ~HeadlessUi() override { ImGui::DestroyContext(); }

    /** Draws two frames (a window opened in the first is sized there and drawn in the second);
        the texts of the second, read back from its draw lists: a glyph is a quad whose texture
        corners are that glyph's in the font atlas. Lines break where the glyphs do, and a gap
        between glyphs reads as the spaces that fill it. */
    std::string frame (BridgeApp& app)
    {
        for (int i = 0; i < 2; ++i)
        {
            ImGui::NewFrame();
            app.ui (*this);
            ImGui::Render();
        }
        std::string text;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l)
        {
            const auto& vertices = data->CmdLists[l]->VtxBuffer;
            // Minus one means that no glyph has been read from this list yet, so its first glyph
            // adds neither a break nor spaces.
            float last_y = -1, last_right = -1;
            for (int i = 0; i + 3 < vertices.Size;)
            {
                const auto glyph = glyphs.find ({ vertices[i].uv.x, vertices[i].uv.y });
                // A glyph counts only if the opposite corner matches too. Exact comparison of
                // floats works here because the vertices carry the atlas coordinates unchanged.
                if (glyph == glyphs.end() || vertices[i + 2].uv.x != glyph->second.u1 || vertices[i + 2].uv.y != glyph->second.v1)
                {
                    // Other shapes have varying numbers of vertices, so the search moves one
                    // vertex at a time until a glyph's quad begins.
                    ++i;
                    continue;
                }
                // The pen's place on its baseline, from the quad and the glyph's own offsets.
                const float x = vertices[i].pos.x - glyph->second.x0, y = vertices[i].pos.y - glyph->second.y0;
                // A move of more than 2 pixels up or down, or back to the left, starts a new line.
                // On the same line a gap of up to 1.5 pixels is ordinary letter spacing. With a
                // space 4 pixels wide, a gap of 12.2 rounds to 3 spaces, and a gap of 1.6 would
                // round to 0 but is raised to 1.
                if (last_y >= 0 && (std::abs (y - last_y) > 2 || x < last_right - 2))
                    text += "\n";
                else if (last_y >= 0 && x - last_right > 1.5f)
                    text += std::string (static_cast<size_t> (std::max (1.0f, std::round ((x - last_right) / glyph->second.space))), ' ');
                text += glyph->second.utf8;
                last_y = y;
                last_right = x + glyph->second.advance;
                // Skips the quad's four vertices, so that its other corners are not tried as the
                // start of a glyph.
                i += 4;
            }
            text += "\n";
        }
        return text;
    }

    const UiFonts& fonts() const override { return ui_fonts; }
    // No texture is needed, as the draw lists are read and not rendered.
    ImTextureID brand_texture() override { return nullptr; }
    void repaint_within (std::chrono::milliseconds delay) override { asked_within = delay; }
    void drag_window (bool) override {}

    // Stays empty until a frame asks to be drawn again, and is not reset in between, so an empty
    // value covers all frames drawn so far.
    std::optional<std::chrono::milliseconds> asked_within;

private:
    struct Glyph
    {
        float u1, v1, x0, y0, advance, space;
        std::string utf8;
    };
    // Encodes code points up to U+FFFF in one to three bytes: U+00E9 becomes C3 A9, and the
    // ellipsis U+2026 becomes E2 80 A6.
    static std::string utf8 (unsigned int c)
    {
        std::string out;
        if (c < 0x80)
            out += static_cast<char> (c);
        else if (c < 0x800)
            out += { static_cast<char> (0xC0 | (c >> 6)), static_cast<char> (0x80 | (c & 0x3F)) };
        else
            out += { static_cast<char> (0xE0 | (c >> 12)), static_cast<char> (0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char> (0x80 | (c & 0x3F)) };
        return out;
    }

    UiFonts ui_fonts;
    std::map<std::pair<float, float>, Glyph> glyphs;
};

/** The app with the test's ends of its two queues. */
struct AppUnderTest
{
    // The default settings are loaded anew at each construction, so a test that needs stored
    // settings must save them before it creates this object.
    explicit AppUnderTest (bridge::base::Settings settings = bridge::base::settings::load(), PluginFolderInventory inventory = {})
    {
        // The app gets the sending end of the jobs and the receiving end of the messages; the test
        // keeps the opposite ends.
        auto [job_in, job_out] = tovel_session_lib::make_channel<Job>();
        auto [message_in, message_out] = tovel_session_lib::make_channel<Msg>();
        jobs = std::move (job_out);
        messages = std::move (message_in);
        app = std::make_unique<BridgeApp> (std::move (job_in), std::move (message_out), std::move (settings),
                                           std::move (inventory));
    }

    /** The jobs the app has sent so far. */
    std::vector<Job> sent()
    {
        // Taking the jobs empties the queue, so each call returns what was sent since the previous
        // one. The expectations below rely on that to tie a job to a single action.
        std::vector<Job> out;
        while (auto job = jobs.try_recv())
            out.push_back (std::move (*job));
        return out;
    }

    // This only queues the message. The app acts on it when it next takes its messages, either
    // through take_messages or while a frame is drawn.
    void tell (Msg message) { ASSERT_TRUE (messages.send (std::move (message))); }

    Receiver<Job> jobs;
    Sender<Msg> messages;
    // Declared last so that the app is destroyed first, while the test's ends of both queues still
    // exist.
    std::unique_ptr<BridgeApp> app;
};

/** The text with each run of spaces as one. */
std::string collapsed (std::string text)
{
    // Drops one space of a pair until no pair is left. Line breaks stay, so an expected text that
    // spans lines must contain them, and it must be written with single spaces itself.
    for (size_t at; (at = text.find ("  ")) != std::string::npos;)
        text.erase (at, 1);
    return text;
}

/** True when the frame shows the text, spacing aside. */
bool shows (const std::string& frame, const std::string& text) { return collapsed (frame).find (text) != std::string::npos; }

// The raw settings file, printed when an expectation about saved values fails.
std::string stored_file() { return tovel_test::read_file (bridge::base::settings::path()); }

class SettingsApp : public testing::Test
{
protected:
    void TearDown() override
    {
        // The tab count and project name belong to the whole process, so without this reset a
        // later test would start with a connected page.
        bridge::server::CONNECTED_TABS.store (0);
        bridge::server::set_project_name ("");
    }
    // The fixture is built anew for each test, and the home comes first so that it is in place
    // before the window parts and outlives them.
    tovel_test::TempHome home;
    HeadlessUi ui;
};

TEST_F (SettingsApp, FramesShowTheState)
{
    PluginFolderInventory inventory;
    // The rows differ in what decides their look: available or not, with or without a reason,
    // removable or not. The third has no reason and falls back to "Unavailable". The last repeats
    // the first path as a custom folder, which shows that label and Remove button do not follow
    // from the path alone.
    inventory.roots = {
        { "/usr/lib/vst3", "standard", "vst3-load", true, std::nullopt, false },
        { "/home/ann/.vst3", "standard", "vst3-load", false, "Folder is not present on this computer.", false },
        { "/opt/vst", "standard", "vst3-load", false, std::nullopt, false },
        { "/usr/lib/vst3", "custom", "vst3-load", true, std::nullopt, true },
    };
    inventory.warning = "plugin_roots.json could not be read";
    AppUnderTest t (bridge::base::settings::load(), inventory);

    // Nobody connected, no engine.
    auto frame = ui.frame (*t.app);
    for (const char* text : { "Tovel Bridge", "Waiting for Studio", "Audio idle", "PROJECT", "No project connected", "AUDIO",
                              "Driver", "Device", "Buffer size", "Audio opens with your session.", "VST3 FOLDERS", "Rescan",
                              "Version 1.2.1", "About", "Log", "Warnings", "plugin_roots.json could not be read" })
        EXPECT_TRUE (shows (frame, text)) << text << " in\n" << frame;
    EXPECT_FALSE (shows (frame, "plugin loaded")) << "no loaded count line for 0";
    EXPECT_FALSE (shows (frame, "Add folder")) << "custom folders are off here";
    EXPECT_FALSE (ui.asked_within) << "a frame asks for no next one: only a change or input draws again";

    // Folder rows: the kind label, the path, Remove for a removable one, why one is unavailable.
    for (const char* text : { "System /usr/lib/vst3", "User /home/ann/.vst3 Folder is not present on this computer.",
                              "Standard /opt/vst Unavailable", "Custom /usr/lib/vst3\nRemove\n" })
        EXPECT_TRUE (shows (frame, text)) << text << " in\n" << frame;

    struct Case
    {
        const char* name;
        std::vector<Msg> messages;
        std::vector<std::string> shown;
    };
    // The cases run in order on one app and build on each other. The buffer of 0 has to replace
    // the 256 granted before it, and the empty notice has to clear the notice ahead of it. Of the
    // two buffer numbers, the second is the one shown.
    const Case cases[] = {
        { "an engine with one plug-in", { { Msg::EngineRunning { true } }, { Msg::LoadedCount { 1 } } },
          { "Audio running", "1 plugin loaded" } },
        { "three plug-ins", { { Msg::LoadedCount { 3 } } }, { "3 plugins loaded" } },
        { "a granted buffer", { { Msg::BufferSize { 128, 256 } } }, { "Active buffer: 256 samples" } },
        { "a granted buffer of 0", { { Msg::BufferSize { 128, 0 } } }, { "Audio opens with your session." } },
        { "a notice replaces the version", { { Msg::Notice { "buffer size: 64 samples" } } }, { "buffer size: 64 samples" } },
        { "an empty notice brings the version back", { { Msg::Notice { "" } } }, { "Version 1.2.1" } },
    };
    for (const auto& c : cases)
    {
        for (const auto& m : c.messages)
            t.tell (m);
        frame = ui.frame (*t.app);
        for (const auto& text : c.shown)
            EXPECT_TRUE (shows (frame, text)) << c.name << ": " << text << " in\n" << frame;
    }

    // A page connected, with its project.
    bridge::server::CONNECTED_TABS.store (1);
    bridge::server::set_project_name ("Night Drive");
    frame = ui.frame (*t.app);
    EXPECT_TRUE (shows (frame, "Connected to Studio")) << frame;
    EXPECT_TRUE (shows (frame, "Night Drive")) << frame;
}

TEST_F (SettingsApp, WarningsAndAboutWindows)
{
    AppUnderTest t;
    t.app->toggle_warnings();
    auto frame = ui.frame (*t.app);
    // Earlier tests of this program may have logged warnings already.
    if (bridge::base::warnings().empty())
    {
        EXPECT_FALSE (shows (frame, "Warnings (")) << "no count while no warning was logged:\n" << frame;
        EXPECT_TRUE (shows (frame, "Nothing to report.")) << frame;
    }
    EXPECT_TRUE (shows (frame, "Open full log")) << frame;

    // Sixty lines, numbered 0 to 59, with 50 kept leave 10 to 59. They also push out whatever
    // earlier tests logged, so the count is exact here although it could not be assumed above.
    for (int i = 0; i < 60; ++i)
        bridge::base::log_line ("[bridge] WARNING: line " + std::to_string (i));
    frame = ui.frame (*t.app);
    EXPECT_TRUE (shows (frame, "Warnings (50)")) << "only the newest 50 are kept:\n" << frame;
    EXPECT_TRUE (shows (frame, "[bridge] WARNING: line 10\n")) << "the oldest kept line first:\n" << frame;
    EXPECT_FALSE (shows (frame, "[bridge] WARNING: line 9\n")) << frame;

    t.app->open_about();
    frame = ui.frame (*t.app);
    // Searched in the raw frame and not through shows, because the padding is what is tested: each
    // label is filled up to 16 columns so that the values line up. "Version" has 7 letters and is
    // followed by 9 spaces.
    for (const std::string& text : std::vector<std::string> {
             "About Tovel Bridge", "Version         1.2.1", std::string ("Build           ") + bridge::server::build_id(),
             "Protocol        v1", "Security        v3", "Listening on    ws://127.0.0.1:47823", "Paired browsers 0", "Close" })
        EXPECT_NE (frame.find (text), std::string::npos) << "with its padding: " << text << " in\n" << frame;
}

TEST_F (SettingsApp, PickersSaveTheChoiceAndSendItsJob)
{
    // Driver and device are left at their defaults. Only the recorded default pair and the cached
    // lists are set, so the test can tell a resolved default from an explicit choice.
    bridge::base::Settings stored;
    stored.default_driver = "JACK";
    stored.default_device = "system";
    stored.cached_types = { { "ALSA", { "hw:0", "hw:1" } }, { "JACK", { "system" } } };
    bridge::base::settings::save (stored);
    AppUnderTest t;

    const auto set_device = [] (std::string driver, std::string device) {
        return std::pair { driver, device };
    };
    // Gives a pair only when there is exactly one job and it sets the device, so a missing, extra
    // or different job fails the comparison as well.
    const auto device_job = [] (const std::vector<Job>& jobs) -> std::optional<std::pair<std::string, std::string>> {
        if (jobs.size() != 1 || ! std::holds_alternative<Job::SetDevice> (jobs[0].value))
            return std::nullopt;
        const auto& j = std::get<Job::SetDevice> (jobs[0].value);
        return std::pair { j.driver, j.device };
    };

    // The driver still reads Default, so the job names JACK. The cached list has hw:1 under ALSA,
    // yet the pair is sent as chosen.
    t.app->choose_device ("hw:1");
    EXPECT_EQ (device_job (t.sent()), set_device ("JACK", "hw:1")) << "the Default driver is the recorded one";

    // The recorded default device belongs to JACK, so it is not sent with ALSA; the job carries
    // two empty names instead.
    t.app->choose_driver ("ALSA");
    EXPECT_EQ (t.app->state().settings.device, "Default") << "a new driver resets the device";
    EXPECT_EQ (device_job (t.sent()), set_device ("", "")) << "ALSA with the Default device: no choice";

    t.app->choose_device ("hw:1");
    EXPECT_EQ (device_job (t.sent()), set_device ("ALSA", "hw:1"));
    t.app->choose_device ("hw:1");
    EXPECT_EQ (device_job (t.sent()), set_device ("ALSA", "hw:1")) << "the selected entry again sends again";

    // The device was hw:1 until now. Choosing a driver resets it, so both halves of the job come
    // from the recorded pair.
    t.app->choose_driver ("Default");
    EXPECT_EQ (device_job (t.sent()), set_device ("JACK", "system")) << "Default resolves to the recorded default";

    t.app->choose_blocksize ("Default");
    EXPECT_TRUE (t.sent().empty()) << "Default sends no job";
    t.app->choose_blocksize ("256");
    const auto jobs = t.sent();
    ASSERT_EQ (jobs.size(), 1u);
    EXPECT_EQ (std::get<Job::SetBufferSize> (jobs[0].value).frames, 256u);

    // Read back from disk: the file keeps the word "Default" although the last device job carried
    // JACK and system. The cached lists come through all these saves unchanged.
    const bridge::base::Settings saved = bridge::base::settings::load();
    EXPECT_EQ (saved.driver, "Default");
    EXPECT_EQ (saved.device, "Default");
    EXPECT_EQ (saved.blocksize, "256");
    EXPECT_EQ (saved.cached_types, stored.cached_types);
}

TEST_F (SettingsApp, DeviceListsAreAskedOncePerEngineRunAndRecordTheDefaultOnce)
{
    AppUnderTest t;
    // Counts the refresh jobs and empties the queue, so each step sees only its own.
    const auto refreshes = [&t] {
        size_t n = 0;
        for (const auto& job : t.sent())
            n += std::holds_alternative<Job::RefreshDevices> (job.value) ? 1 : 0;
        return n;
    };
    struct Step
    {
        const char* name;
        bool running;
        size_t refreshes;
    };
    // Only the change from stopped to running asks for the lists. Repeating "running" does not,
    // and a stop makes the next start ask again.
    const Step steps[] = {
        { "the engine comes up", true, 1 },
        { "still up", true, 0 },
        { "it stops", false, 0 },
        { "it comes up again", true, 1 },
    };
    for (const auto& s : steps)
    {
        t.tell ({ Msg::EngineRunning { s.running } });
        t.app->take_messages();
        EXPECT_EQ (refreshes(), s.refreshes) << s.name;
    }

    // Nothing is recorded yet, so the first message sets JACK and system as the default. The
    // second names another current device and must leave that alone, while its two driver types
    // replace the one cached before.
    t.tell ({ Msg::Devices { { "system", "JACK", { { "JACK", { "system" } } } } } });
    t.tell ({ Msg::Devices { { "hw:0", "ALSA", { { "ALSA", { "hw:0" } }, { "JACK", { "system" } } } } } });
    t.app->take_messages();
    const bridge::base::Settings saved = bridge::base::settings::load();
    EXPECT_EQ (saved.default_driver, "JACK") << "the first list with a current device records it";
    EXPECT_EQ (saved.default_device, "system");
    EXPECT_EQ (saved.cached_types.size(), 2u) << "the cache follows the latest list";
}

TEST_F (SettingsApp, APagesAudioPreferenceSurvivesTheWindowsNextSave)
{
    AppUnderTest t; // the window has loaded its settings
    // The page's command writes the settings file while the window still holds the copy it loaded
    // earlier. If the window saved that copy as it stands, the 512 would be lost.
    const auto reply = bridge::server::dispatch ("bridge_set_audio_pref", { { "blocksize", "512" }, { "device", "hw:2" } }, 7);
    ASSERT_TRUE (reply.ok()) << reply.error();

    // Two saves from the window follow, one for the driver choice and one for the device list.
    // Neither may bring back the old buffer size.
    t.app->choose_driver ("ALSA");
    t.tell ({ Msg::Devices { { "hw:0", "ALSA", { { "ALSA", { "hw:0", "hw:2" } } } } } });
    t.app->take_messages();
    const bridge::base::Settings saved = bridge::base::settings::load();
    EXPECT_EQ (saved.blocksize, "512") << stored_file();
    EXPECT_EQ (saved.driver, "ALSA");
    EXPECT_EQ (saved.device, "Default") << "the driver choice reset the device, as it would have anyway";
    EXPECT_EQ (saved.default_device, "hw:0");
}

TEST_F (SettingsApp, FolderKindLabels)
{
    struct Case
    {
        const char* path;
        const char* kind;
        const char* label;
    };
    // The kind is decided first: a custom folder is Custom even under /usr/lib. A standard one is
    // named by its place, so both system library folders give System, a folder in a home gives
    // User, and a path that fits neither, like /vst, gives Standard.
    const Case cases[] = {
        { "/usr/lib/vst3", "standard", "System" },
        { "/usr/local/lib/vst3", "standard", "System" },
        { "/home/ann/.vst3", "standard", "User" },
        { "/vst", "standard", "Standard" },
        { "/vst", "custom", "Custom" },
        { "/usr/lib/vst3", "custom", "Custom" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (folder_kind_label ({ c.path, c.kind, "vst3-load", true, std::nullopt, false }), c.label) << c.path;
}
} // namespace
