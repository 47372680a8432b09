#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

/** One thread of a process and its scheduling class as the kernel has it. */
struct ThreadClass
{
    int tid = 0;
    std::string name;
    int policy = -1;
    int priority = 0;
    bool realtime() const { return policy == SCHED_FIFO || policy == SCHED_RR; }
};

/** "SCHED_FIFO 20", "SCHED_OTHER" and the like. */
inline std::string class_text (int policy, int priority)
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
inline std::string class_text (const ThreadClass& t) { return class_text (t.policy, t.priority); }

/** Every thread of `pid` (0: this process) with its class, from /proc/<pid>/task/<tid>/stat,
    whose fields 40 and 41 are the realtime priority and the policy. */
inline std::vector<ThreadClass> thread_classes (pid_t pid = 0)
{
    std::vector<ThreadClass> out;
    const std::string dir = "/proc/" + (pid == 0 ? std::string ("self") : std::to_string (pid)) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator (dir, ec))
    {
        std::ifstream stat (entry.path() / "stat");
        const std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char>());
        const auto open = text.find ('('), close = text.rfind (')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        ThreadClass t;
        t.tid = std::atoi (entry.path().filename().c_str());
        t.name = text.substr (open + 1, close - open - 1);
        std::istringstream rest (text.substr (close + 2));
        std::string field;
        for (int i = 3; i <= 41 && rest >> field; ++i)
        {
            if (i == 40)
                t.priority = std::atoi (field.c_str());
            if (i == 41)
                t.policy = std::atoi (field.c_str());
        }
        out.push_back (t);
    }
    return out;
}

/** The threads whose names begin with `prefix`. */
inline std::vector<ThreadClass> threads_named (const std::vector<ThreadClass>& threads, const std::string& prefix)
{
    std::vector<ThreadClass> out;
    for (const auto& t : threads)
        if (t.name.rfind (prefix, 0) == 0)
            out.push_back (t);
    return out;
}
} // namespace tovel_test
