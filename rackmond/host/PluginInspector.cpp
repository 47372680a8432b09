/*
 * Prints the VST3 classes found in one bundle as a JSON array. The path is made absolute, checked
 * for existence and scanned, and each description becomes one object. The return value tells which
 * step ended the run: 0 after printing the list, 2 for a missing path, 3 when the scan finds
 * nothing.
 */
#include "rackmond/host/PluginInspector.h"

#include "rackmond/host/EngineOutput.h"
#include "rackmond/host/JsonEscape.h"

namespace
{
std::string quoted (const juce::String& text)
{
    std::string out (1, '"');
    out += jsonEscape (text.toStdString());
    out += '"';
    return out;
}

} // namespace

juce::String absoluteBundlePath (const juce::String& path)
{
    // An empty path stays empty so that runInspector rejects it; joined to the working directory
    // it would name that directory, which exists.
    if (path.isEmpty() || juce::File::isAbsolutePath (path))
        return path;
    return juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName();
}

std::string inspectorJson (const juce::OwnedArray<juce::PluginDescription>& classes)
{
    std::string out = "[";
    for (int i = 0; i < classes.size(); ++i)
    {
        const auto& d = *classes[i];
        if (i > 0)
            out += ",";
        out += "{\"name\":" + quoted (d.name) + ",\"vendor\":" + quoted (d.manufacturerName)
             + ",\"version\":" + quoted (d.version) + ",\"category\":" + quoted (d.category)
             + ",\"format\":" + quoted (d.pluginFormatName) + ",\"unique_id\":" + std::to_string (d.uniqueId)
             + ",\"num_inputs\":" + std::to_string (d.numInputChannels)
             + ",\"num_outputs\":" + std::to_string (d.numOutputChannels)
             + ",\"is_instrument\":" + (d.isInstrument ? "true" : "false") + "}";
    }
    return out + "]";
}

int runInspector (const std::string& path)
{
    const auto full = absoluteBundlePath (juce::String::fromUTF8 (path.c_str()));
    if (full.isEmpty() || ! juce::File (full).exists())
    {
        printErrorLine ("file does not exist: " + path);
        return 2;
    }
    // The scan gets the resolved path, while the error lines repeat the path as the caller gave
    // it.
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> classes;
    format.findAllTypesForFile (classes, full);
    if (classes.isEmpty())
    {
        printErrorLine ("no VST3 sub-plugins found in " + path);
        return 3;
    }
    printLine (inspectorJson (classes));
    return 0;
}
