/*
 * Checks that a set of session services is installed only when complete, and that master input
 * passes the stream owner check before it is pushed to the master.
 */
#include "bridge/server/session_services.h"

#include "bridge/server/commands/stream_owners.h"

#include <gtest/gtest.h>

namespace
{
using namespace bridge::server;

TEST (SessionServices, ASetWithAMemberMissingIsRefusedAtInstall)
{
    using Clear = void (*) (SessionServices&);
    // Each name is both the label and the end of the expected error. The lambdas capture nothing,
    // so they convert to plain function pointers.
    const std::pair<const char*, Clear> cases[] = {
        { "dispatch", [] (SessionServices& s) { s.dispatch = nullptr; } },
        { "pull_frame", [] (SessionServices& s) { s.pull_frame = nullptr; } },
        { "master_input", [] (SessionServices& s) { s.master_input = nullptr; } },
        { "release_connection", [] (SessionServices& s) { s.release_connection = nullptr; } },
        { "last_tab_left", [] (SessionServices& s) { s.last_tab_left = nullptr; } },
        { "engine_path", [] (SessionServices& s) { s.engine_path = nullptr; } },
    };
    for (const auto& [name, clear] : cases)
    {
        // A fresh full set for each case, so that exactly one member is missing and the error can
        // name only that one.
        auto services = shipped_session_services();
        clear (services);
        EXPECT_EQ (install_session_services (std::move (services)).error(), std::string ("session service missing: ") + name);
    }
    EXPECT_TRUE (wire_session_services().ok());
    EXPECT_TRUE (session_services().master_input);
}

TEST (SessionServices, MasterInputChecksTheNativeMastersOwnerFirst)
{
    constexpr std::uint64_t OWNER = 71, OTHER = 72;
    ASSERT_TRUE (guard_stream_owner (NATIVE_MASTER_STREAM, OWNER, true).ok());
    EXPECT_EQ (with_legacy_master (OTHER, "TVM2").error(),
               "not-owner: track __native_master__ stream is owned by another tab");
    // The two errors tell the stages apart: not-owner comes from the check, "not connected" from
    // the push behind it. This relies on no master stream being connected in the process.
    EXPECT_EQ (with_legacy_master (OWNER, "TVM2").error(), "master stream not connected") << "the owner reaches master_push";
    release_stream_owner (NATIVE_MASTER_STREAM, OWNER);
    EXPECT_EQ (with_legacy_master (OTHER, "TVM2").error(), "master stream not connected") << "a free master is anyone's";
}
} // namespace
