/*
 * Moves audio threads into a real-time class without making them wait for the system bus. A
 * request packs thread id and class into one word, which post leaves in a free slot before waking
 * the helper thread. The helper empties the slots, and handle tries sched_setscheduler first, then
 * RealtimeKit over D-Bus, then a better nice level for a device thread. Two counters report back
 * to other threads. Requests are accepted once start has published the helper; until then posting
 * returns false.
 */
#include "rackmond/base/NativeRealtime.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <dbus/dbus.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace
{
constexpr const char* rtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* rtkitPath = "/org/freedesktop/RealtimeKit1";
// Applies to each blocking call; a device request can make five of them, so the helper may be held
// about ten seconds.
constexpr int busTimeoutMs = 2000;
// RealtimeKit's own defaults, for a daemon that does not tell its limits.
constexpr int64_t defaultRtTimeMicroseconds = 200000;
constexpr int32_t defaultMaxPriority = 20;
constexpr int32_t defaultMinNice = -15;
constexpr int32_t wantedNice = -11;

/** A request word: thread id << 32 | device flag << 16 | policy << 8 | priority; 0 is an empty slot. */
constexpr uint64_t requestWord (pid_t tid, bool device, int policy, int priority) noexcept
{
    // Device thread 4242 asking for SCHED_FIFO (1) at 20 gives 0x0000109200010114. A real thread
    // id is above zero, so a request never equals the empty slot.
    return ((uint64_t) (uint32_t) tid << 32) | ((uint64_t) (device ? 1 : 0) << 16) | ((uint64_t) (policy & 0xff) << 8)
           | (uint64_t) (priority & 0xff);
}

/** The helper of the process. Audio threads post into `slots` (compare-and-swap from 0) and then
    move `wakeWord` and wake it; the helper reads the word, empties every slot (exchange), handles
    what it found and sleeps while the word stays as read, so a post after its read wakes it at
    once. All else is the helper thread's own. */
class Helper
{
public:
    static constexpr int ringSize = 32;

    bool post (uint64_t word) noexcept
    {
        for (auto& slot : slots)
        {
            // Set again for each slot, because a failed exchange overwrites it with the word found
            // there.
            uint64_t empty = 0;
            if (slot.compare_exchange_strong (empty, word))
            {
                // Moved after the slot is filled: a helper about to sleep on the older value
                // returns from the futex wait and scans again.
                wakeWord.fetch_add (1);
                syscall (SYS_futex, reinterpret_cast<uint32_t*> (&wakeWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
                return true;
            }
        }
        return false;
    }

    void run()
    {
        pthread_setname_np (pthread_self(), "rackmond-rt");
        for (;;)
        {
            // Read before the slots are emptied; read after them, a post landing between scan and
            // read would be slept through.
            const uint32_t seen = wakeWord.load();
            for (auto& slot : slots)
                if (const uint64_t word = slot.exchange (0); word != 0)
                {
                    handle ((pid_t) (word >> 32), ((word >> 16) & 1) != 0, (int) ((word >> 8) & 0xff), (int) (word & 0xff));
                    // Counted after handle, so whoever sees the request counted also sees any
                    // change it made to changeCount.
                    handled.fetch_add (1);
                }
            syscall (SYS_futex, reinterpret_cast<uint32_t*> (&wakeWord), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        }
    }

    std::array<std::atomic<uint64_t>, ringSize> slots {};
    std::atomic<uint32_t> wakeWord { 0 };
    std::atomic<uint32_t> changeCount { 0 };
    std::atomic<uint64_t> handled { 0 };

private:
    void handle (pid_t tid, bool device, int policy, int priority)
    {
        const int current = sched_getscheduler (tid);
        if (current < 0)
            return; // the thread has ended
        if (device)
        {
            if (NativeRealtime::isRealtimePolicy (current & ~SCHED_RESET_ON_FORK))
                return; // a realtime JACK's thread, or one made so before
            policy = SCHED_FIFO;
            priority = allowedPriority();
        }
        sched_param param {};
        param.sched_priority = priority;
        // With the reset flag, threads and processes this one creates start in the ordinary class
        // instead of inheriting real-time scheduling.
        if (sched_setscheduler (tid, policy | SCHED_RESET_ON_FORK, &param) == 0)
        {
            changeCount.fetch_add (1);
            return;
        }
        // The thread ended after the check above; returning here keeps the single message for a
        // real refusal.
        if (errno == ESRCH)
            return;
        // Worded before the bus calls, which may overwrite errno.
        const std::string refused = schedulerRefusal (policy, priority, errno);
        std::string rtkitError;
        if (askRealtimeKit (tid, priority, rtkitError))
        {
            changeCount.fetch_add (1);
            return;
        }
        const bool niced = device && askHighPriority (tid);
        if (niced)
            changeCount.fetch_add (1);
        tellOnce (device, refused, rtkitError, niced);
    }

    static int allowedPriority()
    {
        rlimit limit {};
        // A limit of 10 gives 10, a limit of 95 gives 20. Zero also gives 20, so a privileged
        // process still gets it and otherwise the refusal is reported.
        if (getrlimit (RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
            || limit.rlim_cur >= (rlim_t) NativeRealtime::audioPriority || limit.rlim_cur == 0)
            return NativeRealtime::audioPriority; // with no limit at all, only privileges can allow it
        return (int) limit.rlim_cur;
    }

    static std::string schedulerRefusal (int policy, int priority, int error)
    {
        rlimit limit {};
        if (getrlimit (RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur == 0)
            return "RLIMIT_RTPRIO is 0";
        return NativeRealtime::describe (policy, priority) + " was refused (" + std::strerror (error) + ")";
    }

    // ---- RealtimeKit ------------------------------------------------------------------------------

    bool connected (std::string& error)
    {
        if (bus != nullptr && dbus_connection_get_is_connected (bus))
            return true;
        // Releases a connection that was lost, so opening a new one does not leak it.
        dropBus();
        static std::once_flag threadsOnce;
        std::call_once (threadsOnce, [] { dbus_threads_init_default(); });
        DBusError e;
        dbus_error_init (&e);
        // A private connection, since libdbus does not let an application close the shared one as
        // dropBus does.
        bus = dbus_bus_get_private (DBUS_BUS_SYSTEM, &e);
        if (bus == nullptr)
        {
            error = std::string ("no system bus (") + (e.message != nullptr ? e.message : "unknown error") + ")";
            dbus_error_free (&e);
            return false;
        }
        // libdbus otherwise ends the whole process when the system bus goes away.
        dbus_connection_set_exit_on_disconnect (bus, false);
        return true;
    }

    void dropBus()
    {
        if (bus == nullptr)
            return;
        dbus_connection_close (bus);
        dbus_connection_unref (bus);
        bus = nullptr;
    }

    /** Sends `call` (taking it over) and returns the reply, or null with `error` set. */
    DBusMessage* send (DBusMessage* call, std::string& error)
    {
        if (call == nullptr)
        {
            error = "out of memory";
            return nullptr;
        }
        DBusError e;
        dbus_error_init (&e);
        // An error reply from the daemon also comes back as null, with its text in e.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block (bus, call, busTimeoutMs, &e);
        // The call's reference is dropped on success and failure alike; callers own just the
        // reply.
        dbus_message_unref (call);
        if (reply == nullptr)
        {
            error = e.message != nullptr ? e.message : "no reply";
            dbus_error_free (&e);
        }
        return reply;
    }

    /** A numeric property of RealtimeKit, or `fallback` when it does not tell. */
    template <typename Number>
    Number property (const char* name, int type, Number fallback)
    {
        DBusMessage* call = dbus_message_new_method_call (rtkitName, rtkitPath, "org.freedesktop.DBus.Properties", "Get");
        if (call != nullptr)
        {
            const char* interface = rtkitName;
            dbus_message_append_args (call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        }
        std::string ignored;
        DBusMessage* reply = send (call, ignored);
        if (reply == nullptr)
            return fallback;
        Number value = fallback;
        DBusMessageIter iter, variant;
        if (dbus_message_iter_init (reply, &iter) && dbus_message_iter_get_arg_type (&iter) == DBUS_TYPE_VARIANT)
        {
            dbus_message_iter_recurse (&iter, &variant);
            // The type must match Number: the basic value is written straight into it, so another
            // width would overrun or half fill it.
            if (dbus_message_iter_get_arg_type (&variant) == type)
                dbus_message_iter_get_basic (&variant, &value);
        }
        dbus_message_unref (reply);
        return value;
    }

    bool askRealtimeKit (pid_t tid, int priority, std::string& error)
    {
        if (! connected (error))
            return false;
        // RealtimeKit grants nothing to a process whose realtime threads could run for ever.
        const int64_t rtTimeMax = property<int64_t> ("RTTimeUSecMax", DBUS_TYPE_INT64, defaultRtTimeMicroseconds);
        rlimit limit {};
        // Limits already at or below the maximum are left alone. An unlimited hard limit with a
        // maximum of 200000 becomes 200000 for both.
        if (getrlimit (RLIMIT_RTTIME, &limit) == 0 && rtTimeMax > 0
            && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > (rlim_t) rtTimeMax || limit.rlim_cur > (rlim_t) rtTimeMax))
        {
            // The hard limit goes down too, for the whole process, and without privileges it
            // cannot be raised again.
            limit.rlim_cur = limit.rlim_max = std::min<rlim_t> (limit.rlim_max, (rlim_t) rtTimeMax);
            setrlimit (RLIMIT_RTTIME, &limit);
        }
        const int32_t most = property<int32_t> ("MaxRealtimePriority", DBUS_TYPE_INT32, defaultMaxPriority);
        const uint64_t thread = (uint64_t) tid;
        // Asking for 20 where the daemon allows 10 sends 10; the floor of 1 is the lowest
        // real-time priority.
        const uint32_t granted = (uint32_t) std::max (1, std::min<int> (priority, most));
        DBusMessage* call = dbus_message_new_method_call (rtkitName, rtkitPath, rtkitName, "MakeThreadRealtime");
        if (call != nullptr)
            dbus_message_append_args (call, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &granted, DBUS_TYPE_INVALID);
        DBusMessage* reply = send (call, error);
        if (reply == nullptr)
        {
            // A refusal keeps the connection for the next request; a lost one is dropped so that
            // connected opens another.
            if (! dbus_connection_get_is_connected (bus))
                dropBus();
            return false;
        }
        dbus_message_unref (reply);
        return true;
    }

    bool askHighPriority (pid_t tid)
    {
        std::string ignored;
        if (! connected (ignored))
            return false;
        // Lower nice is stronger, so the larger value is the weaker: -11 against a minimum of -15
        // gives -11, against -5 gives -5.
        const int32_t nice = std::max (wantedNice, property<int32_t> ("MinNiceLevel", DBUS_TYPE_INT32, defaultMinNice));
        const uint64_t thread = (uint64_t) tid;
        DBusMessage* call = dbus_message_new_method_call (rtkitName, rtkitPath, rtkitName, "MakeThreadHighPriority");
        if (call != nullptr)
            dbus_message_append_args (call, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_INT32, &nice, DBUS_TYPE_INVALID);
        DBusMessage* reply = send (call, ignored);
        if (reply == nullptr)
            return false;
        dbus_message_unref (reply);
        niceGranted = nice;
        return true;
    }

    void tellOnce (bool device, const std::string& refused, const std::string& rtkitError, bool niced)
    {
        // One message for the process, from whichever request fails first, device or worker.
        if (told)
            return;
        told = true;
        std::string text = std::string ("[rackmond] ") + (device ? "the audio device's thread" : "a render worker")
                           + " is not real-time: SCHED_FIFO is not allowed (" + refused + ") and RealtimeKit did not grant it ("
                           + rtkitError + ")";
        if (niced)
            text += "; it runs at nice " + std::to_string (niceGranted) + " instead";
        text += ". Other programs may delay it and the audio may drop out. To allow it, give the user a realtime "
                "priority limit (the audio group, whose /etc/security/limits.d/audio.conf holds \"@audio - rtprio 95\": "
                "add the user to it and log in again) or run RealtimeKit (Debian's rtkit package).\n";
        std::fputs (text.c_str(), stderr);
        std::fflush (stderr);
    }

    DBusConnection* bus = nullptr;
    bool told = false;
    int32_t niceGranted = 0;
};

// Null until start has a running thread. The release store and acquire loads make the constructed
// Helper visible to posting threads.
std::atomic<Helper*> helper { nullptr };

bool post (uint64_t word) noexcept
{
    auto* h = helper.load (std::memory_order_acquire);
    return h != nullptr && h->post (word);
}
} // namespace

void NativeRealtime::start()
{
    static std::once_flag once;
    std::call_once (once, [] {
        // Lives as long as the process: it sleeps between requests and owns nothing to tear down.
        auto* h = new Helper();
        // Caught inside the lambda, so the once flag counts as used: a failed start is not tried
        // again by later calls.
        try
        {
            std::thread ([h] { h->run(); }).detach();
        }
        catch (const std::system_error&)
        {
            delete h;
            return; // no helper: threads stay as they are
        }
        helper.store (h, std::memory_order_release);
    });
}

bool NativeRealtime::requestDeviceThread() noexcept
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // Reads the kernel's class for the calling thread, so a thread already real-time returns true
    // without using a slot.
    if (isRealtimePolicy (sched_getscheduler (0) & ~SCHED_RESET_ON_FORK))
        return true;
    // The helper acts on this thread from outside, which takes the kernel's id, not the pthread
    // handle.
    return post (requestWord (gettid(), true, SCHED_FIFO, audioPriority));
}

bool NativeRealtime::requestClass (int policy, int priority) noexcept
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // Any other policy returns false before a slot is used, since handle would apply it as given.
    return isRealtimePolicy (policy) && post (requestWord (gettid(), false, policy, priority));
}

uint32_t NativeRealtime::changes() noexcept
{
    auto* h = helper.load (std::memory_order_acquire);
    return h != nullptr ? h->changeCount.load (std::memory_order_acquire) : 0;
}

uint64_t NativeRealtime::requestsHandled() noexcept
{
    auto* h = helper.load (std::memory_order_acquire);
    return h != nullptr ? h->handled.load() : 0;
}

void NativeRealtime::readThisThread (int& policy, int& priority) noexcept
{
    const int p = sched_getscheduler (0);
    sched_param param {};
    // On failure both arguments stay as the caller set them; readSchedulingClass relies on that
    // with its preset -1.
    if (p < 0 || sched_getparam (0, &param) != 0)
        return;
    policy = p & ~SCHED_RESET_ON_FORK;
    priority = param.sched_priority;
}

bool NativeRealtime::isRealtimePolicy (int policy) noexcept
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

std::string NativeRealtime::describe (int policy, int priority)
{
    switch (policy)
    {
        case SCHED_FIFO: return "SCHED_FIFO " + std::to_string (priority);
        case SCHED_RR: return "SCHED_RR " + std::to_string (priority);
        case SCHED_OTHER: return "SCHED_OTHER";
        case SCHED_BATCH: return "SCHED_BATCH";
        case SCHED_IDLE: return "SCHED_IDLE";
        default: return "policy " + std::to_string (policy);
    }
}
