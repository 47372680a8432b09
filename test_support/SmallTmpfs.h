#pragma once

#include <filesystem>
#include <string>
#include <sys/mount.h>

namespace tovel_test
{
/** A tmpfs of the given size mounted on a folder (made when missing) and unmounted at the end,
    for a disk that fills up under the programs tested; it needs the right to mount (the tests run
    as root on CI), and without it ok() is false. */
class SmallTmpfs
{
public:
    SmallTmpfs (const std::filesystem::path& where, size_t bytes) : dir (where)
    {
        std::filesystem::create_directories (dir);
        mounted = ::mount ("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string (bytes)).c_str()) == 0;
    }
    ~SmallTmpfs()
    {
        if (mounted)
            ::umount2 (dir.c_str(), MNT_DETACH);
    }
    SmallTmpfs (const SmallTmpfs&) = delete;
    SmallTmpfs& operator= (const SmallTmpfs&) = delete;

    bool ok() const { return mounted; }
    const std::filesystem::path& path() const { return dir; }

private:
    std::filesystem::path dir;
    bool mounted = false;
};
} // namespace tovel_test
