#include "rackmond/host/device/NativeTakeMonitor.h"

#include "rackmond/host/device/NativeMonitor.h"
#include "rackmond/studio/NativeTakeCapture.h"

void NativeTakeMonitor::checkLease (NativeMonitor& monitor, NativeTakeCapture& capture)
{
    // By compare-and-swap, so that a heartbeat renewing this very lease either wins or sees it end.
    uint64_t deadline = monitor.leaseDeadline.load();
    if (deadline != 0 && NativeMonitor::steadyNowMs() >= deadline
        && monitor.leaseDeadline.compare_exchange_strong (deadline, 0))
    {
        monitor.frameLimit.store (0);
        monitor.chain.setAnalysisEnabled (false);
    }
    capture.failIf (NativeTakeCapture::leaseEnded,
                    [&monitor] { return monitor.frameLimit.load() <= monitor.framesProcessed.load(); });
}
