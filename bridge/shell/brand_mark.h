#pragma once
// The bridge's brand mark: the status item's icon and the settings window's logo.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace bridge::shell
{
/** The mark's width and height in pixels. */
inline constexpr int BRAND_MARK_SIZE = 64;

/** 64 x 64 pixels of 8-bit RGBA, rows top to bottom, not premultiplied (16,384 bytes). */
const std::vector<std::uint8_t>& brand_mark_rgba();

/** Writes the mark as a PNG file. */
tovel_session_lib::Status write_brand_mark_png (const std::filesystem::path& file);
} // namespace bridge::shell
