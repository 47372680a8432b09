/*
 * Runs the worker on two threads. The reader thread takes request lines from stdin, hands each to
 * the command handler and writes its reply to stdout, while the calling thread runs the JUCE
 * message loop until the reader posts a stop. The chain and the commands live on the calling
 * thread's stack, so the reader is joined before they go.
 */
#include "rackmond/host/insert/AudioInsertWorker.h"

#include "rackmond/host/core/EngineLineReader.h"
#include "rackmond/host/core/X11Support.h"
#include "rackmond/host/insert/AudioInsertChain.h"
#include "rackmond/host/insert/AudioInsertCommands.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace
{
// The reader thread is the only writer of stdout; each reply goes out whole and flushed.
void writeReply (const std::string& reply)
{
    std::fwrite (reply.data(), 1, reply.size(), stdout);
    std::fputc ('\n', stdout);
    std::fflush (stdout);
}

void readRequests (AudioInsertCommands& commands)
{
    EngineLineReader lines (STDIN_FILENO, AudioInsertCommands::maxRequestBytes);
    std::string line;
    for (;;)
    {
        const auto status = lines.next (line);
        if (status == EngineLineReader::Status::end)
            break;
        if (status == EngineLineReader::Status::tooLarge)
        {
            writeReply (AudioInsertCommands::tooLargeReply());
            continue;
        }
        const auto reply = commands.handle (line);
        if (! reply.has_value())
            break;
        writeReply (*reply);
    }
    // End of input and quit both come here; without this stop the dispatch loop would run on and
    // the join would never be reached.
    juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
}
} // namespace

int runAudioInsertWorker (int, char**)
{
    // A closed stdout then shows up as a failed write instead of a signal that ends the process.
    std::signal (SIGPIPE, SIG_IGN);
    initialiseX11ForEngine();
    juce::ScopedJuceInitialiser_GUI gui;

    AudioInsertChain chain;
    AudioInsertCommands commands (chain);
    std::thread reader ([&commands] { readRequests (commands); });
    juce::MessageManager::getInstance()->runDispatchLoop();
    reader.join();
    chain.release();
    return 0;
}
