// Editor windows under an X server: pre-warm off screen, show, hide, effect editors, and PNG
// snapshots through the window's own pixmap (also while it is off screen).
// The test looks at JUCE's X11 window system, declared only with the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "HostTestSupport.h"

#include "rackmond/host/core/PluginEditorWindow.h"
#include "rackmond/host/core/X11Support.h"
#include "rackmond/host/track/ServeState.h"
#include "rackmond/host/track/TrackEditors.h"
#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>

using host_test::bundle;

namespace
{
// A DISPLAY that is set but empty counts as no display, just like an unset one.
bool haveDisplay()
{
    const char* d = std::getenv ("DISPLAY");
    return d != nullptr && *d != 0;
}

// Each test gets its own JUCE runtime and, through makeTrack, a track loaded with the test synth.
// Editor calls need both, so a test calls makeTrack before it touches track.
struct EditorTest : ::testing::Test
{
    // Runs once, ahead of the first SetUp, so the X11 set-up is done before JUCE's GUI starts.
    static void SetUpTestSuite() { initialiseX11ForEngine(); }

    void SetUp() override
    {
        // A skip here leaves out the test body, but GoogleTest still calls TearDown, which then
        // finds both pointers null.
        if (! haveDisplay())
            GTEST_SKIP() << "no X display";
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override
    {
        // The track is null after a skip, and also when a test has already torn it down and reset
        // it.
        if (track != nullptr)
            teardownTrack (*track);
        // The track owns windows and plug-in instances, which must go while JUCE's message manager
        // still exists; so it is released before the runtime.
        track.reset();
        juce.reset();
    }
    // Loads the test synth into a new track. The variables are set before the load so that the
    // plug-in can read them during it. A failed ASSERT in here returns from this helper, not from
    // the test that called it.
    void makeTrack (std::initializer_list<std::pair<const char*, const char*>> env = {})
    {
        tovel_test::ScopedEnv vars;
        for (const auto& [name, value] : env)
            vars.set (name, value);
        track = std::make_unique<ServeState>();
        track->formatManager.addDefaultFormats();
        // The renderer gets the same 48000 Hz and 512 samples as the load below; the two must
        // agree.
        track->renderer.prepare (48000.0, 512);
        LoadedInfo info;
        juce::String error;
        error = loadInstrumentInto (*track, bundle ("TovelTestSynth"), 48000.0, 512, info);
        ASSERT_TRUE (error.isEmpty()) << error;
    }
    /** The snapshot's picture, or an invalid image for an error answer. */
    juce::Image snapshot()
    {
        // The condition is never true, so this runs the message loop for the full 300 ms and gives
        // the plug-in time to paint before the picture is taken.
        host_test::pumpUntil ([] { return false; }, std::chrono::milliseconds (300));
        const auto reply = nlohmann::json::parse (editorSnapshotJson (*track));
        if (! reply.contains ("png"))
        {
            // Written on an error answer alone: a successful snapshot leaves the previous text in
            // place, so lastError means something only after an invalid image.
            lastError = reply.value ("error", "");
            return {};
        }
        juce::MemoryOutputStream png;
        EXPECT_TRUE (juce::Base64::convertFromBase64 (png, reply["png"].get<std::string>()));
        return juce::ImageFileFormat::loadFrom (png.getData(), png.getDataSize());
    }

    // Declared before track, so that it is destroyed after it even if TearDown did not run.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    std::unique_ptr<ServeState> track;
    std::string lastError;
};

using EditorWindows = EditorTest;

// Takes one track through the window's life: pre-warmed, dropped, pre-warmed and shown, closed,
// hidden, then shown with nothing pre-warmed.
TEST_F (EditorWindows, PrewarmShowAndHide)
{
    makeTrack();
    prewarmEditorOnMessageThread (*track);
    auto* first = track->editorWindow.get();
    ASSERT_NE (first, nullptr);
    prewarmEditorOnMessageThread (*track);
    EXPECT_EQ (track->editorWindow.get(), first) << "pre-warming twice makes one window";
    // Pre-warmed means a real, visible window placed far to the left of the screen, not a hidden
    // one; the plug-in can then paint before anyone asks to see it.
    EXPECT_TRUE (first->isPrewarmed());
    EXPECT_EQ (first->getX(), -20000);
    EXPECT_TRUE (first->isVisible());

    // A window wholly off screen is pictured through its pixmap: a picture or the error, no crash.
    const auto offscreen = snapshot();
    EXPECT_TRUE (offscreen.isValid() || lastError == "no editor open");

    // Ending the pre-warm destroys a window that was never shown. The same call further down must
    // leave a shown one alone.
    endEditorPrewarmOnMessageThread (*track);
    EXPECT_EQ (track->editorWindow, nullptr);

    prewarmEditorOnMessageThread (*track);
    showEditorOnMessageThread (*track);
    ASSERT_NE (track->editorWindow, nullptr);
    EXPECT_FALSE (track->editorWindow->isPrewarmed());
    // The synth's editor is 320 x 240: the width is raised to 360, while the height stays 240.
    EXPECT_EQ (track->editorWindow->getWidth(), 360) << "at least 360 wide when brought on screen";
    EXPECT_EQ (track->editorWindow->getHeight(), 240);
    // The renderer's flag must be down again once the show call returns, or the renderer would go
    // on as if an editor were still opening.
    EXPECT_FALSE (track->renderer.editorOpening.load());
    endEditorPrewarmOnMessageThread (*track);
    EXPECT_NE (track->editorWindow, nullptr) << "a shown window stays";

    track->editorWindow->closeButtonPressed();
    EXPECT_NE (track->editorWindow, nullptr) << "the close button only hides";
    EXPECT_FALSE (track->editorWindow->isVisible());
    // Unlike the close button, this destroys the window, so the snapshot below has nothing to
    // picture.
    hideEditorOnMessageThread (*track);
    EXPECT_EQ (track->editorWindow, nullptr);
    // snapshot() has to run first, since it fills the lastError that the next check reads.
    EXPECT_FALSE (snapshot().isValid());
    EXPECT_EQ (lastError, "no editor open");

    // This time no window is waiting, so the show call has to build one itself.
    showEditorOnMessageThread (*track);
    ASSERT_NE (track->editorWindow, nullptr);
    EXPECT_TRUE (track->editorWindow->isAlwaysOnTop());
    const auto shown = snapshot();
    EXPECT_TRUE (shown.isValid() || lastError == "no editor open");
}

// Stands outside the fixture, which would skip it on the very machines without a display that it
// is about. It therefore sets up JUCE and tears down the track by itself.
TEST (EditorWithoutDisplay, EditorWordsGiveAClearErrorAndNoCrash)
{
    initialiseX11ForEngine();
    // Asks without creating the window system. Once that exists in this process, unsetting DISPLAY
    // comes too late to matter.
    if (juce::XWindowSystem::getInstanceWithoutCreating() != nullptr)
        GTEST_SKIP() << "this process already opened the X display";
    tovel_test::ScopedEnv env;
    // Must come before the JUCE initialiser, which may look for the display. The locals are
    // destroyed in reverse, so the track goes first, then JUCE, then the environment guard.
    env.unset ("DISPLAY");
    const juce::ScopedJuceInitialiser_GUI gui;
    ServeState track;
    track.formatManager.addDefaultFormats();
    LoadedInfo info;
    juce::String error;
    error = loadInstrumentInto (track, bundle ("TovelTestSynth"), 48000.0, 512, info);
    ASSERT_TRUE (error.isEmpty()) << error;
    setEffectsOnMessageThread (track, { bundle ("TovelTestFx") });
    // Capturing starts after the loads, so the text searched below comes from the three editor
    // calls and not from loading.
    testing::internal::CaptureStderr();
    prewarmEditorOnMessageThread (track);
    showEditorOnMessageThread (track);
    showEffectEditorAtOnMessageThread (track, 0);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ (track.editorWindow, nullptr);
    // Setting effects makes no editor entries, so index 0 exists because the refused show call
    // added it and left it null.
    EXPECT_EQ (track.effectEditors[0], nullptr);
    EXPECT_NE (err.find ("editor windows need an X display"), std::string::npos) << err;
    EXPECT_EQ (editorSnapshotJson (track), "{\"error\":\"no editor open\"}");
    teardownTrack (track);
}

// A server without a window manager lacks atoms that JUCE names for every window: the engine
// makes them, so its editor windows raise no X errors.
TEST (EditorProcess, EditorWindowsRaiseNoXErrors)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no X display";
    // A separate process gives the editor windows an X connection of their own, and its standard
    // error can be searched as a whole after it ends.
    tovel_test::ChildProcess engine ({ host_test::rackmond(), "serve", bundle ("TovelTestSynth"), "--audio-port", "1" },
                                     { "JACK_DEFAULT_SERVER=tovel-no-such-server" });
    ASSERT_TRUE (engine.readLine (std::chrono::seconds (30)).has_value()) << engine.stderrText();
    // The snapshot request goes last because its answer is the one the loop below waits for.
    for (const auto& line : { "set_effect " + bundle ("TovelTestFx"), std::string ("show_editor"),
                              std::string ("show_effect_editor"), std::string ("editor_snapshot") })
        ASSERT_TRUE (engine.writeLine (line));
    bool answered = false;
    while (! answered)
    {
        // Other output lines are skipped. The 30 s limit applies to each line, not to the whole
        // wait.
        const auto line = engine.readLine (std::chrono::seconds (30));
        ASSERT_TRUE (line.has_value()) << "no editor_shot reply";
        answered = line->rfind ("editor_shot ", 0) == 0;
    }
    ASSERT_TRUE (engine.writeLine ("quit"));
    EXPECT_EQ (engine.wait (std::chrono::seconds (30)), std::optional<int> (0));
    EXPECT_EQ (engine.stderrAll().find ("X error"), std::string::npos) << engine.stderrAll();
}

// Feeds plain images to snapshotReplyFor, so the size and blank rules are checked without a window
// or a display.
TEST (EditorSnapshot, PicturesAreScaledAndBlankOnesRefused)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    struct Case
    {
        const char* what;
        int width, height;
        juce::Colour colour;
        int pngWidth, pngHeight; // 0: refused
    };
    const juce::Colour teal (0xff1f8a8a);
    // Pictures wider than 720 are scaled to that width with their proportions kept: 1200 x 700 is
    // multiplied by 0.6 and gives 720 x 420. A picture is refused when no channel exceeds 12, so
    // (12, 12, 12) fails and (13, 0, 0) passes.
    const std::vector<Case> cases = {
        { "1440 x 900 becomes 720 x 450", 1440, 900, teal, 720, 450 },
        { "the large editor becomes 720 x 420", 1200, 700, teal, 720, 420 },
        { "a small picture keeps its size", 320, 240, teal, 320, 240 },
        { "an all-black picture is no editor", 320, 240, juce::Colours::black, 0, 0 },
        { "channels up to 12 count as black", 64, 64, juce::Colour (12, 12, 12), 0, 0 },
        { "one channel above 12 is a picture", 64, 64, juce::Colour (13, 0, 0), 64, 64 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::Image image (juce::Image::RGB, c.width, c.height, true);
        image.clear (image.getBounds(), c.colour);
        const auto reply = nlohmann::json::parse (snapshotReplyFor (image));
        if (c.pngWidth == 0)
        {
            EXPECT_EQ (reply, nlohmann::json ({ { "error", "no editor open" } }));
            continue;
        }
        juce::MemoryOutputStream png;
        ASSERT_TRUE (juce::Base64::convertFromBase64 (png, reply.at ("png").get<std::string>()));
        const auto decoded = juce::ImageFileFormat::loadFrom (png.getData(), png.getDataSize());
        ASSERT_TRUE (decoded.isValid());
        EXPECT_EQ (decoded.getWidth(), c.pngWidth);
        EXPECT_EQ (decoded.getHeight(), c.pngHeight);
        // Comparing red is enough here: it is 31 for teal and 13 in the last row. A single flat
        // colour survives scaling, and PNG loses nothing.
        EXPECT_EQ (decoded.getPixelAt (c.pngWidth / 2, c.pngHeight / 2).getRed(), c.colour.getRed());
    }
    // An image without pixels gets the same answer as a blank one.
    EXPECT_EQ (snapshotReplyFor ({}), "{\"error\":\"no editor open\"}");
}

// Editor entries are matched to effects by index. They appear when an editor is first shown, stay
// as null when it is hidden, and are cleared when the effect list is replaced.
TEST_F (EditorWindows, EffectEditorsFollowTheirEffects)
{
    makeTrack();
    setEffectsOnMessageThread (*track, { bundle ("TovelTestFx") });
    showEffectEditorAtOnMessageThread (*track, 1);
    EXPECT_TRUE (track->effectEditors.empty()) << "index 1 with one effect does nothing";
    showEffectEditorAtOnMessageThread (*track, 0);
    ASSERT_EQ (track->effectEditors.size(), 1u);
    ASSERT_NE (track->effectEditors[0], nullptr);
    EXPECT_TRUE (track->effectEditors[0]->isVisible());

    hideEffectEditorOnMessageThread (*track, 5);
    EXPECT_NE (track->effectEditors[0], nullptr) << "an index past the entries does nothing";
    hideEffectEditorOnMessageThread (*track, 0);
    EXPECT_EQ (track->effectEditors[0], nullptr);
    EXPECT_EQ (track->effectEditors.size(), 1u) << "the entry stays";

    // Opens an editor again so that the replacement below has a live window to close.
    showEffectEditorAtOnMessageThread (*track, 0);
    setEffectsOnMessageThread (*track, { bundle ("TovelTestFx"), bundle ("TovelTestFx") });
    EXPECT_TRUE (track->effectEditors.empty()) << "replacing effects closes their editors";
}
TEST_F (EditorWindows, APlugInWithoutAnEditorGetsNoWindow)
{
    // Held for the whole test, because the effect is loaded after makeTrack has returned and must
    // see the variable too.
    tovel_test::ScopedEnv env;
    env.set ("TOVEL_TEST_EDITOR", "none");
    makeTrack();
    setEffectsOnMessageThread (*track, { bundle ("TovelTestFx") });
    struct Case
    {
        const char* word;
        std::function<void()> act;
    };
    const std::vector<Case> cases {
        { "editor_prewarm", [this] { prewarmEditorOnMessageThread (*track); } },
        { "show_editor", [this] { showEditorOnMessageThread (*track); } },
        { "show_effect_editor", [this] { showEffectEditorAtOnMessageThread (*track, 0); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.word);
        c.act();
        EXPECT_EQ (track->editorWindow, nullptr);
        // Passes both for an empty list and for entries left null, since the rows differ in
        // whether they add one.
        for (const auto& window : track->effectEditors)
            EXPECT_EQ (window, nullptr);
        // The flag must also come down on the path where no window results.
        EXPECT_FALSE (track->renderer.editorOpening.load());
        EXPECT_FALSE (snapshot().isValid());
        EXPECT_EQ (lastError, "no editor open") << "the same answer as with no editor open";
    }
}

// The picture is the plug-in's own drawing, read back through the window's pixmap, off screen
// while pre-warmed and on screen once shown (the plug-in paints its window itself, later).
TEST_F (EditorWindows, SnapshotsShowThePluginsOwnPicture)
{
    struct Case
    {
        const char* what;
        const char* editor;
        const char* colour;
        int pngWidth, pngHeight; // 0: refused as no editor
    };
    const Case cases[] = {
        { "the small editor keeps its size", "", "", 320, 240 },
        { "the large editor is scaled to 720 wide", "large", "", 720, 420 },
        { "an all-black editor is no editor", "", "black", 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        makeTrack ({ { "TOVEL_TEST_EDITOR", c.editor }, { "TOVEL_TEST_COLOUR", c.colour } });
        // The order matters: the first pass pre-warms the window, and the second brings that same
        // window on screen.
        for (const bool shown : { false, true })
        {
            SCOPED_TRACE (shown ? "shown" : "pre-warmed");
            if (shown)
                showEditorOnMessageThread (*track);
            else
                prewarmEditorOnMessageThread (*track);
            ASSERT_NE (track->editorWindow, nullptr);
            juce::Image picture;
            // Retries because the plug-in paints in its own time. A refused row never ends the
            // wait early and always uses its full time, hence 1.5 s there against 10 s for the
            // others.
            host_test::pumpUntil ([&] { return (picture = snapshot()).isValid(); },
                                  std::chrono::milliseconds (c.pngWidth == 0 ? 1500 : 10000));
            if (c.pngWidth == 0)
            {
                EXPECT_FALSE (picture.isValid());
                EXPECT_EQ (lastError, "no editor open");
                continue;
            }
            ASSERT_TRUE (picture.isValid()) << lastError;
            EXPECT_EQ (picture.getHeight(), c.pngHeight);
            // A shown window is at least 360 wide; the editor fills its middle.
            EXPECT_EQ (picture.getWidth(), shown && c.pngWidth < 360 ? 360 : c.pngWidth);
            EXPECT_EQ (picture.getPixelAt (picture.getWidth() / 2, picture.getHeight() / 2), juce::Colour (0xff1f8a8a));
        }
        // The next row's makeTrack replaces the track, so this one is torn down first. The reset
        // then keeps TearDown from doing it a second time.
        teardownTrack (*track);
        track.reset();
    }
}

} // namespace
