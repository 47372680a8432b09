#pragma once
// Looking at another process's window on the X server: finding it by process and class,
// whether it is on screen, its pixels (through XComposite, so that windows of other tests
// lying on top of it do not get into the picture) and the frames its program draws into it
// (through XDamage).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace shell_test
{
/** 8-bit RGB pixels, rows top to bottom. */
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    const std::uint8_t* at (int x, int y) const { return &rgb[static_cast<size_t> ((y * width + x) * 3)]; }
};

/** A rectangle of a picture. */
struct Area
{
    int x, y, width, height;
};

/** The number of different colours in the area. */
inline size_t colour_count (const Picture& p, Area a)
{
    std::vector<bool> seen (1 << 15);
    size_t count = 0;
    for (int y = a.y; y < a.y + a.height && y < p.height; ++y)
        for (int x = a.x; x < a.x + a.width && x < p.width; ++x)
        {
            const auto* c = p.at (x, y);
            const size_t key = ((c[0] >> 3) << 10) | ((c[1] >> 3) << 5) | (c[2] >> 3);
            if (! seen[key])
                seen[key] = true, ++count;
        }
    return count;
}

/** The number of pixels of the area that differ between two pictures of the same size. */
inline size_t changed_pixels (const Picture& a, const Picture& b, Area area)
{
    size_t changed = 0;
    for (int y = area.y; y < area.y + area.height && y < a.height && y < b.height; ++y)
        for (int x = area.x; x < area.x + area.width && x < a.width && x < b.width; ++x)
            for (int k = 0; k < 3; ++k)
                if (std::abs (a.at (x, y)[k] - b.at (x, y)[k]) > 24)
                {
                    ++changed;
                    break;
                }
    return changed;
}

/** Pixels of the area close to the colour. */
inline size_t pixels_near (const Picture& p, Area a, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    size_t count = 0;
    for (int y = a.y; y < a.y + a.height && y < p.height; ++y)
        for (int x = a.x; x < a.x + a.width && x < p.width; ++x)
        {
            const auto* c = p.at (x, y);
            if (std::abs (c[0] - r) < 40 && std::abs (c[1] - g) < 40 && std::abs (c[2] - b) < 40)
                ++count;
        }
    return count;
}

inline bool write_png (const std::filesystem::path& file, const Picture& p)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32> (p.width);
    image.height = static_cast<png_uint_32> (p.height);
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file (&image, file.c_str(), 0, p.rgb.data(), 0, nullptr) != 0;
}

/** The test's own connection to $DISPLAY. */
class XScreen
{
public:
    /** The display of DISPLAY, or the one named. */
    explicit XScreen (const char* name = nullptr) : display (XOpenDisplay (name))
    {
        // Other tests' windows on the same server come and go between a tree query and a read of
        // one of them: such a window is skipped, where Xlib's default handler would end the test.
        XSetErrorHandler ([] (Display*, XErrorEvent* error) {
            if (error->error_code != BadWindow && error->error_code != BadDrawable && error->error_code != BadMatch)
                std::fprintf (stderr, "X error %d (request %d)\n", error->error_code, error->request_code);
            return 0;
        });
    }
    ~XScreen()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }
    XScreen (const XScreen&) = delete;
    XScreen& operator= (const XScreen&) = delete;

    bool open() const { return display != nullptr; }

    /** The top-level window of the process whose class is `window_class`. */
    std::optional<Window> window_of (pid_t pid, const std::string& window_class)
    {
        return search (DefaultRootWindow (display), pid, window_class);
    }

    bool viewable (Window window)
    {
        XWindowAttributes attributes {};
        return XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    /** The window's inner size. */
    std::pair<int, int> size (Window window)
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes (display, window, &attributes);
        return { attributes.width, attributes.height };
    }

    /** Asks the window to close, as a window manager's close button does. */
    void request_close (Window window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long> (XInternAtom (display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (display, window, False, NoEventMask, &event);
        XFlush (display);
    }

    /** Keeps the window's contents off screen from now on; its program must draw again before
        a capture shows anything. */
    bool redirect (Window window)
    {
        int event = 0, error = 0;
        if (! XCompositeQueryExtension (display, &event, &error))
            return false;
        XCompositeRedirectWindow (display, window, CompositeRedirectAutomatic);
        XSync (display, False);
        return true;
    }

    /** The window's pixels, as last drawn (after redirect). */
    std::optional<Picture> capture (Window window)
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (display, window, &attributes) == 0 || attributes.width <= 0 || attributes.height <= 0)
            return std::nullopt;
        const int width = attributes.width, height = attributes.height;
        // A pixmap has no visual of its own: the window's says where the colours lie.
        const Visual* visual = attributes.visual;
        const Pixmap pixmap = XCompositeNameWindowPixmap (display, window);
        XImage* image = XGetImage (display, pixmap, 0, 0, static_cast<unsigned> (width), static_cast<unsigned> (height),
                                   AllPlanes, ZPixmap);
        XFreePixmap (display, pixmap);
        if (image == nullptr)
            return std::nullopt;
        Picture picture { width, height, std::vector<std::uint8_t> (static_cast<size_t> (width * height * 3)) };
        const auto channel = [] (unsigned long pixel, unsigned long mask) {
            int shift = 0;
            while (mask != 0 && (mask & 1) == 0)
                mask >>= 1, ++shift;
            return static_cast<std::uint8_t> (((pixel >> shift) & mask) * 255 / (mask == 0 ? 1 : mask));
        };
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const unsigned long pixel = XGetPixel (image, x, y);
                auto* out = &picture.rgb[static_cast<size_t> ((y * width + x) * 3)];
                out[0] = channel (pixel, visual->red_mask);
                out[1] = channel (pixel, visual->green_mask);
                out[2] = channel (pixel, visual->blue_mask);
            }
        XDestroyImage (image);
        return picture;
    }

    /** Starts counting the frames drawn into the window (redirected first): a burst of damage
        is one frame, as a frame reaches the server in one or a few images. Every damage is
        reported, so frames are counted right however seldom they are read. */
    bool count_frames (Window window)
    {
        int error = 0;
        if (! XDamageQueryExtension (display, &damage_event, &error))
            return false;
        damage = XDamageCreate (display, window, XDamageReportRawRectangles);
        XSync (display, False);
        return true;
    }

    /** The frames counted so far. */
    size_t frames_drawn()
    {
        while (XPending (display) > 0)
        {
            XEvent event {};
            XNextEvent (display, &event);
            if (event.type != damage_event + XDamageNotify)
                continue;
            const auto& notify = reinterpret_cast<const XDamageNotifyEvent&> (event);
            if (frames == 0 || notify.timestamp - last_damage > FRAME_GAP_MS)
            {
                ++frames;
                last_frame_at = std::chrono::steady_clock::now();
            }
            last_damage = notify.timestamp;
        }
        return frames;
    }
    /** When frames_drawn() last counted a new frame. */
    std::chrono::steady_clock::time_point last_frame() const { return last_frame_at; }

    /** Sends the window a pointer motion to (x, y), as the server would: input only it sees. */
    void send_motion (Window window, int x, int y)
    {
        XEvent event {};
        event.xmotion.type = MotionNotify;
        event.xmotion.window = window;
        event.xmotion.root = DefaultRootWindow (display);
        event.xmotion.x = x;
        event.xmotion.y = y;
        event.xmotion.same_screen = True;
        XSendEvent (display, window, False, PointerMotionMask, &event);
        XFlush (display);
    }

    Display* connection() const { return display; }

private:
    // Damage of one frame arrives within a few milliseconds; frames lie further apart.
    static constexpr Time FRAME_GAP_MS = 5;

    std::optional<Window> search (Window parent, pid_t pid, const std::string& window_class)
    {
        Window root = 0, up = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree (display, parent, &root, &up, &children, &count) == 0)
            return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < count && ! found; ++i)
        {
            if (pid_of (children[i]) == pid && class_of (children[i]) == window_class)
                found = children[i];
            else
                found = search (children[i], pid, window_class);
        }
        if (children != nullptr)
            XFree (children);
        return found;
    }

    pid_t pid_of (Window window)
    {
        const Atom property = XInternAtom (display, "_NET_WM_PID", True);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        if (property != None
            && XGetWindowProperty (display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left, &data) == Success
            && data != nullptr && items == 1)
            pid = static_cast<pid_t> (*reinterpret_cast<unsigned long*> (data));
        if (data != nullptr)
            XFree (data);
        return pid;
    }

    std::string class_of (Window window)
    {
        XClassHint hint {};
        if (XGetClassHint (display, window, &hint) == 0)
            return {};
        std::string name = hint.res_class != nullptr ? hint.res_class : "";
        XFree (hint.res_name);
        XFree (hint.res_class);
        return name;
    }

    Display* display;
    int damage_event = 0;
    Damage damage = 0;
    size_t frames = 0;
    Time last_damage = 0;
    std::chrono::steady_clock::time_point last_frame_at;
};
} // namespace shell_test
