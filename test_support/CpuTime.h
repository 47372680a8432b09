#pragma once

#include <sys/resource.h>
#include <time.h>

namespace tovel_test
{
/** CPU time of the calling thread, in seconds: what a benchmark charges to the work it times. */
inline double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

/** User and system CPU time of the whole process, in seconds. */
inline double processCpuSeconds()
{
    rusage u {};
    getrusage (RUSAGE_SELF, &u);
    return (double) u.ru_utime.tv_sec + (double) u.ru_utime.tv_usec * 1e-6 + (double) u.ru_stime.tv_sec
         + (double) u.ru_stime.tv_usec * 1e-6;
}

/** The process's peak resident memory, in MiB. */
inline double peakResidentMegabytes()
{
    rusage u {};
    getrusage (RUSAGE_SELF, &u);
    return (double) u.ru_maxrss / 1024.0;
}
} // namespace tovel_test
