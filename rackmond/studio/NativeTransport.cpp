#include "rackmond/studio/NativeTransport.h"

bool readNativeStudioTransport (std::istream& in, NativeTransport::Command& command)
{
    NativeTransport::Command c = command;
    int playing = 0, locate = 0, loop = 0, recording = 0;
    if (! (in >> c.revision >> playing >> locate >> c.position >> loop >> c.loopStart >> c.loopEnd >> c.tempo
           >> c.beatsPerBar >> c.beatUnit >> recording))
        return false;
    const auto flag = [] (int v, bool& out) {
        if (v != 0 && v != 1)
            return false;
        out = v == 1;
        return true;
    };
    if (! flag (playing, c.playing) || ! flag (locate, c.locate) || ! flag (loop, c.loop)
        || ! flag (recording, c.recording))
        return false;
    command = c;
    return true;
}
