/*
 * Adds a system account for the life of one object and wraps commands so that they run under it.
 * The constructor creates the account, looks up its ids and tries a program as that user; the
 * destructor removes the account only if all of that succeeded.
 */
#include "test_support/OtherAccount.h"

#include "test_support/ChildProcess.h"

#include <pwd.h>
#include <unistd.h>

namespace tovel_test
{
OtherAccount::OtherAccount()
{
    if (::geteuid() != 0)
    {
        why = "adding a second account needs root";
        return;
    }
    // Unique per test process, so that tests running side by side never share an account.
    user = "tovel-t" + std::to_string (::getpid());
    const auto added = runProgram ({ "useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", user },
                                   {}, 60s);
    if (added.exitCode != 0)
    {
        why = "useradd " + user + " failed: " + added.err + added.out;
        return;
    }
    const passwd* entry = ::getpwnam (user.c_str());
    if (entry == nullptr)
    {
        why = "useradd made no entry for " + user;
        (void) runProgram ({ "userdel", user }, {}, 60s);
        return;
    }
    // Copied at once, since getpwnam's entry may be overwritten by a later lookup; as() needs both
    // ids for the probe below.
    id = entry->pw_uid;
    group = entry->pw_gid;
    made = true;
    const auto probe = runProgram (as ({ "id", "-u" }));
    if (probe.exitCode != 0 || probe.out != std::to_string (id) + "\n")
    {
        why = "cannot run a program as " + user + ": " + probe.err;
        // Cleared so that the destructor does not run userdel a second time.
        made = false;
        (void) runProgram ({ "userdel", user }, {}, 60s);
    }
}

OtherAccount::~OtherAccount()
{
    if (made)
        (void) runProgram ({ "userdel", user }, {}, 60s);
}

// Call it only while valid(): without an account the ids are still 0, which is root. The "--" ends
// setpriv's own options, so those in argv reach the program.
std::vector<std::string> OtherAccount::as (const std::vector<std::string>& argv) const
{
    std::vector<std::string> out { "setpriv", "--reuid=" + std::to_string (id), "--regid=" + std::to_string (group), "--clear-groups", "--" };
    out.insert (out.end(), argv.begin(), argv.end());
    return out;
}
} // namespace tovel_test
