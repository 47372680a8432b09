#pragma once
// The settings window's small drawing pieces.

#include "bridge/shell/ui_theme.h"

#include <imgui.h>

#include <string>
#include <vector>

namespace bridge::shell::ui
{
/** Draws with the font for as long as it lives. */
class FontScope
{
public:
    explicit FontScope (ImFont* font) { ImGui::PushFont (font); }
    ~FontScope() { ImGui::PopFont(); }
    FontScope (const FontScope&) = delete;
    FontScope& operator= (const FontScope&) = delete;
};

/** One line of text in grey. */
void grey_text (const std::string& text);

/** The text with a hair space between its characters, as headings show it. */
std::string letter_spaced (const std::string& text);

/** A small, letter-spaced grey heading. */
void section_title (const UiFonts& fonts, const std::string& text);

/** A small framed label in the colour. */
void badge (const UiFonts& fonts, const std::string& text, const ImVec4& colour);

/** A small button, at least 48 x 26, with a pointing hand over it; true when clicked. */
bool utility_button (const UiFonts& fonts, const std::string& text);

/** A grey caption over a drop-down list offering "Default" and then the options; the list is the
    available width less 8 (at least 100) wide and shows `current` selected. A click on any entry,
    the selected one too, makes it current and returns true. */
bool picker (const UiFonts& fonts, const char* id, const char* label, std::string& current,
             const std::vector<std::string>& options, float available_width);
} // namespace bridge::shell::ui
