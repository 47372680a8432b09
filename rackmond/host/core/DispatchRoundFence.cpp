#include "rackmond/host/core/DispatchRoundFence.h"

#include <juce_events/juce_events.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace
{
/** An event descriptor in JUCE's loop, written to while fences wait. The loop polls every
    descriptor once at the start of a round and then runs the callbacks of those that were ready,
    so this callback runs at most once a round. A fence made before it in a round (by a task, say)
    has its round end only with the next call; one made during it or after it, with the call after
    that, at worst one round late. */
class RoundSignal final : private juce::DeletedAtShutdown
{
public:
    RoundSignal()
    {
        if (fd >= 0)
            juce::LinuxEventLoop::registerFdCallback (fd, [this] (int) { roundEnded(); });
    }

    ~RoundSignal() override
    {
        if (fd >= 0)
        {
            juce::LinuxEventLoop::unregisterFdCallback (fd);
            ::close (fd);
        }
        clearSingletonInstance();
    }

    void wait (std::weak_ptr<bool> flag, std::function<void()> then)
    {
        waiting.push_back ({ std::move (flag), std::move (then), calls });
        signal();
    }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (RoundSignal)

private:
    struct Waiter
    {
        std::weak_ptr<bool> flag;
        std::function<void()> then;
        /** The number of calls before the fence was made. */
        uint64_t madeAfterCalls;
    };

    void signal()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (fd, &one, sizeof (one));
    }

    void roundEnded()
    {
        uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read (fd, &count, sizeof (count));
        std::vector<Waiter> passing;
        for (auto it = waiting.begin(); it != waiting.end();)
        {
            if (it->madeAfterCalls < calls)
            {
                passing.push_back (std::move (*it));
                it = waiting.erase (it);
            }
            else
                ++it;
        }
        // Fences made by the tasks below count this call as theirs.
        for (auto& waiter : passing)
            if (const auto reached = waiter.flag.lock())
            {
                *reached = true;
                if (waiter.then != nullptr)
                    waiter.then();
            }
        ++calls;
        if (! waiting.empty())
            signal();
    }

    const int fd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<Waiter> waiting;
    uint64_t calls = 0;
};

JUCE_IMPLEMENT_SINGLETON (RoundSignal)
} // namespace

DispatchRoundFence::DispatchRoundFence (std::function<void()> then)
{
    RoundSignal::getInstance()->wait (reached, std::move (then));
}
