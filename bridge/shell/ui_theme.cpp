/*
 * Gives Dear ImGui its fonts and its look. Fonts are loaded into the atlas with fallbacks, so each
 * field of the returned UiFonts is filled even where the font files are missing; the theme is a
 * set of overrides on the toolkit's dark style.
 */
#include "bridge/shell/ui_theme.h"

#include <filesystem>

namespace bridge::shell::ui
{
namespace
{
    const char* const REGULAR_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char* const BOLD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

    // Latin with its extensions, general punctuation (dashes, ellipsis, hair space), arrows and
    // the replacement character; the atlas keeps a pointer, so the table lives for the process.
    const ImWchar GLYPH_RANGES[] = { 0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0 };

    // Null when the file is missing, which the callers use to choose a fallback. The check comes
    // first because ImGui may assert on a font file it cannot open.
    ImFont* add_font (ImGuiIO& io, const char* file, float size)
    {
        std::error_code ec;
        if (! std::filesystem::is_regular_file (file, ec))
            return nullptr;
        // The ranges are inclusive pairs ended by a zero. The second pair, 0x2000 to 0x206F, takes
        // in the hair space U+200A that letter_spaced puts between characters.
        return io.Fonts->AddFontFromFileTTF (file, size, nullptr, GLYPH_RANGES);
    }
} // namespace

UiFonts load_fonts (ImGuiIO& io)
{
    UiFonts fonts;
    // Body first: the atlas's first font is the default one.
    fonts.body = add_font (io, REGULAR_FONT, 13.0f);
    if (fonts.body == nullptr)
    {
        // One default font stands in for all five roles, so headings and small text then share a
        // single size.
        ImFont* fallback = io.Fonts->AddFontDefault();
        fonts = { fallback, fallback, fallback, fallback, fallback };
    }
    else
    {
        fonts.heading = add_font (io, REGULAR_FONT, 20.0f);
        fonts.button = add_font (io, REGULAR_FONT, 12.0f);
        fonts.small = add_font (io, REGULAR_FONT, 11.0f);
        fonts.title = add_font (io, BOLD_FONT, 18.0f);
        // The bold file can be missing on its own; the title then keeps its 18 pixels in the
        // regular face.
        if (fonts.title == nullptr)
            fonts.title = add_font (io, REGULAR_FONT, 18.0f);
    }
    // Built after the last font is added, so the atlas texture holds the glyphs of all of them.
    io.Fonts->Build();
    return fonts;
}

void apply_theme (ImGuiStyle& style)
{
    // Sets every colour, so it must run before the overrides below; entries not listed there keep
    // the dark defaults.
    ImGui::StyleColorsDark (&style);
    style.WindowPadding = { 14.0f, 12.0f };
    style.FramePadding = { 8.0f, 4.0f };
    style.ItemSpacing = { 8.0f, 6.0f };
    style.WindowRounding = 8.0f;
    style.ChildRounding = 8.0f;
    style.FrameRounding = 5.0f;
    style.PopupRounding = 5.0f;
    style.GrabRounding = 5.0f;
    // Removes the outline of plain windows; the Border colour below still serves other borders,
    // such as those of popups.
    style.WindowBorderSize = 0.0f;
    style.ScrollbarSize = 10.0f;
    auto* c = style.Colors;
    c[ImGuiCol_WindowBg] = { 0.09f, 0.10f, 0.12f, 1.0f };
    // Fully transparent, so a child area shows the window behind it unless the caller pushes
    // another colour.
    c[ImGuiCol_ChildBg] = { 0.0f, 0.0f, 0.0f, 0.0f };
    c[ImGuiCol_PopupBg] = { 0.12f, 0.13f, 0.16f, 1.0f };
    c[ImGuiCol_Border] = { 0.22f, 0.24f, 0.29f, 1.0f };
    c[ImGuiCol_FrameBg] = { 0.15f, 0.16f, 0.20f, 1.0f };
    c[ImGuiCol_FrameBgHovered] = { 0.20f, 0.22f, 0.27f, 1.0f };
    c[ImGuiCol_FrameBgActive] = { 0.24f, 0.26f, 0.32f, 1.0f };
    c[ImGuiCol_Button] = { 0.17f, 0.19f, 0.24f, 1.0f };
    c[ImGuiCol_ButtonHovered] = { 0.24f, 0.27f, 0.34f, 1.0f };
    c[ImGuiCol_ButtonActive] = { 0.29f, 0.33f, 0.42f, 1.0f };
    c[ImGuiCol_Header] = { 0.20f, 0.24f, 0.33f, 1.0f };
    c[ImGuiCol_HeaderHovered] = { 0.25f, 0.30f, 0.42f, 1.0f };
    c[ImGuiCol_HeaderActive] = { 0.29f, 0.35f, 0.50f, 1.0f };
    c[ImGuiCol_Separator] = { 0.20f, 0.22f, 0.27f, 1.0f };
    c[ImGuiCol_TitleBg] = { 0.12f, 0.13f, 0.16f, 1.0f };
    c[ImGuiCol_TitleBgActive] = { 0.15f, 0.17f, 0.21f, 1.0f };
    c[ImGuiCol_Text] = { 0.90f, 0.91f, 0.93f, 1.0f };
}
} // namespace bridge::shell::ui
