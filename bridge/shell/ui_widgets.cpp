/*
 * Small drawing helpers for an immediate-mode window: each call lays out, draws and, for the
 * controls, reports input for the current frame. Nothing is remembered here; the picker's choice
 * lives in the caller's string. Style, font and ID changes are undone before a helper returns, so
 * calls can follow one another freely.
 */
#include "bridge/shell/ui_widgets.h"

#include <algorithm>

namespace bridge::shell::ui
{
namespace
{
    const char* const HAIR_SPACE = "\u200A";
} // namespace

void grey_text (const std::string& text)
{
    ImGui::PushStyleColor (ImGuiCol_Text, colours::GREY);
    // Drawn unformatted, so a percent sign in the text is shown as it is.
    ImGui::TextUnformatted (text.c_str());
    ImGui::PopStyleColor();
}

// "ABC" gets two hair spaces, none at either end. In é (C3 A9) the second byte masks to 0x80, so
// no space splits the character.
std::string letter_spaced (const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A UTF-8 continuation byte stays with its character.
        if (i > 0 && (static_cast<unsigned char> (text[i]) & 0xC0) != 0x80)
            out += HAIR_SPACE;
        out += text[i];
    }
    return out;
}

void section_title (const UiFonts& fonts, const std::string& text)
{
    FontScope font (fonts.small);
    grey_text (letter_spaced (text));
}

void badge (const UiFonts& fonts, const std::string& text, const ImVec4& colour)
{
    FontScope font (fonts.small);
    const ImVec2 padding { 6.0f, 2.0f };
    // Measured after the small font is chosen, as the result depends on the current font. A 40 x
    // 11 text gives a 52 x 15 badge.
    const ImVec2 size = ImGui::CalcTextSize (text.c_str());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 end { at.x + size.x + 2 * padding.x, at.y + size.y + 2 * padding.y };
    auto* draw = ImGui::GetWindowDrawList();
    ImVec4 fill = colour;
    fill.w = 0.14f;
    // Fill, outline and text go in this order because later drawing covers earlier.
    draw->AddRectFilled (at, end, ImGui::GetColorU32 (fill), 4.0f);
    draw->AddRect (at, end, ImGui::GetColorU32 (colour), 4.0f);
    ImGui::SetCursorScreenPos ({ at.x + padding.x, at.y + padding.y });
    ImGui::PushStyleColor (ImGuiCol_Text, colour);
    ImGui::TextUnformatted (text.c_str());
    ImGui::PopStyleColor();
    // Back to the corner, so that the Dummy claims the whole badge, padding included, for the
    // layout of what follows.
    ImGui::SetCursorScreenPos (at);
    ImGui::Dummy ({ end.x - at.x, end.y - at.y });
}

bool utility_button (const UiFonts& fonts, const std::string& text)
{
    FontScope font (fonts.button);
    const ImVec2 label = ImGui::CalcTextSize (text.c_str());
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    // With the theme's padding of 8, a label 20 wide needs 36 and is raised to 48; one 60 wide
    // gets 76.
    const ImVec2 size { std::max (48.0f, label.x + 2 * padding.x), std::max (26.0f, label.y + 2 * padding.y) };
    const bool clicked = ImGui::Button (text.c_str(), size);
    if (ImGui::IsItemHovered())
        ImGui::SetMouseCursor (ImGuiMouseCursor_Hand);
    return clicked;
}

// True in the frame an entry is clicked, even if it was already the current one; `current` then
// holds its text. A current value absent from the options is still shown in the closed box.
bool picker (const UiFonts& fonts, const char* id, const char* label, std::string& current,
             const std::vector<std::string>& options, float available_width)
{
    {
        FontScope font (fonts.small);
        grey_text (label);
    }
    // Keeps the "##list" of one picker apart from that of another in the same window.
    ImGui::PushID (id);
    ImGui::SetNextItemWidth (std::max (100.0f, available_width - 8.0f));
    bool changed = false;
    if (ImGui::BeginCombo ("##list", current.c_str()))
    {
        // Ids by position: a device may share its name with another entry.
        const auto entry = [&] (int index, const std::string& option) {
            ImGui::PushID (index);
            if (ImGui::Selectable (option.c_str(), option == current))
            {
                current = option;
                changed = true;
            }
            ImGui::PopID();
        };
        // "Default" takes position 0, so option i has ID i + 1.
        entry (0, "Default");
        for (size_t i = 0; i < options.size(); ++i)
            entry (static_cast<int> (i) + 1, options[i]);
        ImGui::EndCombo();
    }
    ImGui::PopID();
    return changed;
}
} // namespace bridge::shell::ui
