#pragma once
// The one queue through which links, second launches, control requests and menu clicks reach
// the menu-bar loop on the main thread.

#include "bridge/session/core/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace bridge::shell
{
/** A request that reached the control socket, in the order of its request lines. */
enum class ControlRequest
{
    Connect,
    Settings,
    Restart,
    Quit
};

/** A click on the status item's menu. */
enum class MenuAction
{
    Settings,
    OpenLog,
    Restart,
    Quit
};

/** One request to the running bridge. */
struct LifecycleEvent
{
    /** A link, not yet checked. */
    struct Url
    {
        std::string text;
        bool operator== (const Url&) const = default;
    };
    /** A second launch asking the running copy to show itself. */
    struct Reopen
    {
        bool operator== (const Reopen&) const = default;
    };

    std::variant<Url, Reopen, ControlRequest, MenuAction> value;

    bool operator== (const LifecycleEvent&) const = default;
};

/** What the settings window gives the channel once it exists: the repaint that wakes its UI and
    the show-and-focus of its window. Both run on the thread that calls them. */
class UiContext
{
public:
    virtual ~UiContext() = default;
    /** Asks the window for one more frame (any thread). */
    virtual void request_repaint() = 0;
    /** Makes the window visible and gives it the focus (main thread). */
    virtual void show_and_focus() = 0;
};

namespace lifecycle_detail
{
    struct Shared;
}

/** The sending half; copies share the queue and the UI-context slot. */
class LifecycleSender
{
public:
    /** Queues the event and wakes the loop; once the receiver is gone the event is dropped
        with "Bridge lifecycle event loop is unavailable". Never blocks. */
    tovel_session_lib::Status send (LifecycleEvent event) const;

    /** Shows the settings window and asks for a repaint; nothing before the window exists. */
    void show_settings() const;

    /** Stores the window's UI context, releasing one stored before. */
    void set_ui_context (std::shared_ptr<UiContext> context) const;

    /** The function that wakes the menu-bar loop after each send (the loop installs it once,
        before it takes events). */
    void set_loop_waker (std::function<void()> wake) const;

private:
    friend std::pair<LifecycleSender, class LifecycleReceiver> lifecycle_channel();
    explicit LifecycleSender (std::shared_ptr<lifecycle_detail::Shared> s) : shared (std::move (s)) {}
    std::shared_ptr<lifecycle_detail::Shared> shared;
};

/** The receiving half, owned by the menu-bar loop; dropping it closes the queue. */
class LifecycleReceiver
{
public:
    LifecycleReceiver (LifecycleReceiver&&) noexcept = default;
    LifecycleReceiver& operator= (LifecycleReceiver&&) noexcept;
    ~LifecycleReceiver();

    /** The oldest queued event, without blocking. */
    std::optional<LifecycleEvent> try_receive();

private:
    friend std::pair<LifecycleSender, LifecycleReceiver> lifecycle_channel();
    explicit LifecycleReceiver (std::shared_ptr<lifecycle_detail::Shared> s) : shared (std::move (s)) {}
    void close();
    std::shared_ptr<lifecycle_detail::Shared> shared;
};

/** A new queue: its sender and its receiver. */
std::pair<LifecycleSender, LifecycleReceiver> lifecycle_channel();
} // namespace bridge::shell
