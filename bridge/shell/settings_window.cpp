/*
 * Runs a desktop window whose frames are drawn on demand, not continuously. Events, repaint
 * requests and the app itself ask for a frame by setting one due time; the main loop reads it
 * through next_frame and calls draw_if_due, which draws and may schedule a follow-up. Other
 * threads reach the window only through WindowContext, whose atomic flag next_frame collects.
 * Construction goes through create, and the destructor undoes as much of it as was completed.
 */
#include "bridge/shell/settings_window.h"

#include "bridge/shell/brand_mark.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <string>

namespace bridge::shell::ui
{
namespace
{
    using namespace std::chrono_literals;

    constexpr int WIDTH = 560, HEIGHT = 420, MIN_WIDTH = 520, MIN_HEIGHT = 390;
    constexpr auto SETTLE_INTERVAL = 16ms;
    // One request gives four frames in all: the one asked for and three more, 16 ms apart.
    constexpr int SETTLE_FRAMES = 3;

    // GLFW reports errors through a callback; the last one names what went wrong.
    std::string LAST_GLFW_ERROR;

    void remember_glfw_error (int, const char* text) { LAST_GLFW_ERROR = text != nullptr ? text : "unknown error"; }

    // Closing only hides the window, so its context, fonts and textures stay ready for the next
    // show. The close flag is cleared because GLFW has already set it when this runs.
    void hide_instead_of_closing (GLFWwindow* window)
    {
        glfwSetWindowShouldClose (window, GLFW_FALSE);
        glfwHideWindow (window);
    }
} // namespace

void WindowContext::request_repaint()
{
    // The flag is set before the wake-up, so that the woken loop finds it. Requests made before
    // the loop looks merge into one.
    repaint.store (true);
    if (wake)
        wake();
}

void WindowContext::show_and_focus()
{
    if (window != nullptr)
        window->show_and_focus();
}

tovel_session_lib::Result<std::unique_ptr<SettingsWindow>> SettingsWindow::create (bool show_at_start,
                                                                                   std::function<void()> wake_loop)
{
    // Installed ahead of glfwInit so that the reason for a failed start is caught too.
    glfwSetErrorCallback (remember_glfw_error);
    LAST_GLFW_ERROR.clear();
    glfwInitHint (GLFW_JOYSTICK_HAT_BUTTONS, GLFW_FALSE);
    if (glfwInit() == GLFW_FALSE)
        return tovel_session_lib::error (LAST_GLFW_ERROR.empty() ? "the display could not be opened" : LAST_GLFW_ERROR);

    std::unique_ptr<SettingsWindow> self (new SettingsWindow());
    glfwDefaultWindowHints();
    // OpenGL 3.0 is the version that goes with the "#version 130" shaders requested below.
    glfwWindowHint (GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint (GLFW_CONTEXT_VERSION_MINOR, 0);
    // Created hidden, so that no unfinished window appears while fonts and renderer load; it is
    // shown at the very end, if at all.
    glfwWindowHint (GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint (GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHintString (GLFW_X11_CLASS_NAME, "Tovel Session Bridge");
    glfwWindowHintString (GLFW_X11_INSTANCE_NAME, "tovel-bridge");
    self->window = glfwCreateWindow (WIDTH, HEIGHT, "Tovel Bridge", nullptr, nullptr);
    if (self->window == nullptr)
    {
        // Copied before the shutdown, which could report an error of its own and overwrite the
        // text.
        const std::string why = LAST_GLFW_ERROR.empty() ? "the window could not be created" : LAST_GLFW_ERROR;
        glfwTerminate();
        return tovel_session_lib::error (why);
    }
    glfwSetWindowSizeLimits (self->window, MIN_WIDTH, MIN_HEIGHT, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwSetWindowCloseCallback (self->window, hide_instead_of_closing);
    // The renderer set-up and the swap interval act on the current context, so this has to come
    // before both.
    glfwMakeContextCurrent (self->window);
    // Swaps never wait for the screen: the loop must not block on them.
    glfwSwapInterval (0);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without these names the toolkit keeps no layout or log file in the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    self->ui_fonts = load_fonts (io);
    apply_theme (ImGui::GetStyle());
    // The two ready flags tell the destructor how far this got: when the OpenGL part fails, the
    // GLFW part and the toolkit's context are still taken down, but not a renderer that never
    // started.
    self->toolkit_ready = true;
    ImGui_ImplGlfw_InitForOpenGL (self->window, true);
    if (! ImGui_ImplOpenGL3_Init ("#version 130"))
        return tovel_session_lib::error ("OpenGL 3 is not available for the settings window");
    self->renderer_ready = true;

    self->ui_context = std::make_shared<WindowContext> (std::move (wake_loop));
    self->ui_context->attach (self.get());
    if (show_at_start)
        self->show_and_focus();
    return self;
}

// Takes things down in reverse. The shared context is detached first, since the queue may still
// hold it; the texture and the renderer go while the OpenGL context is current, the toolkit's
// context after both of its back ends, and the window last before GLFW itself.
SettingsWindow::~SettingsWindow()
{
    if (ui_context)
        ui_context->attach (nullptr);
    if (toolkit_ready)
    {
        glfwMakeContextCurrent (window);
        if (brand != 0)
            glDeleteTextures (1, &brand);
        if (renderer_ready)
            ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    if (window != nullptr)
        glfwDestroyWindow (window);
    glfwTerminate();
}

int SettingsWindow::connection_fd() const { return ConnectionNumber (glfwGetX11Display()); }

// Looks only at events already in memory. The descriptor does not turn readable for those, so a
// loop that sleeps on it must ask here first or leave them waiting.
bool SettingsWindow::events_queued() const { return XEventsQueued (glfwGetX11Display(), QueuedAlready) > 0; }

void SettingsWindow::poll_events()
{
    glfwPollEvents();
    request_frame();
}

void SettingsWindow::request_frame()
{
    settle_frames = SETTLE_FRAMES;
    want_frame_at (Clock::now());
}

void SettingsWindow::show_and_focus()
{
    glfwShowWindow (window);
    glfwFocusWindow (window);
    want_frame_at (Clock::now());
}

bool SettingsWindow::visible() const { return glfwGetWindowAttrib (window, GLFW_VISIBLE) == GLFW_TRUE; }

// The earliest wish wins: with a frame due in 16 ms, a call for 500 ms changes nothing.
void SettingsWindow::want_frame_at (Clock::time_point at)
{
    if (! frame_at || at < *frame_at)
        frame_at = at;
}

// Not a plain query: it also turns a pending repaint request into a due time. That happens before
// the visibility test, so a request made while the window is hidden is kept and falls due once it
// is shown.
std::optional<SettingsWindow::Clock::time_point> SettingsWindow::next_frame()
{
    if (ui_context->take_repaint())
        want_frame_at (Clock::now());
    if (! visible())
        return std::nullopt;
    return frame_at;
}

void SettingsWindow::draw_if_due (BridgeApp& app)
{
    const auto due = next_frame();
    if (! due || Clock::now() < *due)
        return;
    // Cleared before drawing, because the app may call repaint_within during the frame; clearing
    // afterwards would lose that wish.
    frame_at.reset();
    draw (app);
    if (settle_frames > 0)
    {
        --settle_frames;
        want_frame_at (Clock::now() + SETTLE_INTERVAL);
    }
}

// Both back ends must start their frame before the toolkit starts its own, and the app's widgets
// belong between NewFrame and Render.
void SettingsWindow::draw (BridgeApp& app)
{
    glfwMakeContextCurrent (window);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    app.ui (*this);
    ImGui::Render();
    int width = 0, height = 0;
    // The viewport needs pixels, which can differ from the window's size on a scaled display.
    glfwGetFramebufferSize (window, &width, &height);
    glViewport (0, 0, width, height);
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor (background.x, background.y, background.z, 1.0f);
    glClear (GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData (ImGui::GetDrawData());
    glfwSwapBuffers (window);
}

// Uploaded on first use and kept until the destructor. It needs the OpenGL context to be current,
// as it is while draw runs the app's code.
ImTextureID SettingsWindow::brand_texture()
{
    if (brand == 0)
    {
        glGenTextures (1, &brand);
        glBindTexture (GL_TEXTURE_2D, brand);
        // Only level 0 is uploaded, and the default minifying filter expects smaller levels too;
        // without this line the texture would be incomplete and would not show.
        glTexParameteri (GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri (GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei (GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D (GL_TEXTURE_2D, 0, GL_RGBA, BRAND_MARK_SIZE, BRAND_MARK_SIZE, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      brand_mark_rgba().data());
    }
    return reinterpret_cast<ImTextureID> (static_cast<std::intptr_t> (brand));
}

void SettingsWindow::repaint_within (std::chrono::milliseconds delay) { want_frame_at (Clock::now() + delay); }

// A drag begins with one call with starting true, which stores the window and cursor positions;
// each later call moves the window by the cursor's distance from there. With the window at 100,100
// and the cursor at 120,110 on the screen, a move to 150,130 puts the window at 130,120.
void SettingsWindow::drag_window (bool starting)
{
    double cursor_x = 0, cursor_y = 0;
    int x = 0, y = 0;
    glfwGetCursorPos (window, &cursor_x, &cursor_y);
    glfwGetWindowPos (window, &x, &y);
    // The cursor on the screen: the window moves under it, so its own coordinates would drift.
    const double screen_x = x + cursor_x, screen_y = y + cursor_y;
    if (starting)
    {
        drag_window_x = x, drag_window_y = y;
        drag_cursor_x = screen_x, drag_cursor_y = screen_y;
        return;
    }
    // Measured from the start of the drag, not from the last step, so cut-off fractions do not add
    // up.
    glfwSetWindowPos (window, drag_window_x + static_cast<int> (screen_x - drag_cursor_x),
                      drag_window_y + static_cast<int> (screen_y - drag_cursor_y));
}
} // namespace bridge::shell::ui
