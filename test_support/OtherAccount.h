#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tovel_test
{
/** A second local account made for one test (useradd, as root) and removed after it, so that a
    test can run programs as another user of the machine. valid() is false where it cannot be
    made; failure() then says why, for the skip message. */
class OtherAccount
{
public:
    OtherAccount();
    ~OtherAccount();
    OtherAccount (const OtherAccount&) = delete;
    OtherAccount& operator= (const OtherAccount&) = delete;

    bool valid() const { return made; }
    const std::string& failure() const { return why; }
    uid_t uid() const { return id; }
    const std::string& name() const { return user; }

    /** The program's argv, run as this account (its uid and its own group, no other groups). */
    std::vector<std::string> as (const std::vector<std::string>& argv) const;

private:
    std::string user;
    uid_t id = 0;
    gid_t group = 0;
    bool made = false;
    std::string why;
};
} // namespace tovel_test
