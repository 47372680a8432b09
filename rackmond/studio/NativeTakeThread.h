#pragma once

#include <system_error>
#include <thread>
#include <utility>

/** Starts a take writer's thread. */
struct NativeTakeThread
{
    /** False when the system cannot start another thread. */
    template <typename Body>
    static bool start (std::thread& thread, Body&& body)
    {
        try
        {
            thread = std::thread (std::forward<Body> (body));
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
};
