#pragma once
// Noticing a tray that comes after the bridge: a panel started after login, or one that
// restarts. Main thread only.

#include <functional>
#include <memory>

namespace bridge::shell
{
/** Calls back, from the main loop, each time a tray host may have come: a new owner of
    org.kde.StatusNotifierWatcher on the session bus, or a new manager of the X screen's system
    tray (its MANAGER message on the root window). Without a session bus or a display the
    corresponding half watches nothing. */
class TrayWatch
{
public:
    explicit TrayWatch (std::function<void()> tray_appeared);
    ~TrayWatch();
    TrayWatch (const TrayWatch&) = delete;
    TrayWatch& operator= (const TrayWatch&) = delete;

private:
    struct Native;
    std::unique_ptr<Native> native;
};
} // namespace bridge::shell
