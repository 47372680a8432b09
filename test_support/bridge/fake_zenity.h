#pragma once
// A stand-in for zenity, first on PATH, for the folder dialog's callers.

#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bridge_test
{
// A stand-in for zenity, first on PATH. It records its arguments and where its stdin and stderr
// lead, then prints the file "output" (if any) and exits with the status in "exit" (default 0).
// While the file "block" exists it waits until "release" appears, like a dialog left on screen.
class FakeZenity
{
public:
    FakeZenity()
    {
        const auto script = dir.write ("bin/zenity", R"SH(#!/bin/sh
d="$FAKE_ZENITY_DIR"
for a in "$@"; do printf '%s\0' "$a"; done > "$d/argv"
readlink /proc/$$/fd/0 > "$d/stdin"
readlink /proc/$$/fd/2 > "$d/stderr"
echo "noise on stderr" >&2
: > "$d/started"
if [ -e "$d/block" ]; then
  i=0
  while [ ! -e "$d/release" ]; do
    sleep 0.02
    i=$((i + 1))
    [ $i -gt 1500 ] && exit 9
  done
fi
[ -f "$d/output" ] && cat "$d/output"
status="$(cat "$d/exit" 2> /dev/null || echo 0)"
: > "$d/finished"
exit "$status"
)SH");
        std::filesystem::permissions (script, std::filesystem::perms::owner_all);
        const char* path = std::getenv ("PATH");
        env.set ("PATH", (dir.path() / "bin").native() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        env.set ("FAKE_ZENITY_DIR", dir.path().native());
        env.set ("DISPLAY", ":tovel-test");
        env.unset ("WAYLAND_DISPLAY");
    }

    void prints (const std::string& output, int status = 0)
    {
        dir.write ("output", output);
        dir.write ("exit", std::to_string (status));
    }
    void block() { dir.write ("block", ""); }
    void release() { dir.write ("release", ""); }
    bool started() const { return std::filesystem::exists (dir.path() / "started"); }
    bool finished() const { return std::filesystem::exists (dir.path() / "finished"); }
    void forget_start() { std::filesystem::remove (dir.path() / "started"); }
    std::vector<std::string> argv() const
    {
        std::vector<std::string> out;
        const auto text = file ("argv");
        for (std::size_t start = 0; start < text.size();)
        {
            const auto end = text.find ('\0', start);
            out.push_back (text.substr (start, end - start));
            start = end + 1;
        }
        return out;
    }
    std::string file (const char* name) const
    {
        return tovel_test::read_file (dir.path() / name);
    }
    tovel_test::ScopedEnv& vars() { return env; }

private:
    tovel_test::TempDir dir;
    tovel_test::ScopedEnv env;
};

} // namespace bridge_test
