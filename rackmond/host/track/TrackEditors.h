#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <memory>
#include <string>

class EditorRetirement;
struct ServeState;

// ---- Message-thread tasks of the editor words; each acts on the track it is given -------------
// A plug-in without an editor gets no window, so its snapshot answers "no editor open".

/** "editor_prewarm": an off-screen instrument editor window when the track has none. */
void prewarmEditorOnMessageThread (ServeState& track);
/** "editor_prewarm_end": destroys the editor window while it is still off screen. */
void endEditorPrewarmOnMessageThread (ServeState& track);
/** "show_editor": brings the instrument's editor on screen, making its window when needed. */
void showEditorOnMessageThread (ServeState& track);
/** "hide_editor": destroys the instrument's editor window. */
void hideEditorOnMessageThread (ServeState& track);
/** "show_effect_editor_at": opens or shows the editor window of effect `index`. */
void showEffectEditorAtOnMessageThread (ServeState& track, int index);
/** "hide_effect_editor_at": destroys the editor window of effect `index` when it has an entry. */
void hideEffectEditorOnMessageThread (ServeState& track, int index);

/** Closes every editor window of a track that is being removed and begins retiring the editors of
    all its plug-ins, swapped-out effects included (EditorRetirement, with `progressed`); its
    plug-ins may be destroyed once that is done. */
std::unique_ptr<EditorRetirement> retireEditorsOnMessageThread (ServeState& track, std::function<void()> progressed);

/** The "editor_shot" payload: {"png":"<base64>"} of the editor window, scaled to at most 720
    pixels wide, or {"error":"no editor open"} without a window or for a blank picture. */
std::string editorSnapshotJson (ServeState& track);
/** Closes every editor window of a track that is being removed and begins retiring the editors of
    all its plug-ins, swapped-out effects included (EditorRetirement, with `progressed`); its
    plug-ins may be destroyed once that is done. */
std::unique_ptr<EditorRetirement> retireEditorsOnMessageThread (ServeState& track, std::function<void()> progressed);

/** The "editor_shot" payload for a captured picture: scaled to at most 720 pixels wide, refused
    as blank when no pixel has a colour channel above 12, else PNG in base64. */
std::string snapshotReplyFor (juce::Image image);
/** "editor_snapshot": prints the "editor_shot" line. */
void printEditorSnapshotOnMessageThread (ServeState& track);
