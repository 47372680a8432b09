#pragma once
// The settings window's look: its fonts, colours and dark theme.

#include <imgui.h>

namespace bridge::shell::ui
{
/** The fonts of the window, each at its own size in pixels. */
struct UiFonts
{
    ImFont* heading = nullptr; // 20
    ImFont* body = nullptr;    // 13
    ImFont* button = nullptr;  // 12
    ImFont* small = nullptr;   // 11
    ImFont* title = nullptr;   // 18, bold
};

/** Adds the window's fonts (DejaVu Sans with glyphs for dashes, ellipses and the other general
    punctuation) to the atlas and builds it; the toolkit's own font where the files cannot be read.
    Call before the first frame. */
UiFonts load_fonts (ImGuiIO& io);

/** The dark theme with the window's spacing and corner radii. */
void apply_theme (ImGuiStyle& style);

/** Colours the window uses beyond the theme. */
namespace colours
{
    inline const ImVec4 ACCENT { 0.49f, 0.66f, 1.00f, 1.0f };
    inline const ImVec4 GREEN { 0.29f, 0.85f, 0.50f, 1.0f };
    inline const ImVec4 PINK { 0.96f, 0.45f, 0.71f, 1.0f };
    inline const ImVec4 GREY { 0.61f, 0.64f, 0.69f, 1.0f };
    inline const ImVec4 BRIGHT { 0.96f, 0.96f, 0.97f, 1.0f };
    inline const ImVec4 CARD { 0.13f, 0.14f, 0.17f, 1.0f };
} // namespace colours
} // namespace bridge::shell::ui
