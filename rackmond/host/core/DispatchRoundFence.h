#pragma once

#include <functional>
#include <memory>

/** A point in the run of JUCE's event loop that has passed once the round of the loop it was made
    in has ended: every task posted before it has run, and so has every descriptor callback that
    the loop polled in that round. JUCE runs the callbacks it polled even when one that ran before
    them has unregistered them, so an object whose callback may have been polled can be destroyed
    safely only after the fence of its unregistering has passed. `then` runs when the fence passes,
    unless the fence is gone by then. Only a running loop passes fences. Message thread only. */
class DispatchRoundFence
{
public:
    explicit DispatchRoundFence (std::function<void()> then = {});

    /** True once the round this fence was made in has ended. */
    bool passed() const { return *reached; }

private:
    std::shared_ptr<bool> reached = std::make_shared<bool> (false);
};
