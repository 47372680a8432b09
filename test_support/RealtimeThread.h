#pragma once

#include <cstdio>
#include <pthread.h>
#include <sched.h>

namespace tovel_test
{
/** A benchmark's --realtime: the calling thread runs SCHED_FIFO as a realtime device thread does,
    so render workers that copy its class take it on too. False, with a line on stderr, when the
    system does not allow it. */
inline bool make_thread_realtime()
{
    sched_param param {};
    param.sched_priority = 70;
    if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) != 0)
    {
        std::fprintf (stderr, "--realtime: this thread may not run SCHED_FIFO\n");
        return false;
    }
    return true;
}
} // namespace tovel_test
