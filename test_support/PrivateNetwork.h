#pragma once

#include <string>

namespace tovel_test
{
/** A network namespace of its own with loopback up, so that several programs of one test share
    a private 127.0.0.1 (and its port 47823). Needs root; valid() is false otherwise. Programs
    started on a thread while it is inside (an Inside alive there) run in the namespace, and the
    thread's own sockets are made there. */
class PrivateNetwork
{
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork (const PrivateNetwork&) = delete;
    PrivateNetwork& operator= (const PrivateNetwork&) = delete;

    bool valid() const { return ns >= 0; }
    /** Why it could not be made. */
    const std::string& failure() const { return why; }

    /** The calling thread is inside the namespace for its lifetime. */
    class Inside
    {
    public:
        explicit Inside (const PrivateNetwork& network);
        ~Inside();
        Inside (const Inside&) = delete;
        Inside& operator= (const Inside&) = delete;

    private:
        int original = -1;
    };

private:
    int ns = -1;
    std::string why;
};
} // namespace tovel_test
