#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace host_test
{
/** Collects what the engine prints on standard output while it lives; a thread keeps the pipe
    drained, so no line is lost however much is printed. */
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush (stdout);
        saved = ::dup (1);
        int fds[2];
        EXPECT_EQ (::pipe2 (fds, O_CLOEXEC), 0);
        ::dup2 (fds[1], 1);
        ::close (fds[1]);
        drainer = std::thread ([this, readEnd = fds[0]] {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read (readEnd, chunk, sizeof chunk)) > 0)
            {
                const std::lock_guard<std::mutex> hold (lock);
                text.append (chunk, (size_t) n);
            }
            ::close (readEnd);
        });
    }
    ~StdoutCapture() { finish(); }
    /** What the pipe has given so far. */
    std::string sofar()
    {
        std::fflush (stdout);
        const std::lock_guard<std::mutex> hold (lock);
        return text;
    }
    /** Restores standard output and returns everything printed meanwhile. */
    std::string finish()
    {
        if (saved >= 0)
        {
            std::fflush (stdout);
            ::dup2 (saved, 1); // closes the pipe's last write end: the drainer sees the end
            ::close (saved);
            saved = -1;
            drainer.join();
        }
        return text;
    }

private:
    int saved = -1;
    std::thread drainer;
    std::mutex lock;
    std::string text;
};
} // namespace host_test
