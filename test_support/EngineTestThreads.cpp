// The engine's test programs drive its objects from their main thread in every role: it is the
// message thread and, standing in for a device, the audio thread. A thread a test starts itself
// is checked as the engine's own threads are.
#include "rackmond/base/NativeThreadCheck.h"

namespace
{
const NativeAudioThreadScope mainThreadRendersAsTheDevice;
}
