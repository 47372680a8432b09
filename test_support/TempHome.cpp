/*
 * Gives tests a throwaway folder tree and environment variables that are put back afterwards.
 * TempHome combines the two: its folder is made first, then the variables are pointed into it.
 * Members are destroyed in reverse order, so the old environment returns before the folder is
 * deleted.
 */
#include "test_support/TempHome.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tovel_test
{
TempDir::TempDir()
{
    const char* base = std::getenv ("TOVEL_TEST_TMP");
    std::string templ = std::string (base != nullptr ? base : "/tmp") + "/tovel-test-XXXXXX";
    // mkdtemp replaces the XXXXXX inside templ itself, so templ holds the real path afterwards.
    // The base folder must already exist.
    if (::mkdtemp (templ.data()) == nullptr)
        throw std::runtime_error ("mkdtemp failed");
    root = templ;
}

TempDir::~TempDir()
{
    // The error_code overloads keep filesystem failures from throwing out of the destructor.
    std::error_code ec;
    // Tests may leave read-only folders behind; open them up before removing.
    for (auto it = std::filesystem::recursive_directory_iterator (root, std::filesystem::directory_options::skip_permission_denied, ec);
         ! ec && it != std::filesystem::recursive_directory_iterator(); it.increment (ec))
        if (it->is_directory (ec) && ! it->is_symlink (ec))
            std::filesystem::permissions (it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    // The walk above yields only entries below root, so root needs its own permission change.
    std::filesystem::permissions (root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all (root, ec);
}

std::filesystem::path TempDir::write (const std::filesystem::path& relative, const std::string& contents) const
{
    // An absolute path would replace root here instead of being appended to it.
    const auto full = root / relative;
    std::filesystem::create_directories (full.parent_path());
    std::ofstream out (full, std::ios::binary | std::ios::trunc);
    out << contents;
    return full;
}

ScopedEnv::~ScopedEnv()
{
    for (const auto& [name, value] : saved)
    {
        if (value)
            ::setenv (name.c_str(), value->c_str(), 1);
        else
            ::unsetenv (name.c_str());
    }
}

void ScopedEnv::remember (const std::string& name)
{
    // Only the first change records a value: after setting A to 1 and then 2, the value from
    // before both comes back.
    if (saved.count (name) != 0)
        return;
    const char* old = std::getenv (name.c_str());
    // nullopt marks a variable that was not set, which the destructor unsets rather than leaving
    // empty.
    saved[name] = old != nullptr ? std::optional<std::string> (old) : std::nullopt;
}

void ScopedEnv::set (const std::string& name, const std::string& value)
{
    remember (name);
    ::setenv (name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset (const std::string& name)
{
    remember (name);
    ::unsetenv (name.c_str());
}

TempHome::TempHome()
{
    std::filesystem::create_directories (configHome());
    std::filesystem::create_directories (dataHome());
    std::filesystem::create_directories (tmp());
    vars.set ("HOME", home().string());
    vars.set ("XDG_CONFIG_HOME", configHome().string());
    vars.set ("XDG_DATA_HOME", dataHome().string());
    vars.set ("TMPDIR", tmp().string());
}
} // namespace tovel_test
