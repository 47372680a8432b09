/*
 * Checks the trash helpers on real folders under a temporary home: how a path is encoded for an
 * info file, how names are reserved and given up, and what is reported when the trash cannot be
 * set up. The calls build on each other: prepare_trash() comes first, reserve_trash_entry() then
 * picks a free name, and move_to_trash() uses that reservation.
 */
#include "bridge/shell/trash.h"

#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::shell;

TEST (Trash, InfoPathIsPercentEncoded)
{
    EXPECT_EQ (trash_info_path ("/opt/tovel-bridge"), "/opt/tovel-bridge");
    // Slashes and the characters ~ _ . stay as they are; the space, the percent sign and each
    // UTF-8 byte are encoded, so the one letter at the end gives two groups, %C3%BC.
    EXPECT_EQ (trash_info_path ("/home/a b/t%x~_./\xc3\xbc"), "/home/a%20b/t%25x~_./%C3%BC");
}

TEST (Trash, AReservedNameIsNeverReused)
{
    tovel_test::TempHome home;
    const auto trash = home.dataHome() / "Trash";
    ASSERT_TRUE (prepare_trash (trash).ok());
    // An item left in files/ without its info file still owns its name.
    fs::create_directories (trash / "files/tovel-bridge");
    const auto first = reserve_trash_entry (trash, "/opt/tovel-bridge", "tovel-bridge");
    ASSERT_TRUE (first.ok()) << first.error();
    EXPECT_NE (first->files_path.filename(), "tovel-bridge");
    const auto second = reserve_trash_entry (trash, "/opt/tovel-bridge", "tovel-bridge");
    ASSERT_TRUE (second.ok()) << second.error();
    EXPECT_NE (second->files_path, first->files_path) << "the first reservation's info file holds its name";

    const auto original = home.home() / "tovel-bridge";
    fs::create_directories (original);
    fs::create_directories (second->files_path); // taken after the reservation
    const auto moved = move_to_trash (original, *second);
    EXPECT_FALSE (moved.ok());
    EXPECT_TRUE (fs::exists (original)) << "nothing moved";
    EXPECT_FALSE (fs::exists (second->info_path)) << "the failed move drops its reservation";

    // The first reservation still works, since the failed move dropped only the second one and
    // left the original in place.
    ASSERT_TRUE (move_to_trash (original, *first).ok());
    EXPECT_TRUE (fs::is_directory (first->files_path));
}

TEST (Trash, AFileWhereAFolderMustBeIsReported)
{
    tovel_test::TempHome home;
    const auto trash = home.dataHome() / "Trash";
    fs::create_directories (trash);
    std::ofstream (trash / "files") << "x";
    EXPECT_EQ (prepare_trash (trash).error(), "the Trash folder is unavailable: " + (trash / "files").string() + " is not a folder");
}
} // namespace
