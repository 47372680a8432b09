#include "bridge/server/stream_owners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
using namespace bridge::server;

std::string refusal (const std::string& key) { return "not-owner: track " + key + " stream is owned by another tab"; }

TEST (StreamOwners, OwnershipAcrossTwoConnections)
{
    const std::uint64_t a = 101, b = 102;
    for (const std::string key : { "t1", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
    {
        SCOPED_TRACE (key);
        EXPECT_TRUE (guard_stream_owner (key, b, false).ok()) << "a check of a free key passes";
        EXPECT_TRUE (guard_stream_owner (key, a, true).ok()) << "and leaves it free to claim";
        EXPECT_TRUE (guard_stream_owner (key, a, false).ok()) << "the owner passes its own check";
        EXPECT_TRUE (guard_stream_owner (key, a, true).ok()) << "the owner may claim again";
        EXPECT_EQ (guard_stream_owner (key, b, false).error(), refusal (key));
        EXPECT_EQ (guard_stream_owner (key, b, true).error(), refusal (key)) << "a refused claim takes nothing";
        release_stream_owner (key, b);
        EXPECT_EQ (guard_stream_owner (key, b, false).error(), refusal (key)) << "another tab cannot release it";
        release_stream_owner (key, a);
        EXPECT_TRUE (guard_stream_owner (key, b, true).ok()) << "a freed key can be claimed by any tab";
        EXPECT_EQ (guard_stream_owner (key, a, false).error(), refusal (key));
        release_stream_owner (key, b);
    }
}

TEST (StreamOwners, ConnectionEndReleasesOnlyItsOwnStreams)
{
    const std::uint64_t a = 201, b = 202;
    ASSERT_TRUE (guard_stream_owner ("a-track", a, true).ok());
    ASSERT_TRUE (guard_stream_owner (NATIVE_MASTER_STREAM, a, true).ok());
    ASSERT_TRUE (guard_stream_owner (MASTER_BROADCAST_STREAM, a, true).ok());
    ASSERT_TRUE (guard_stream_owner ("b-track", b, true).ok());

    auto taken = take_streams_of (a);
    std::sort (taken.begin(), taken.end());
    EXPECT_EQ (taken, (std::vector<std::string> { MASTER_BROADCAST_STREAM, NATIVE_MASTER_STREAM, "a-track" }));
    EXPECT_TRUE (take_streams_of (a).empty());
    for (const std::string key : { "a-track", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
        EXPECT_TRUE (guard_stream_owner (key, b, true).ok()) << key;
    EXPECT_EQ (guard_stream_owner ("b-track", a, false).error(), refusal ("b-track"));

    {
        StreamGuard session (b);
    }
    for (const std::string key : { "a-track", "b-track", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
    {
        EXPECT_TRUE (guard_stream_owner (key, a, true).ok()) << key << " was kept after its owner's session ended";
        release_stream_owner (key, a);
    }
}
} // namespace
