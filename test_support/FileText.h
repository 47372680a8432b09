#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tovel_test
{
/** The file's bytes, or nothing when it cannot be opened, or its reading fails: a file under
    /proc whose process ends while it is read fails with ESRCH, which libstdc++'s stream buffer
    throws through the iterators. */
inline std::optional<std::string> read_file_if_present (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return std::nullopt;
    try
    {
        return std::string (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
    }
    catch (const std::ios_base::failure&)
    {
        return std::nullopt;
    }
}

/** The file's bytes; empty when it cannot be read. */
inline std::string read_file (const std::filesystem::path& path)
{
    return read_file_if_present (path).value_or (std::string());
}
} // namespace tovel_test
