#pragma once
// VST3 bundles that break the engine that loads them, built by the tests from a few lines of C:
// a factory that dereferences null, one that never returns, one that returns none, one that
// prints a line longer than the bridge keeps, one that prints without end, a module larger than
// an address-space limit lets map, a copy of a real bundle cut short (which takes the engine down
// as well) and a module that is no shared object at all.

#include "test_support/ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace broken_bundles
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* const CRASHING_FACTORY = R"(
__attribute__ ((visibility ("default"))) void* GetPluginFactory (void) { return *(void* volatile*) 0; }
)";

inline const char* const FACTORY_THAT_NEVER_RETURNS = R"(
#include <unistd.h>
__attribute__ ((visibility ("default"))) void* GetPluginFactory (void) { for (;;) pause(); }
)";

inline const char* const FACTORY_RETURNING_NONE = R"(
__attribute__ ((visibility ("default"))) void* GetPluginFactory (void) { return 0; }
)";

/** 8 GiB of zeroed data: mapped only where the address space may grow that far. */
inline const char* const MODULE_OF_8_GIB = R"(
static char space[8ULL << 30] __attribute__ ((used));
__attribute__ ((visibility ("default"))) void* GetPluginFactory (void) { return space[0] ? space : 0; }
)";

/** Prints `lines` lines of 100 bytes on its standard output (the engine's standard error), then
    offers no factory. */
inline std::string factory_printing_lines (int lines)
{
    return R"(
#include <stdio.h>
__attribute__ ((visibility ("default"))) void* GetPluginFactory (void)
{
    for (int i = 0; i < )" + std::to_string (lines) + R"(; ++i)
        printf ("plug-in chatter %08d %077d\n", i, 0);
    fflush (stdout);
    return 0;
}
)";
}

/** Prints "loaded <id> " and 129 MiB where the engine writes its replies, then offers no factory.
    The engine keeps its replies on a duplicate of its first standard output (so that what a
    plug-in prints goes elsewhere); this one finds that pipe on purpose. */
inline std::string factory_printing_a_long_reply (const std::string& id)
{
    return R"(
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static int replies (void)
{
    for (int fd = 3; fd < 1024; ++fd)
    {
        struct stat st;
        const int flags = fcntl (fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && fstat (fd, &st) == 0 && S_ISFIFO (st.st_mode))
            return fd;
    }
    return 1;
}
static void put (const char* p, size_t n)
{
    const int fd = replies();
    while (n > 0)
    {
        const ssize_t w = write (fd, p, n);
        if (w <= 0)
            return;
        p += w;
        n -= (size_t) w;
    }
}
__attribute__ ((visibility ("default"))) void* GetPluginFactory (void)
{
    static char block[1 << 20];
    memset (block, 'x', sizeof block);
    put ("loaded )" + id + R"( ", )" + std::to_string (8 + id.size()) + R"();
    for (int i = 0; i < 129; ++i)
        put (block, sizeof block);
    put ("\n", 1);
    return 0;
}
)";
}

/** Compiles the C source into <folder>/<name>.vst3/Contents/x86_64-linux/<name>.so; the bundle's
    canonical path, or an empty text after a test failure. */
inline std::string build (const fs::path& folder, const std::string& name, const std::string& source)
{
    const fs::path bundle = folder / (name + ".vst3");
    const fs::path library = bundle / "Contents/x86_64-linux" / (name + ".so");
    fs::create_directories (library.parent_path());
    const fs::path c = folder / (name + ".c");
    std::ofstream (c) << source;
    const auto built = tovel_test::runProgram ({ "cc", "-shared", "-fPIC", "-O0", "-o", library.string(), c.string() }, {}, 60s);
    fs::remove (c);
    if (built.exitCode != 0)
    {
        ADD_FAILURE() << "cc failed on " << name << ": " << built.err;
        return {};
    }
    return fs::canonical (bundle).string();
}

/** A bundle whose module is a text file. */
inline std::string not_a_shared_object (const fs::path& folder, const std::string& name)
{
    const fs::path bundle = folder / (name + ".vst3");
    const fs::path library = bundle / "Contents/x86_64-linux" / (name + ".so");
    fs::create_directories (library.parent_path());
    std::ofstream (library) << std::string (4096, '#') << "\nthis is no shared object\n";
    return fs::canonical (bundle).string();
}

/** Where a bundle's module lies. */
inline std::string module_of (const std::string& bundle)
{
    const fs::path path (bundle);
    return (path / "Contents/x86_64-linux" / (path.stem().string() + ".so")).string();
}

/** A copy of the bundle whose shared object holds only its first 4 KiB. */
inline std::string truncated_copy (const fs::path& folder, const fs::path& real, const std::string& name)
{
    const fs::path bundle = folder / (name + ".vst3");
    const fs::path library = bundle / "Contents/x86_64-linux" / (name + ".so");
    fs::create_directories (library.parent_path());
    fs::copy_file (real / "Contents/x86_64-linux" / (real.stem().string() + ".so"), library);
    fs::resize_file (library, 4096);
    return fs::canonical (bundle).string();
}
} // namespace broken_bundles
