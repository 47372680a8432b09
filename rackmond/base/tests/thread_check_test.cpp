// The debug build's thread checks: a member entered on another thread than the one its banner
// names aborts, naming the member and the thread; on its own thread it runs.
#include "rackmond/base/NativeThreadCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace
{
#ifdef TOVEL_THREAD_CHECKS
void audioMember()
{
    NATIVE_ASSERT_AUDIO_THREAD();
}

void messageMember()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
}

/** Calls the member on a thread of its own, inside an audio-thread scope when `marked`. */
void onOwnThread (void (*member)(), bool marked)
{
    std::thread caller ([member, marked] {
        if (marked)
        {
            const NativeAudioThreadScope audioThread;
            member();
        }
        else
        {
            member();
        }
    });
    caller.join();
}
#endif

TEST (NativeThreadCheck, AMemberEnteredOnTheWrongThreadAborts)
{
#ifndef TOVEL_THREAD_CHECKS
    GTEST_SKIP() << "the checks are compiled into debug builds only";
#else
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    struct Case
    {
        const char* name;
        void (*member)();
        bool marked;
        const char* dies; // nullptr: runs
    };
    const Case cases[] = {
        { "an audio member on a thread no device marked", audioMember, false,
          "audioMember\\(\\) belongs to the audio thread, called on thread" },
        { "an audio member inside the device's scope runs", audioMember, true, nullptr },
        { "a message member on another thread than the message thread's", messageMember, false,
          "messageMember\\(\\) belongs to the message thread, called on thread" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = [&c] {
            messageMember(); // this thread is the message thread from here on
            onOwnThread (c.member, c.marked);
        };
        if (c.dies != nullptr)
            EXPECT_DEATH (run(), c.dies);
        else
            EXPECT_EXIT ((run(), std::exit (0)), testing::ExitedWithCode (0), "");
    }
#endif
}
} // namespace
