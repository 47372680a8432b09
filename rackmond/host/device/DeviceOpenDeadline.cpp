#include "rackmond/host/device/DeviceOpenDeadline.h"

#include "rackmond/host/core/EngineOutput.h"

#include <cstdlib>
#include <string>

DeviceOpenDeadline::DeviceOpenDeadline (std::chrono::milliseconds limit)
    : watcher ([this, limit] {
          std::unique_lock<std::mutex> hold (lock);
          if (changed.wait_for (hold, limit, [this] { return returned; }))
              return;
          const auto seconds = std::to_string ((limit.count() + 999) / 1000);
          printErrorLine ("audio device: did not open within " + seconds + " s (its driver hung)");
          std::_Exit (4);
      })
{
}

DeviceOpenDeadline::~DeviceOpenDeadline()
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        returned = true;
    }
    changed.notify_all();
    watcher.join();
}
