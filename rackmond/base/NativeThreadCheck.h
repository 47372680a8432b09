#pragma once

// Debug builds check the thread that the engine's headers name above each group of members:
// NATIVE_ASSERT_MESSAGE_THREAD() and NATIVE_ASSERT_AUDIO_THREAD() at a member's entry print the
// member and the calling thread and abort when the caller is another thread. Outside Debug builds
// (TOVEL_THREAD_CHECKS unset) they, and NativeAudioThreadScope, compile to nothing: one switch for
// every library, since JUCE's targets define NDEBUG in configurations where ours do not.
//
// The message thread is JUCE's (where the file may use JUCE and a MessageManager exists), else the
// first thread that passes a message-thread check. The audio thread is any thread inside a
// NativeAudioThreadScope: a device callback or driver opens one on entry, and so does each thread
// that renders on the device's behalf. The audio-thread check reads one thread-local counter; it
// never allocates, locks or waits.

#ifdef TOVEL_THREAD_CHECKS
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if __has_include(<juce_events/juce_events.h>)
#include <juce_events/juce_events.h>
#define NATIVE_THREAD_CHECK_HAS_JUCE 1
#endif

namespace NativeThreadCheck
{
/** How many NativeAudioThreadScope objects this thread is inside. */
inline thread_local int audioDepth = 0;
/** The message thread where no JUCE MessageManager tells it; 0 until the first check. */
inline std::atomic<pthread_t> recordedMessageThread { 0 };

[[noreturn]] inline void fail (const char* member, const char* expected) noexcept
{
    char name[32] = "?";
    pthread_getname_np (pthread_self(), name, sizeof (name));
    std::fprintf (stderr, "[rackmond] thread check: %s belongs to the %s thread, called on thread \"%s\" (%d)\n",
                  member, expected, name, (int) gettid());
    std::fflush (stderr);
    std::abort();
}

inline bool isRecordedMessageThread() noexcept
{
    const pthread_t self = pthread_self();
    pthread_t recorded = 0;
    if (recordedMessageThread.compare_exchange_strong (recorded, self))
        return true;
    return pthread_equal (recorded, self) != 0;
}

inline void checkAudioThread (const char* member) noexcept
{
    if (audioDepth <= 0)
        fail (member, "audio");
}

#if NATIVE_THREAD_CHECK_HAS_JUCE
inline void checkMessageThreadOfJuce (const char* member) noexcept
{
    const auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager != nullptr ? ! manager->isThisTheMessageThread() : ! isRecordedMessageThread())
        fail (member, "message");
}
#else
inline void checkRecordedMessageThread (const char* member) noexcept
{
    if (! isRecordedMessageThread())
        fail (member, "message");
}
#endif
} // namespace NativeThreadCheck

/** Marks the thread as the audio thread while it lives. */
class NativeAudioThreadScope
{
public:
    NativeAudioThreadScope() noexcept { ++NativeThreadCheck::audioDepth; }
    ~NativeAudioThreadScope() { --NativeThreadCheck::audioDepth; }
    NativeAudioThreadScope (const NativeAudioThreadScope&) = delete;
    NativeAudioThreadScope& operator= (const NativeAudioThreadScope&) = delete;
};

#define NATIVE_ASSERT_AUDIO_THREAD() NativeThreadCheck::checkAudioThread (__PRETTY_FUNCTION__)
#if NATIVE_THREAD_CHECK_HAS_JUCE
#define NATIVE_ASSERT_MESSAGE_THREAD() NativeThreadCheck::checkMessageThreadOfJuce (__PRETTY_FUNCTION__)
#else
#define NATIVE_ASSERT_MESSAGE_THREAD() NativeThreadCheck::checkRecordedMessageThread (__PRETTY_FUNCTION__)
#endif

#else

class NativeAudioThreadScope
{
public:
    NativeAudioThreadScope() noexcept {}
    NativeAudioThreadScope (const NativeAudioThreadScope&) = delete;
    NativeAudioThreadScope& operator= (const NativeAudioThreadScope&) = delete;
};

#define NATIVE_ASSERT_AUDIO_THREAD() ((void) 0)
#define NATIVE_ASSERT_MESSAGE_THREAD() ((void) 0)

#endif
