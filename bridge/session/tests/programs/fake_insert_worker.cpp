// A stand-in for `rackmond audio-insert`. TOVEL_FAKE_WORKER picks its behaviour:
//   answer       every line gets `insert {"ok":true,"latency":0,"echo":<request>}` (the default)
//   silent       reads every line and never answers
//   answer-load  answers the load, then falls silent
//   noise        before each answer prints lines without the prefix and "insert " lines that are not JSON
//   error-load   the load is answered with an "error" text, other requests as in answer
//   slow-load    the load answer comes after 400 ms
//   die-load     answers the load, then exits at the next line
//   overlong     answers the load, then the first request with an "insert " line of more than
//                128 MiB, later requests as in answer
// TOVEL_FAKE_WORKER_LOG names a file that gets "pid <pid>", "argv <arguments>" and "line <request>" lines.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>

int main (int argc, char** argv)
{
    const char* modeVar = std::getenv ("TOVEL_FAKE_WORKER");
    const std::string mode = modeVar != nullptr ? modeVar : "answer";
    const char* logVar = std::getenv ("TOVEL_FAKE_WORKER_LOG");
    std::ofstream log;
    if (logVar != nullptr)
        log.open (logVar, std::ios::app);
    log << "pid " << ::getpid() << "\n" << "argv";
    for (int i = 1; i < argc; ++i)
        log << " " << argv[i];
    log << std::endl;
    std::cerr << "stderr noise that the bridge must discard\n";

    bool loaded = false;
    bool overlongSent = false;
    for (std::string line; std::getline (std::cin, line);)
    {
        log << "line " << line << std::endl;
        const auto request = nlohmann::json::parse (line, nullptr, false);
        const bool isLoad = request.is_object() && request.value ("cmd", "") == "load";
        if (mode == "silent" || (mode == "answer-load" && loaded))
            continue;
        if (mode == "die-load" && loaded)
            return 0;
        if (mode == "noise")
            std::cout << "loading plug-ins\n"
                      << "insert {not json\n"
                      << "insert\n"
                      << "inserted {\"ok\":false}\n";
        if (mode == "overlong" && loaded && ! overlongSent)
        {
            overlongSent = true;
            // Written a MiB at a time: through the stream it took seconds of the request's three.
            const std::string mib (std::size_t { 1 } << 20, 'A');
            std::cout << "insert A" << std::flush;
            for (int i = 0; i < 128; ++i)
                for (std::size_t at = 0; at < mib.size();)
                {
                    const ssize_t n = ::write (STDOUT_FILENO, mib.data() + at, mib.size() - at);
                    if (n <= 0)
                        return 1;
                    at += static_cast<std::size_t> (n);
                }
            std::cout << "\n" << std::flush;
            continue;
        }
        if (mode == "slow-load" && isLoad)
            std::this_thread::sleep_for (std::chrono::milliseconds (400));
        nlohmann::json reply;
        if (mode == "error-load" && isLoad)
            reply = { { "error", "VST3 plugin was not found" } };
        else
            reply = { { "ok", true }, { "latency", 0 }, { "echo", request } };
        std::cout << "insert " << reply.dump() << "\r\n" << std::flush;
        loaded = loaded || isLoad;
    }
    return 0;
}
