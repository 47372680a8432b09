/*
 * Checks how machine_id_impl finds, keeps or makes the id stored in TovelSession/machine_id under
 * the config folder. A stored text of 16 or more hex digits comes back trimmed of outer white
 * space, and other content is replaced by a new id of 32 lower-case hex digits that is written to
 * the same path. Each case builds its own TempHome and puts that path into the state it needs
 * before the call, then compares the result with the bytes on disk. The failure cases block the
 * path or take HOME away and compare the exact error text.
 */
#include "bridge/session/core/machine_id.h"

#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

namespace
{
namespace fs = std::filesystem;
using tovel_session_lib::machine_id_impl;

// regex_match has to cover the whole string, so a trailing line feed, a 33rd digit or an
// upper-case letter fails here, though a stored id may contain upper-case letters.
bool is_new_id (const std::string& id) { return std::regex_match (id, std::regex ("[0-9a-f]{32}")); }

TEST (MachineId, KeepsAValidStoredValueAndReplacesAnyOther)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> stored; // nullopt: no file
        std::optional<std::string> kept;   // nullopt: a new id is made and written
    };
    const Case cases[] = {
        { "no file makes a new id", std::nullopt, std::nullopt },
        { "32 hex digits and a line end", "0123456789abcdef0123456789ABCDEF\n", "0123456789abcdef0123456789ABCDEF" },
        { "16 upper-case digits stay as they are", " \tDEADBEEFCAFEF00D\r\n", "DEADBEEFCAFEF00D" },
        { "more than 32 digits are kept", "00112233445566778899aabbccddeeff0011", "00112233445566778899aabbccddeeff0011" },
        { "15 digits are too short", "0123456789abcde", std::nullopt },
        { "a g is not a hex digit", "0123456789abcdef0123456789abcdeg", std::nullopt },
        { "inner white space is not trimmed", "01234567 89abcdef01", std::nullopt },
        { "text that is not UTF-8", "0123456789abcdef\xff", std::nullopt },
        { "an empty file", "", std::nullopt },
    };
    for (const auto& c : cases)
    {
        tovel_test::TempHome home;
        const auto file = home.configHome() / "TovelSession" / "machine_id";
        // An empty string still counts as a stored value: the empty-file case creates a file of
        // zero bytes, and only nullopt leaves the file out.
        if (c.stored)
        {
            fs::create_directories (file.parent_path());
            // The temporary stream closes at the end of this statement, so the bytes are on disk
            // before the call reads them. Binary mode keeps \r\n as given.
            std::ofstream (file, std::ios::binary) << *c.stored;
        }
        const auto id = machine_id_impl();
        ASSERT_TRUE (id) << c.name << ": " << id.error();
        if (c.kept)
        {
            EXPECT_EQ (*id, *c.kept) << c.name;
            // The comparison uses the untrimmed text: for " \tDEADBEEFCAFEF00D\r\n" the id is the
            // 16 digits alone, but the file must still hold its white space.
            EXPECT_EQ (tovel_test::read_file_if_present (file), c.stored) << c.name << ": the file is left alone";
        }
        else
        {
            EXPECT_TRUE (is_new_id (*id)) << c.name << ": " << *id;
            EXPECT_EQ (tovel_test::read_file_if_present (file), *id) << c.name << ": written with no line end";
        }
        // For a new id this second call reads back what the first one wrote, so the written form
        // must itself pass as a valid stored value.
        const auto again = machine_id_impl();
        ASSERT_TRUE (again) << c.name;
        EXPECT_EQ (*again, *id) << c.name << ": a second call returns the same id";
    }
}

TEST (MachineId, NewIdsDiffer)
{
    std::string first;
    for (int i = 0; i < 2; ++i)
    {
        // A home per round keeps the second call from reading the first round's file, which would
        // return the same id.
        tovel_test::TempHome home;
        const auto id = machine_id_impl();
        ASSERT_TRUE (id) << id.error();
        EXPECT_NE (*id, first);
        first = *id;
    }
}

TEST (MachineId, Failures)
{
    {
        tovel_test::TempHome home;
        home.env().unset ("HOME");
        const auto id = machine_id_impl();
        EXPECT_EQ (id.error(), "no HOME");
        EXPECT_FALSE (fs::exists (home.configHome() / "TovelSession")) << "HOME unset touches no file";
    }
    {
        tovel_test::TempHome home;
        home.env().unset ("XDG_CONFIG_HOME");
        home.env().set ("HOME", "");
        EXPECT_EQ (machine_id_impl().error(), "no HOME") << "an empty HOME is no place to keep the id";
    }
    {
        tovel_test::TempHome home;
        fs::create_directories (home.configHome());
        std::ofstream (home.configHome() / "TovelSession") << "a file where the folder belongs";
        const auto folder = (home.configHome() / "TovelSession").string();
        EXPECT_EQ (machine_id_impl().error(), "mkdir " + folder + ": Not a directory (os error 20)");
    }
    {
        tovel_test::TempHome home;
        // A folder already sits at the file's own path, so creating the parent succeeds and the
        // failure comes from the write.
        fs::create_directories (home.configHome() / "TovelSession" / "machine_id");
        EXPECT_EQ (machine_id_impl().error(), "write machine_id: Is a directory (os error 21)");
    }
}
} // namespace
