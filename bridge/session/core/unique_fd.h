#pragma once
// One owned file descriptor, closed when its owner goes.

#include <unistd.h>
#include <utility>

namespace tovel_session_lib
{
/** Owns a descriptor (or -1) and closes it on destruction or reset. */
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd (int fd) : descriptor (fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd (UniqueFd&& other) noexcept : descriptor (other.release()) {}
    UniqueFd& operator= (UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset (other.release());
        return *this;
    }
    UniqueFd (const UniqueFd&) = delete;
    UniqueFd& operator= (const UniqueFd&) = delete;

    /** The descriptor, -1 when none is held. */
    int get() const { return descriptor; }
    /** True while a descriptor is held. */
    bool valid() const { return descriptor >= 0; }
    explicit operator bool() const { return valid(); }
    /** Gives the descriptor up without closing it. */
    int release() { return std::exchange (descriptor, -1); }
    /** Closes the held descriptor and takes the given one. */
    void reset (int fd = -1)
    {
        if (descriptor >= 0)
            ::close (descriptor);
        descriptor = fd;
    }

private:
    int descriptor = -1;
};
} // namespace tovel_session_lib
