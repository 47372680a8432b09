#pragma once

/** The worker's hold on the X server: Xlib set up for threads before JUCE opens its
    display, and whether editor windows can be made at all. */
class AudioInsertDisplay
{
public:
    /** Main thread, before JUCE starts: XInitThreads and an error handler that logs and goes on. */
    static void prepareXlib();
    /** Message thread: true when JUCE reached an X server, so windows can be made. */
    static bool available();
};
