#include "rackmond/host/TrackCommands.h"

#include "rackmond/host/EngineEntry.h"
#include "rackmond/host/ServeState.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <sstream>

bool handleCommand (ServeState&, const std::string& line)
{
    std::istringstream fields (line);
    std::string word;
    fields >> word;
    return word != "quit";
}

void readTrackCommands (ServeState& track)
{
    std::string line;
    while (std::getline (std::cin, line))
        if (! handleCommand (track, line))
            break;
    juce::MessageManager::callAsync ([] { quitOnMessageThread(); });
}
