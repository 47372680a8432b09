/*
 * Checks how VST3 folders are found and how a bundle's vendor is read from its Windows executable.
 * The helpers build bytes from the inside out: version strings are nested into a version resource,
 * which is wrapped in a minimal PE image and written into a bundle by the fixture. The tests then
 * call plugin_vendor on single bundles, scan_vst3_roots_impl on folder trees and vst_plugin_json
 * on the resulting rows. Because real files are used, the cases also cover links, case, depth and
 * damaged input.
 */
#include "bridge/session/plugins/plugin_scan.h"

#include "test_support/TempHome.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using tovel_session_lib::plugin_vendor;
using tovel_session_lib::scan_vst3_roots_impl;
using tovel_session_lib::VstPlugin;
using namespace std::string_literals;

namespace
{
// ---- Windows executables with a version resource, built byte by byte ----

void put16 (std::string& out, std::size_t at, std::uint16_t v)
{
    // Low byte first, as PE files store numbers: 0x014C becomes 4C 01. The bytes are overwritten
    // in place without a bounds check, so the string must already reach past at + 1.
    out[at] = static_cast<char> (v & 0xFF);
    out[at + 1] = static_cast<char> (v >> 8);
}
void put32 (std::string& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char> ((v >> (8 * i)) & 0xFF);
}
void pad4 (std::string& out)
{
    // Alignment is counted from the start of the string, so it holds in the finished file only
    // while the string itself lands on a four-byte boundary.
    while (out.size() % 4 != 0)
        out.push_back ('\0');
}
std::string utf16 (const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
    {
        out.push_back (static_cast<char> (c & 0xFF));
        out.push_back (static_cast<char> (c >> 8));
    }
    return out;
}

// One version-resource node; nodes start four-byte aligned, as in a real resource.
std::string version_node (const std::u16string& key, const std::string& value, bool text, const std::string& children = {})
{
    // Six bytes are reserved for length, value length and type, and filled in last, when the sizes
    // are known. For "Translation" with its four-byte pair, 6 + 24 bytes of header and key are
    // padded to 32, and the value makes the length 36.
    std::string out (6, '\0');
    out += utf16 (key + u'\0');
    pad4 (out);
    out += value;
    pad4 (out);
    // The padding before this point and the padded size of each child keep the total a multiple of
    // four, so siblings can simply be concatenated.
    out += children;
    put16 (out, 0, static_cast<std::uint16_t> (out.size()));
    // Text values are counted in 16-bit units and binary ones in bytes: "Fx" with its NUL occupies
    // six bytes but is recorded as 3.
    put16 (out, 2, static_cast<std::uint16_t> (text ? value.size() / 2 : value.size()));
    put16 (out, 4, text ? 1 : 0);
    return out;
}

// The parts of the resource that the vendor cases vary. The defaults agree with each other: the
// table key spells the language and code page that version_resource puts in the translation.
struct VersionInfo
{
    std::u16string company = u"Tovel Audio";
    std::u16string tableKey = u"040904b0";
    bool translation = true;
};

std::string version_resource (const VersionInfo& info)
{
    // ProductName comes before CompanyName, so a reader has to step over a sibling to reach the
    // vendor.
    const std::string strings = version_node (u"ProductName", utf16 (u"Fx\0"s), true)
                                + version_node (u"CompanyName", utf16 (info.company), true);
    const std::string table = version_node (info.tableKey, {}, true, strings);
    const std::string stringInfo = version_node (u"StringFileInfo", {}, true, table);
    std::string pair (4, '\0');
    // Language 0x0409 followed by code page 0x04b0 gives the key "040904b0". The pair stays fixed
    // while tableKey can change, which is how a case gets a table that the translation does not
    // name.
    put16 (pair, 0, 0x0409);
    put16 (pair, 2, 0x04b0);
    const std::string var = version_node (u"Translation", info.translation ? pair : std::string(), false);
    const std::string varInfo = version_node (u"VarFileInfo", {}, true, var);
    // 52 bytes is the size of the fixed file information that a root version node carries as its
    // binary value.
    return version_node (u"VS_VERSION_INFO", std::string (52, '\0'), false, stringInfo + varInfo);
}

// A PE image with one .rsrc section holding the resource tree type 16 / id 1 / language 0x409.
std::string pe_image (bool sixtyFour, const std::string& resource)
{
    const std::uint32_t sectionRva = 0x1000, sectionFile = 0x200;
    // Three directories of 24 bytes each (a 16-byte header and one 8-byte entry) end at 0x48. The
    // 16-byte data entry follows, so the resource itself starts at 0x58.
    std::string rsrc (0x58, '\0');
    auto directory = [&rsrc] (std::size_t at, std::uint32_t id, std::uint32_t offset) {
        put16 (rsrc, at + 14, 1); // one id entry
        put32 (rsrc, at + 16, id);
        put32 (rsrc, at + 20, offset);
    };
    // The high bit marks an offset to another directory; the last level leaves it clear and points
    // at the data entry. These offsets count from the start of the section.
    directory (0x00, 16, 0x80000000u | 0x18);
    directory (0x18, 1, 0x80000000u | 0x30);
    directory (0x30, 0x409, 0x48);
    // Unlike the directory offsets, the data entry holds an address in the loaded image. A reader
    // maps it back through the section header: 0x1058 - 0x1000 + 0x200 is file offset 0x258.
    put32 (rsrc, 0x48, sectionRva + 0x58);
    put32 (rsrc, 0x4C, static_cast<std::uint32_t> (resource.size()));
    rsrc += resource;

    // The optional header's size differs between the two formats and decides where the section
    // table begins: 0x58 + 240 = 0x148 for 64-bit.
    const std::uint16_t optionalSize = sixtyFour ? 240 : 224;
    std::string image (sectionFile, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    put32 (image, 0x3C, 0x40);
    image.replace (0x40, 4, std::string ("PE\0\0", 4));
    const std::size_t coff = 0x44;
    put16 (image, coff, sixtyFour ? 0x8664 : 0x14C);
    put16 (image, coff + 2, 1);
    put16 (image, coff + 16, optionalSize);
    const std::size_t optional = coff + 20;
    put16 (image, optional, sixtyFour ? 0x20B : 0x10B);
    // The directory count sits here, and the eight-byte entries follow it. Resources are entry 2,
    // hence the extra 16 bytes after the count.
    const std::size_t directories = optional + (sixtyFour ? 108 : 92);
    put32 (image, directories, 16);
    put32 (image, directories + 4 + 16, sectionRva);
    put32 (image, directories + 4 + 20, static_cast<std::uint32_t> (rsrc.size()));
    const std::size_t section = optional + optionalSize;
    image.replace (section, 5, ".rsrc");
    put32 (image, section + 8, static_cast<std::uint32_t> (rsrc.size()));
    put32 (image, section + 12, sectionRva);
    put32 (image, section + 16, static_cast<std::uint32_t> (rsrc.size()));
    put32 (image, section + 20, sectionFile);
    // The headers fill exactly 0x200 bytes, so the appended section lands at the file offset its
    // header gives.
    return image + rsrc;
}

/** Folders of bundles under a temporary HOME. */
class PluginScan : public ::testing::Test
{
protected:
    // Parents are created as needed and an existing folder is accepted, so tests can call this
    // repeatedly for overlapping paths.
    fs::path folder (const fs::path& relative)
    {
        fs::create_directories (home.home() / relative);
        return home.home() / relative;
    }
    // A bundle with its Windows executable in Contents/x86_64-win.
    fs::path windows_bundle (const fs::path& relative, const std::string& image)
    {
        const fs::path bundle = folder (relative);
        const fs::path win = folder (relative / "Contents" / "x86_64-win");
        // The executable takes the bundle's stem: Fx.vst3 holds Contents/x86_64-win/Fx.vst3, a
        // file this time. Binary mode keeps the image bytes unchanged.
        std::ofstream (win / (bundle.stem().string() + ".vst3"), std::ios::binary) << image;
        return bundle;
    }
    static std::vector<std::string> paths_of (const std::vector<VstPlugin>& rows)
    {
        std::vector<std::string> paths;
        for (const auto& row : rows)
            paths.push_back (row.path);
        return paths;
    }

    // GoogleTest builds a new fixture for each test, so folder names may repeat between tests.
    tovel_test::TempHome home;
};

TEST_F (PluginScan, VendorFromTheWindowsExecutable)
{
    // The s suffix keeps the embedded NULs in the string; a plain literal would end at the first
    // one.
    const std::string acme = version_resource ({ u"Acme Audio  \0\0"s });
    const std::string image64 = pe_image (true, acme);
    struct Case
    {
        const char* name;
        std::string image;
        std::optional<std::string> vendor;
    };
    // Truncation at 0x90 cuts into the optional header, which starts at 0x58, while dropping 40
    // bytes leaves the headers whole and cuts the version data. The ELF literal is split because
    // \x7f would otherwise absorb the E as another hex digit.
    const Case cases[] = {
        { "a 64-bit executable, spaces and NULs trimmed", image64, "Acme Audio" },
        { "a 32-bit executable", pe_image (false, acme), "Acme Audio" },
        { "blanks on both ends", pe_image (true, version_resource ({ u"\u00a0 Tovel\t "s })), "Tovel" },
        { "a table key in upper case", pe_image (true, version_resource ({ u"Tovel"s, u"040904B0" })), "Tovel" },
        { "a table for another language", pe_image (true, version_resource ({ u"Tovel"s, u"040704b0" })), std::nullopt },
        { "no translation", pe_image (true, version_resource ({ u"Tovel"s, u"040904b0", false })), std::nullopt },
        { "an all-blank name", pe_image (true, version_resource ({ u"   \0"s })), std::nullopt },
        { "an empty name", pe_image (true, version_resource ({ u""s })), std::nullopt },
        { "truncated inside the resource", image64.substr (0, image64.size() - 40), std::nullopt },
        { "truncated inside the headers", image64.substr (0, 0x90), std::nullopt },
        { "no PE signature", "MZ" + std::string (0x200, '\0'), std::nullopt },
        { "an empty file", "", std::nullopt },
        { "an ELF file", "\x7f" "ELF" + std::string (0x200, '\1'), std::nullopt },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const fs::path bundle = windows_bundle ("case" + std::to_string (n++) + "/Fx.vst3", c.image);
        EXPECT_EQ (plugin_vendor (bundle), c.vendor) << c.name;
    }

    // Counts, offsets and sizes from the file that point past its end.
    struct Hostile
    {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    };
    // Each entry overwrites four bytes of the valid 64-bit image. The section count is only two
    // bytes wide, so 0x0001FFFF sets it to 0xFFFF and spills into the next field. Offsets from
    // 0x200 on address the resource section: 0x4C is the data entry's size, 0x14 the root entry's
    // offset.
    const Hostile hostile[] = {
        { "PE header offset past the end", 0x3C, 0xFFFFFF00u },
        { "65535 sections", 0x44 + 2, 0x0001FFFFu },
        { "a resource size over the cap", 0x200 + 0x4C, 0xFFFFFFFFu },
        { "a resource larger than its section", 0x200 + 0x4C, 0x000FFFFFu },
        { "a subdirectory offset past the section", 0x200 + 0x14, 0x8FFFFFFFu },
    };
    for (const auto& h : hostile)
    {
        // A fresh copy each time, so that one damaged field is the sole difference from an image
        // whose vendor is read.
        std::string broken = image64;
        put32 (broken, h.at, h.value);
        EXPECT_EQ (plugin_vendor (windows_bundle (std::string ("hostile-") + std::to_string (n++) + "/Fx.vst3", broken)),
                   std::nullopt) << h.name;
    }

    const fs::path mac = folder ("mac/Fx.vst3/Contents/MacOS");
    std::ofstream (mac / "Fx") << "binary";
    EXPECT_EQ (plugin_vendor (home.home() / "mac/Fx.vst3"), std::nullopt) << "a macOS-only bundle";
    const fs::path deep = windows_bundle ("deep/Fx.vst3", image64);
    // The target already exists but is empty, which a POSIX directory rename accepts. The valid
    // executable ends up at a/b/c/Contents/x86_64-win/Fx.vst3, six levels down instead of three.
    fs::rename (deep / "Contents", folder ("tmp-contents"));
    fs::create_directories (deep / "a/b/c");
    fs::rename (home.home() / "tmp-contents", deep / "a/b/c/Contents");
    EXPECT_EQ (plugin_vendor (deep), std::nullopt) << "an executable deeper than four levels is not looked at";
}

TEST_F (PluginScan, WhatCountsAsABundle)
{
    const fs::path root = folder ("plugins");
    folder ("plugins/Upper.VST3");
    folder ("plugins/lower.vst3");
    folder ("plugins/Wider.vst3x");
    folder ("plugins/.vst3");
    std::ofstream (root / "File.vst3") << "not a folder";
    folder ("plugins/Outer.vst3/Contents/Inner.vst3");
    folder ("plugins/Two.dots.vst3");
    folder ("elsewhere/Linked.vst3");
    folder ("other-plugins/Hidden.vst3");
    fs::create_directory_symlink (home.home() / "elsewhere/Linked.vst3", root / "Link.vst3");
    // A link to an ordinary folder below the root is not entered, so Hidden must not appear,
    // although a link that is itself named as a bundle counts.
    fs::create_directory_symlink (home.home() / "other-plugins", root / "other");
    fs::create_symlink (home.home() / "missing", root / "Broken.vst3");
    std::string deep = "plugins";
    for (int depth = 1; depth <= 6; ++depth)
    {
        deep += "/d" + std::to_string (depth);
        // The bundle sits one level below its folder: d1 holds AtDepth2 and d6 holds AtDepth7,
        // which is one level too deep for a scan from the root.
        folder (deep + "/AtDepth" + std::to_string (depth + 1) + ".vst3");
    }

    const auto rows = scan_vst3_roots_impl ({ root.string() });
    std::vector<std::string> names;
    for (const auto& row : rows)
        names.push_back (row.name);
    // Inner is missing because a bundle's own contents are not searched, and .vst3 because it has
    // no name before the extension. Sorting ignores case, which puts Link before lower.
    EXPECT_EQ (names, (std::vector<std::string> { "AtDepth2", "AtDepth3", "AtDepth4", "AtDepth5", "AtDepth6",
                                                  "Link", "lower", "Outer", "Two.dots", "Upper" }));
    for (const auto& row : rows)
    {
        EXPECT_EQ (row.format, "VST3");
        EXPECT_EQ (row.scanRoot, root.string());
        EXPECT_EQ (row.vendor, std::nullopt);
    }
    EXPECT_EQ (rows[5].path, (root / "Link.vst3").string()) << "a linked bundle keeps the link's path";
    EXPECT_EQ (rows[0].path, (root / "d1/AtDepth2.vst3").string());

    // Depth 6 is the last level visited.
    const auto fromD1 = scan_vst3_roots_impl ({ (root / "d1").string() });
    // Starting one folder lower brings AtDepth7 to level 6, so all six nested bundles are found.
    EXPECT_EQ (fromD1.back().name, "AtDepth7");
    EXPECT_EQ (fromD1.size(), 6u);
}

TEST_F (PluginScan, RootsOrderAndRepeats)
{
    const fs::path a = folder ("a"), b = folder ("b");
    folder ("a/gamma.vst3");
    folder ("a/alpha.vst3");
    folder ("b/Beta.vst3");
    folder ("b/alpha.vst3");
    const fs::path bundleRoot = folder ("c/Solo.vst3");
    folder ("c/Solo.vst3/Contents/Nested.vst3");
    std::ofstream (home.home() / "plain-file") << "x";
    fs::create_directory_symlink (a, home.home() / "link-to-a");
    const std::string missing = (home.home() / "missing").string();

    struct Case
    {
        const char* name;
        std::vector<std::string> roots;
        std::vector<std::string> paths;
    };
    const auto in = [] (const fs::path& root, const char* name) { return (root / name).string(); };
    // In the a, b, a case the two rows for a's alpha are separated by b's alpha and both stay. The
    // two rows for gamma are neighbours after sorting, so one remains.
    const Case cases[] = {
        { "names sort ignoring case, equal names in root order", { a.string(), b.string() },
          { in (a, "alpha.vst3"), in (b, "alpha.vst3"), in (b, "Beta.vst3"), in (a, "gamma.vst3") } },
        { "a root listed twice gives each bundle once", { a.string(), a.string() },
          { in (a, "alpha.vst3"), in (a, "gamma.vst3") } },
        { "repeats apart are both kept", { a.string(), b.string(), a.string() },
          { in (a, "alpha.vst3"), in (b, "alpha.vst3"), in (a, "alpha.vst3"), in (b, "Beta.vst3"), in (a, "gamma.vst3") } },
        { "missing roots and files give nothing", { missing, (home.home() / "plain-file").string(), "" }, {} },
        { "a root that is a link is followed", { (home.home() / "link-to-a").string() },
          { (home.home() / "link-to-a/alpha.vst3").string(), (home.home() / "link-to-a/gamma.vst3").string() } },
        { "a root that is a bundle is that bundle", { bundleRoot.string() }, { bundleRoot.string() } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (paths_of (scan_vst3_roots_impl (c.roots)), c.paths) << c.name;
    // With a trailing slash the path's last component is empty, yet the name must still come from
    // the folder.
    EXPECT_EQ (scan_vst3_roots_impl ({ bundleRoot.string() + "/" }).front().name, "Solo");
}

TEST_F (PluginScan, RowsCarryTheVendor)
{
    const fs::path root = folder ("plugins");
    windows_bundle ("plugins/Cross.vst3", pe_image (true, version_resource ({ u"Tovel Audio"s })));
    const auto rows = scan_vst3_roots_impl ({ root.string() });
    // A fatal check, since rows[0] is read next.
    ASSERT_EQ (rows.size(), 1u);
    // The whole text is compared, which pins the key order as well as the values. The paths are
    // inserted unescaped, so this relies on a temporary HOME without characters that JSON escapes.
    EXPECT_EQ (tovel_session_lib::vst_plugin_json (rows[0]).dump(),
               R"({"format":"VST3","name":"Cross","path":")" + (root / "Cross.vst3").string()
                   + R"(","scanRoot":")" + root.string() + R"(","vendor":"Tovel Audio"})");
    // The fields are set by position; nullopt is the vendor, expected to read as null in the JSON.
    VstPlugin bare { "X", "/x", "VST3", std::nullopt, "/" };
    EXPECT_TRUE (tovel_session_lib::vst_plugin_json (bare)["vendor"].is_null());
}
} // namespace
