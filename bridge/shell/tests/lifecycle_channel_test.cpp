/*
 * Checks the queue that carries lifecycle events from senders to the event loop. Each test makes a
 * connected pair, sends, and where it matters drains the receiver with try_receive, which gives an
 * empty optional once nothing is queued. Copies of a sender feed the same queue and share its UI
 * context.
 */
#include "bridge/shell/lifecycle_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
using namespace bridge::shell;

struct CountingContext : UiContext
{
    std::atomic<int> repaints { 0 };
    std::atomic<int> shows { 0 };
    void request_repaint() override { ++repaints; }
    void show_and_focus() override { ++shows; }
};

TEST (LifecycleChannel, EventsArriveInOrderAndSendWakesTheLoop)
{
    auto [sender, receiver] = lifecycle_channel();
    int wakes = 0;
    sender.set_loop_waker ([&] { ++wakes; });

    const std::vector<LifecycleEvent> sent {
        { LifecycleEvent::Url { "tovelsession://connect?t=1" } },
        { LifecycleEvent::Reopen {} },
        { ControlRequest::Quit },
        { MenuAction::OpenLog },
    };
    for (const auto& e : sent)
        ASSERT_TRUE (sender.send (e).ok());
    EXPECT_EQ (wakes, 4);
    for (const auto& e : sent)
        EXPECT_EQ (receiver.try_receive(), e);
    EXPECT_FALSE (receiver.try_receive().has_value());
}

TEST (LifecycleChannel, RepaintOnlyOnceTheWindowExists)
{
    auto [sender, receiver] = lifecycle_channel();
    auto context = std::make_shared<CountingContext>();

    sender.show_settings(); // no window yet: nothing to show
    ASSERT_TRUE (sender.send ({ MenuAction::Settings }).ok());
    EXPECT_EQ (context->repaints, 0);

    // The context is attached through the copy, yet a send through the original repaints it,
    // taking the count from 0 to 1; show_settings then adds one show and a second repaint.
    const LifecycleSender copy = sender;
    copy.set_ui_context (context);
    ASSERT_TRUE (sender.send ({ MenuAction::Quit }).ok());
    EXPECT_EQ (context->repaints, 1);
    sender.show_settings();
    EXPECT_EQ (context->shows, 1);
    EXPECT_EQ (context->repaints, 2);
}

TEST (LifecycleChannel, SendAfterTheLoopEndedIsRefused)
{
    auto [sender, receiver] = lifecycle_channel();
    ASSERT_TRUE (sender.send ({ ControlRequest::Settings }).ok());
    {
        // Moving the receiver into this scope ends it at the brace; the binding itself would live
        // until the test returns.
        auto gone = std::move (receiver);
    }
    const auto sent = sender.send ({ ControlRequest::Quit });
    ASSERT_FALSE (sent.ok());
    EXPECT_EQ (sent.error(), "Bridge lifecycle event loop is unavailable");
}

TEST (LifecycleChannel, ManyProducersLoseNothing)
{
    auto [sender, receiver] = lifecycle_channel();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back ([s = sender] {
            for (int i = 0; i < 1000; ++i)
                (void) s.send ({ ControlRequest::Connect });
        });
    // Joining first means an empty queue really is the end: 4 threads times 1000 sends give 4000.
    for (auto& p : producers)
        p.join();
    int received = 0;
    while (receiver.try_receive())
        ++received;
    EXPECT_EQ (received, 4000);
}
} // namespace
