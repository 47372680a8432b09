/*
 * Builds each line completely, then writes and flushes it under one lock shared by both streams.
 */
#include "rackmond/host/EngineOutput.h"

#include "rackmond/host/JsonEscape.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace
{
std::mutex g_outputLock;

void writeWhole (std::FILE* stream, std::string_view line)
{
    std::string text (line);
    text += '\n';
    const std::lock_guard<std::mutex> hold (g_outputLock);
    // Flushed while the lock is held, so a process reading through a pipe gets the line at once.
    std::fwrite (text.data(), 1, text.size(), stream);
    std::fflush (stream);
}
} // namespace

void printLine (std::string_view line)
{
    writeWhole (stdout, line);
}

void printErrorLine (std::string_view text)
{
    writeWhole (stderr, "{\"error\":\"" + jsonEscape (text) + "\"}");
}

void printStderrLine (std::string_view line)
{
    writeWhole (stderr, line);
}
