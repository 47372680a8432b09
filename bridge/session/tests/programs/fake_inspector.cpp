// A stand-in for rackmond's inspector, driven by the environment:
//   TOVEL_FAKE_INSPECTOR_OUT   written to stdout as is
//   TOVEL_FAKE_INSPECTOR_ERR   written to stderr as is
//   TOVEL_FAKE_INSPECTOR_EXIT  the exit code (0 when unset)
//   TOVEL_FAKE_INSPECTOR_SPILL this many bytes of ' ' written to stdout first
//   TOVEL_FAKE_INSPECTOR_MODE  "kill": SIGKILL itself after writing; "hang": never ends;
//                              "flood": 1 MiB on stderr before stdout; "orphan": leaves a child
//                              holding both pipes open and exits; "probe": prints a record naming
//                              its arguments and whether stdin was at end of file
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

static void write_all (int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write (fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t> (n);
    }
}

static std::string env (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? value : "";
}

int main (int argc, char** argv)
{
    const std::string mode = env ("TOVEL_FAKE_INSPECTOR_MODE");
    if (mode == "flood")
        write_all (2, std::string (1 << 20, 'e'));
    if (mode == "probe")
    {
        char byte;
        const bool atEnd = ::read (0, &byte, 1) == 0;
        std::string args;
        for (int i = 1; i < argc; ++i)
        {
            if (i > 1)
                args += '|';
            args += argv[i];
        }
        std::string out = R"([{"name":")";
        out.append (args).append (R"(","vendor":"v","version":")").append (atEnd ? "stdin at end" : "stdin open");
        out.append (R"(","category":"Fx","format":"VST3","unique_id":1,"num_inputs":2,"num_outputs":2,"is_instrument":false}])");
        write_all (1, out);
        return 0;
    }
    if (const std::string spill = env ("TOVEL_FAKE_INSPECTOR_SPILL"); ! spill.empty())
    {
        const std::string block (1 << 20, ' ');
        for (unsigned long long left = std::stoull (spill); left > 0;)
        {
            const std::size_t n = left < block.size() ? static_cast<std::size_t> (left) : block.size();
            write_all (1, block.substr (0, n));
            left -= n;
        }
    }
    write_all (1, env ("TOVEL_FAKE_INSPECTOR_OUT"));
    write_all (2, env ("TOVEL_FAKE_INSPECTOR_ERR"));
    if (mode == "kill")
        ::raise (SIGKILL);
    if (mode == "hang")
        for (;;)
            ::pause();
    if (mode == "orphan" && ::fork() == 0)
    {
        ::sleep (30);
        return 0;
    }
    return std::atoi (env ("TOVEL_FAKE_INSPECTOR_EXIT").c_str());
}
