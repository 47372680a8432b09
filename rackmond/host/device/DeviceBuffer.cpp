/*
 * Scans the open device's own size list once and sets the device up again only when the chosen
 * size differs from the current one.
 */
#include "rackmond/host/device/DeviceBuffer.h"

void applyDeviceBuffer (juce::AudioDeviceManager& manager, int requested)
{
    auto* device = manager.getCurrentAudioDevice();
    if (device == nullptr)
        return;
    const int wanted = juce::jlimit (32, 8192, requested);
    const auto sizes = device->getAvailableBufferSizes();
    if (sizes.isEmpty())
        return;
    int chosen = -1;
    int largest = sizes[0];
    for (const int size : sizes)
    {
        largest = juce::jmax (largest, size);
        // The list may come in any order: with 256, 64, 128 and 100 wanted, 256 is taken, 64
        // skipped, then 128 replaces 256.
        if (size >= wanted && (chosen < 0 || size < chosen))
            chosen = size;
    }
    if (chosen < 0)
        chosen = largest;
    if (chosen == device->getCurrentBufferSizeSamples())
        return;
    auto setup = manager.getAudioDeviceSetup();
    setup.bufferSize = chosen;
    (void) manager.setAudioDeviceSetup (setup, true);
}
