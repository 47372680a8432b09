#pragma once
// The settings window on the desktop: a GLFW window with an OpenGL 3 context in which the
// immediate-mode toolkit draws BridgeApp's frames. Main thread only, except where a member
// says otherwise.

#include "bridge/session/core/result.h"
#include "bridge/shell/bridge_app.h"
#include "bridge/shell/lifecycle_channel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

struct GLFWwindow;

namespace bridge::shell::ui
{
class SettingsWindow;

/** The window's UI context as the lifecycle queue holds it; it may outlive the window, which
    detaches itself when it goes. */
class WindowContext : public UiContext
{
public:
    explicit WindowContext (std::function<void()> wake_loop) : wake (std::move (wake_loop)) {}

    /** Any thread: marks a frame as wanted and wakes the loop. */
    void request_repaint() override;
    /** Main thread: shows the window, when there still is one. */
    void show_and_focus() override;

    /** True once, for each run of repaint requests. */
    bool take_repaint() { return repaint.exchange (false); }
    /** Main thread: the window that show_and_focus reaches; null detaches it. */
    void attach (SettingsWindow* w) { window = w; }

private:
    std::function<void()> wake;
    std::atomic<bool> repaint { false };
    SettingsWindow* window = nullptr;
};

/** The one settings window. */
class SettingsWindow : public WindowHost
{
public:
    using Clock = std::chrono::steady_clock;

    /** Opens the display and creates the window, 560 x 420 (at least 520 x 390), titled "Tovel
        Bridge", shown and focused only when asked; then the toolkit's context with its fonts and
        theme. The error names what failed (no display, no OpenGL 3). */
    static tovel_session_lib::Result<std::unique_ptr<SettingsWindow>> create (bool show_at_start,
                                                                              std::function<void()> wake_loop);
    ~SettingsWindow() override;
    SettingsWindow (const SettingsWindow&) = delete;
    SettingsWindow& operator= (const SettingsWindow&) = delete;

    /** The context to give the lifecycle queue. */
    std::shared_ptr<WindowContext> context() const { return ui_context; }

    /** The display connection's descriptor, readable when window events arrive. */
    int connection_fd() const;
    /** True when events already read from the connection wait to be handled. */
    bool events_queued() const;
    /** Handles every waiting window event; the next frame is drawn at once. */
    void poll_events();

    /** Makes the window visible and gives it the focus. */
    void show_and_focus();
    bool visible() const;

    /** Asks for a frame now, with the few that follow an event: something shown changed. */
    void request_frame();
    /** When the next frame is due; nothing while the window is hidden or nothing asked for one. */
    std::optional<Clock::time_point> next_frame();
    /** Draws one frame of the app when one is due. */
    void draw_if_due (BridgeApp& app);

    const UiFonts& fonts() const override { return ui_fonts; }
    ImTextureID brand_texture() override;
    void repaint_within (std::chrono::milliseconds delay) override;
    void drag_window (bool starting) override;

private:
    SettingsWindow() = default;
    void draw (BridgeApp& app);
    void want_frame_at (Clock::time_point at);

    GLFWwindow* window = nullptr;
    bool toolkit_ready = false;
    bool renderer_ready = false;
    UiFonts ui_fonts;
    unsigned int brand = 0;
    std::shared_ptr<WindowContext> ui_context;
    std::optional<Clock::time_point> frame_at;
    // Frames drawn right after an event or a change, so that a click's press and release both
    // reach the toolkit and what needs a second frame (a popup's size, a new scroll range) is
    // drawn: the only frames that follow another on their own.
    int settle_frames = 0;
    int drag_window_x = 0, drag_window_y = 0;
    double drag_cursor_x = 0, drag_cursor_y = 0;
};
} // namespace bridge::shell::ui
