#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tovel_test
{
/** The file's bytes; empty when it cannot be read. */
inline std::string read_file (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** The file's bytes, or nothing when it cannot be opened: for tests that tell a missing file from
    an empty one. */
inline std::optional<std::string> read_file_if_present (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return std::nullopt;
    return std::string (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
}
} // namespace tovel_test
