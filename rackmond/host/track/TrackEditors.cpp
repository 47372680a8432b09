/*
 * Opens, hides and captures the plug-in editor windows of a track; the functions that open or
 * close them assert the message thread. The instrument has one window, which may be made off
 * screen ahead of time, and effects have a list of windows matched by index. Hiding destroys a
 * window, so a later show builds a new one. Before a track's plug-ins go, its windows are closed
 * and the plug-ins handed to an EditorRetirement. Snapshots end in one JSON reply, with a picture
 * or an error.
 */
#include "rackmond/host/track/TrackEditors.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/EditorRetirement.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/core/PluginEditorWindow.h"
#include "rackmond/host/core/X11Support.h"
#include "rackmond/host/track/ServeState.h"

namespace
{
constexpr int snapshotMaxWidth = 720;

// Ends at the first pixel with a channel above 12: 12, 12, 12 still counts as dark, 13, 0, 0 does
// not. Alpha is ignored.
bool isBlank (const juce::Image& image)
{
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = pixels.getPixelColour (x, y);
            if (c.getRed() > 12 || c.getGreen() > 12 || c.getBlue() > 12)
                return false;
        }
    return true;
}

void bringToFront (PluginEditorWindow& window)
{
    window.toFront (true);
}
} // namespace

void prewarmEditorOnMessageThread (ServeState& track)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (track.instrument != nullptr && track.editorWindow == nullptr && editorWindowsAvailable()
        && PluginEditorWindow::hasEditor (*track.instrument))
        track.editorWindow = std::make_unique<PluginEditorWindow> (*track.instrument, true);
}

void endEditorPrewarmOnMessageThread (ServeState& track)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // A window that no longer counts as prewarmed is left open, so a late end word does not close
    // it.
    if (track.editorWindow != nullptr && track.editorWindow->isPrewarmed())
        track.editorWindow.reset();
}

void showEditorOnMessageThread (ServeState& track)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (track.instrument == nullptr)
        return;
    if (track.editorWindow != nullptr)
    {
        auto& window = *track.editorWindow;
        // A prewarmed window is centred and made at least 360 by 120, so 200 by 300 becomes 360 by
        // 300. Otherwise the window keeps its place and size.
        if (window.isPrewarmed())
            window.centreWithSize (juce::jmax (window.getWidth(), 360), juce::jmax (window.getHeight(), 120));
        window.setVisible (true);
    }
    else
    {
        if (! editorWindowsAvailable())
            return;
        // The renderer stays silent while the editor is made: no processBlock runs beside it.
        track.renderer.editorOpening.store (true);
        // The flag has to be cleared on failure too, or the renderer would stay silent after the
        // exception.
        try
        {
            if (PluginEditorWindow::hasEditor (*track.instrument))
                track.editorWindow = std::make_unique<PluginEditorWindow> (*track.instrument, false);
        }
        catch (...)
        {
            track.renderer.editorOpening.store (false);
            throw;
        }
        track.renderer.editorOpening.store (false);
        if (track.editorWindow == nullptr)
            return;
    }
    bringToFront (*track.editorWindow);
}

void hideEditorOnMessageThread (ServeState& track)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    track.editorWindow.reset();
}

void showEffectEditorAtOnMessageThread (ServeState& track, int index)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (index < 0 || index >= (int) track.effects.size() || track.effects[(size_t) index] == nullptr)
        return;
    // Slots match the effects by index and are added only when an editor is asked for, so this
    // list can be shorter than the effects.
    if (track.effectEditors.size() < track.effects.size())
        track.effectEditors.resize (track.effects.size());
    auto& window = track.effectEditors[(size_t) index];
    auto& effect = *track.effects[(size_t) index];
    if (window != nullptr)
        window->setVisible (true);
    else if (editorWindowsAvailable() && PluginEditorWindow::hasEditor (effect))
        window = std::make_unique<PluginEditorWindow> (effect, false);
    else
        return;
    bringToFront (*window);
}

void hideEffectEditorOnMessageThread (ServeState& track, int index)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (index >= 0 && index < (int) track.effectEditors.size())
        track.effectEditors[(size_t) index].reset();
}

std::unique_ptr<EditorRetirement> retireEditorsOnMessageThread (ServeState& track, std::function<void()> progressed)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Windows go first because a JUCE editor must be deleted before its processor.
    track.editorWindow.reset();
    while (! track.effectEditors.empty())
        track.effectEditors.pop_back();
    // These are plain pointers without ownership: the plug-ins must stay alive until the
    // retirement is done.
    std::vector<juce::AudioProcessor*> plugins;
    if (track.instrument != nullptr)
        plugins.push_back (track.instrument.get());
    for (auto& effect : track.effects)
        if (effect != nullptr)
            plugins.push_back (effect.get());
    for (auto& effect : track.retired.plugins())
        if (effect != nullptr)
            plugins.push_back (effect.get());
    return std::make_unique<EditorRetirement> (std::move (plugins), std::move (progressed));
}

std::string editorSnapshotJson (ServeState& track)
{
    juce::Image image;
    auto* window = track.editorWindow.get();
    if (window != nullptr && window->isShowing())
        if (auto* peer = window->getPeer(); peer != nullptr && peer->getNativeHandle() != nullptr)
            image = snapshotNativeWindow (*peer);

    // Fallback when the native capture gave nothing: JUCE paints the content itself, which may
    // lack what a plug-in draws in a native child window. Content under 8 pixels in either
    // direction is not tried.
    if (window != nullptr && ! image.isValid())
        if (auto* content = window->getContentComponent();
            content != nullptr && content->getWidth() >= 8 && content->getHeight() >= 8)
            image = content->createComponentSnapshot (content->getLocalBounds(), true, 1.0f);

    return snapshotReplyFor (image);
}

std::string snapshotReplyFor (juce::Image image)
{
    if (image.isValid() && image.getWidth() > snapshotMaxWidth)
    {
        // 1440 by 900 becomes 720 by 450. A picture 2000 by 1 would round to height 0 and is kept
        // at 1.
        const int height = juce::jmax (1, juce::roundToInt (image.getHeight() * (double) snapshotMaxWidth
                                                            / image.getWidth()));
        image = image.rescaled (snapshotMaxWidth, height, juce::Graphics::highResamplingQuality);
    }
    if (image.isValid() && ! isBlank (image))
    {
        juce::MemoryOutputStream png;
        juce::PNGImageFormat format;
        if (format.writeImageToStream (image, png) && png.getDataSize() > 0)
            return HostJsonWriter()
                .beginObject()
                .key ("png")
                .text (juce::Base64::toBase64 (png.getData(), png.getDataSize()).toStdString())
                .endObject()
                .str();
    }
    // No window, a blank picture and a failed PNG encoding share this answer, so the caller cannot
    // tell them apart.
    return HostJsonWriter().beginObject().key ("error").text ("no editor open").endObject().str();
}

void printEditorSnapshotOnMessageThread (ServeState& track)
{
    printLine ("editor_shot" + tagSp (track) + " " + editorSnapshotJson (track));
}
