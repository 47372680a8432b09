/*
 * Computes the brand mark from plain geometry instead of loading an image. draw_mark tests sample
 * points of each pixel against a few shapes and turns the hit counts into colour and alpha.
 * brand_mark_rgba keeps that result for the life of the program, and write_brand_mark_png hands
 * the same buffer to libpng, reporting file and encoder failures through its Status.
 */
#include "bridge/shell/brand_mark.h"

#include "bridge/session/core/text.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

namespace bridge::shell
{
namespace
{
    struct Rgb
    {
        float r, g, b;
    };

    // Signed distance to a rounded box centred at (cx, cy); negative inside.
    float rounded_box (float x, float y, float cx, float cy, float half_w, float half_h, float radius)
    {
        // Shrinking the box by the radius leaves an inner box whose distance, less the radius,
        // rounds the corners. For the tile (half size 30, radius 13), the point (2, 32) gives qx =
        // 13 and qy = -17, so 13 + 0 - 13 = 0: exactly on the edge.
        const float qx = std::abs (x - cx) - half_w + radius;
        const float qy = std::abs (y - cy) - half_h + radius;
        const float outside = std::hypot (std::max (qx, 0.0f), std::max (qy, 0.0f));
        return outside + std::min (std::max (qx, qy), 0.0f) - radius;
    }

    // A rounded tile shading from indigo to teal, with a white T whose stem ends in a sound wave.
    std::vector<std::uint8_t> draw_mark()
    {
        constexpr int N = BRAND_MARK_SIZE;
        constexpr int SAMPLES = 4;
        const Rgb top { 0.31f, 0.27f, 0.90f }, bottom { 0.05f, 0.71f, 0.67f };
        std::vector<std::uint8_t> pixels (static_cast<size_t> (N * N * 4));
        for (int py = 0; py < N; ++py)
            for (int px = 0; px < N; ++px)
            {
                float tile = 0, glyph = 0;
                for (int sy = 0; sy < SAMPLES; ++sy)
                    for (int sx = 0; sx < SAMPLES; ++sx)
                    {
                        // Samples sit at the centres of a 4 x 4 grid, at offsets 0.125, 0.375,
                        // 0.625 and 0.875 within the pixel.
                        const float x = px + (sx + 0.5f) / SAMPLES, y = py + (sy + 0.5f) / SAMPLES;
                        if (rounded_box (x, y, 32, 32, 30, 30, 13) > 0)
                            continue;
                        // Samples outside the tile were skipped above, so glyph can't exceed tile
                        // and their ratio stays within 0 to 1.
                        tile += 1;
                        const bool bar = rounded_box (x, y, 32, 19, 17, 4, 3) <= 0;
                        const bool stem = rounded_box (x, y, 32, 33, 4, 15, 3) <= 0;
                        const float ring = std::hypot (x - 32, y - 40);
                        // Only the lower half of a ring of radius 13, 4.4 pixels thick, centred on
                        // the stem at y = 40.
                        const bool wave = y > 40 && std::abs (ring - 13) < 2.2f;
                        if (bar || stem || wave)
                            glyph += 1;
                    }
                const float area = SAMPLES * SAMPLES;
                const float t = (px + py) / (2.0f * N);
                const Rgb base { top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t };
                // Dividing by the covered samples, not by all 16, keeps the colour free of alpha.
                // An edge pixel with 8 samples inside, all on the glyph, becomes pure white with
                // alpha 128 rather than a darkened white.
                const float white = tile > 0 ? glyph / tile : 0;
                auto* p = &pixels[static_cast<size_t> ((py * N + px) * 4)];
                p[0] = static_cast<std::uint8_t> (std::lround (255 * (base.r + (1 - base.r) * white)));
                p[1] = static_cast<std::uint8_t> (std::lround (255 * (base.g + (1 - base.g) * white)));
                p[2] = static_cast<std::uint8_t> (std::lround (255 * (base.b + (1 - base.b) * white)));
                p[3] = static_cast<std::uint8_t> (std::lround (255 * tile / area));
            }
        return pixels;
    }

    struct FileCloser
    {
        void operator() (std::FILE* f) const { std::fclose (f); }
    };
} // namespace

const std::vector<std::uint8_t>& brand_mark_rgba()
{
    // Drawn on the first call only; initialisation of a local static is thread-safe, and the
    // returned reference stays valid until the program exits.
    static const std::vector<std::uint8_t> PIXELS = draw_mark();
    return PIXELS;
}

tovel_session_lib::Status write_brand_mark_png (const std::filesystem::path& file)
{
    // Opening truncates an existing file, so a later failure leaves it incomplete. The pointer
    // closes the stream if encoding fails.
    std::unique_ptr<std::FILE, FileCloser> out (std::fopen (file.c_str(), "wbe"));
    if (! out)
        return tovel_session_lib::error ("write " + file.string() + ": " + tovel_session_lib::os_error_text (errno));
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = BRAND_MARK_SIZE;
    image.height = BRAND_MARK_SIZE;
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 tells libpng that the rows are tightly packed, which matches the buffer
    // from draw_mark.
    if (png_image_write_to_stdio (&image, out.get(), 0, brand_mark_rgba().data(), 0, nullptr) == 0)
        return tovel_session_lib::error ("write " + file.string() + ": " + image.message);
    // The last bytes reach the file only when it is closed.
    if (std::fclose (out.release()) != 0)
        return tovel_session_lib::error ("write " + file.string() + ": " + tovel_session_lib::os_error_text (errno));
    return {};
}
} // namespace bridge::shell
