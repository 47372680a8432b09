/*
 * Lists the VST3 classes of one bundle as JSON. The path is resolved and checked first, then
 * scanned into an owned list that the JSON step only reads; a failure prints an error line and no
 * JSON.
 */
#include "rackmond/host/entry/BundleClassReport.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/host/core/BundleLoadFailure.h"
#include "rackmond/host/core/BundlePath.h"
#include "rackmond/host/core/EngineOutput.h"

std::string inspectorJson (const juce::OwnedArray<juce::PluginDescription>& classes)
{
    HostJsonWriter w;
    w.beginArray();
    for (const auto* d : classes)
        w.beginObject()
            .key ("name").text (d->name.toStdString())
            .key ("vendor").text (d->manufacturerName.toStdString())
            .key ("version").text (d->version.toStdString())
            .key ("category").text (d->category.toStdString())
            .key ("format").text (d->pluginFormatName.toStdString())
            .key ("unique_id").integer (d->uniqueId)
            .key ("num_inputs").integer (d->numInputChannels)
            .key ("num_outputs").integer (d->numOutputChannels)
            .key ("is_instrument").boolean (d->isInstrument)
            .endObject();
    w.endArray();
    return w.str();
}

int runInspector (const std::string& path)
{
    const auto full = absoluteBundlePath (juce::String::fromUTF8 (path.c_str()));
    // An empty resolved path counts as missing and is caught before a File is made from it.
    if (full.isEmpty() || ! juce::File (full).exists())
    {
        printErrorLine ("file does not exist: " + path);
        return 2;
    }
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> classes;
    findBundleClasses (format, full, classes);
    if (classes.isEmpty())
    {
        // The reason is sought only after a scan that found nothing; when it is empty, the message
        // ends at the path as the user typed it.
        const auto why = bundleLoadFailure (full);
        printErrorLine ("no VST3 sub-plugins found in " + path + (why.isEmpty() ? "" : ": " + why.toStdString()));
        return 3;
    }
    // At least one class is present here, so the printed array has at least one object.
    printLine (inspectorJson (classes));
    return 0;
}
