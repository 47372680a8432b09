/*
 * Resolves relative paths against the current directory; an empty path stays empty rather than
 * becoming that directory.
 */
#include "rackmond/host/core/BundlePath.h"

juce::String absoluteBundlePath (const juce::String& path)
{
    if (path.isEmpty() || juce::File::isAbsolutePath (path))
        return path;
    return juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName();
}
