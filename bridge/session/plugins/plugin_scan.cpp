/*
 * Lists the VST3 bundles under a set of root folders and reads each one's vendor name from a
 * version resource. scan_vst3_roots_impl walks the roots, makes a row per bundle with row_for and
 * sorts the rows by lowered name. For the vendor, plugin_vendor finds a .vst3 file inside the
 * bundle, PeImage cuts the version resource out of it, and company_name searches that block's tree
 * of nodes. A step that finds nothing yields an empty optional, so a file in an unexpected format
 * costs a row its vendor, not its place in the list.
 */
#include "bridge/session/plugins/plugin_scan.h"

#include "bridge/session/core/text.h"
#include "bridge/session/core/unique_fd.h"
#include "bridge/session/plugins/plugin_paths_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tovel_session_lib
{
/** Deepest level a scan visits below a root, and a vendor lookup below a bundle. */
static constexpr int SCAN_DEPTH = 6;
// Counts from the bundle: in Foo.vst3/Contents/x86_64-win/Foo.vst3 the inner file is at level 3,
// inside the limit.
static constexpr int VENDOR_DEPTH = 4;
/** Most bytes of a version resource read into memory; real ones are a few kilobytes. */
static constexpr std::uint32_t MAX_VERSION_RESOURCE_BYTES = 1u << 20;

nlohmann::json vst_plugin_json (const VstPlugin& plugin)
{
    return { { "name", plugin.name },
             { "path", plugin.path },
             { "format", plugin.format },
             { "vendor", plugin.vendor ? nlohmann::json (*plugin.vendor) : nlohmann::json (nullptr) },
             { "scanRoot", plugin.scanRoot } };
}

// The last component of a path text, trailing separators ignored.
static std::string last_component (const std::string& path)
{
    const auto end = path.find_last_not_of ('/');
    if (end == std::string::npos)
        return {};
    const auto start = path.rfind ('/', end);
    const auto from = start == std::string::npos ? 0 : start + 1;
    return path.substr (from, end - from + 1);
}

// Walks a folder's entries depth-first in listing order; visit(entry, depth) says whether to enter a
// folder entry. Links are never entered; unreadable folders and entries are skipped.
template <typename Visit>
static void walk (const fs::path& folder, int depth, int maxDepth, Visit& visit)
{
    std::error_code ec;
    fs::directory_iterator it (folder, ec);
    for (const fs::directory_iterator end; ! ec && it != end; it.increment (ec))
    {
        const fs::path entry = it->path();
        if (! visit (entry, depth + 1))
            return;
        std::error_code statError;
        // symlink_status looks at the entry itself, so a link to a parent folder cannot send the
        // walk round in circles. With maxDepth 6 a folder at level 5 can be entered, while one at
        // level 6 is only visited.
        const auto own = fs::symlink_status (entry, statError);
        if (! statError && fs::is_directory (own) && depth + 1 < maxDepth && visit.enter (entry))
            walk (entry, depth + 1, maxDepth, visit);
        // A false from visit ends only the innermost call; done() carries the stop up through the
        // outer levels.
        if (visit.done())
            return;
    }
}

static bool is_bundle (const fs::path& entry)
{
    std::error_code ec;
    // is_directory follows links here, so a link to a bundle folder is listed although walk does
    // not enter it.
    return tovel_plugin_paths::has_vst3_extension (entry.native()) && fs::is_directory (entry, ec);
}

static VstPlugin row_for (const std::string& path, const std::string& root)
{
    const std::string file = last_component (path);
    const auto dot = file.rfind ('.');
    VstPlugin row;
    // Only the last dot and what follows are cut: "My.Synth.vst3" becomes "My.Synth".
    row.name = lossy_utf8 (dot == std::string::npos || dot == 0 ? file : file.substr (0, dot));
    row.path = lossy_utf8 (path);
    // The vendor lookup opens files, so it gets the original bytes of the path, not the converted
    // text stored in the row.
    row.vendor = plugin_vendor (path);
    row.scanRoot = root;
    return row;
}


std::vector<VstPlugin> scan_vst3_roots_impl (std::vector<std::string> roots)
{
    std::vector<VstPlugin> rows;
    for (const auto& root : roots)
    {
        std::error_code ec;
        if (root.empty() || ! fs::is_directory (root, ec))
            continue;
        // A root can itself be a bundle; it then gives one row and is not searched.
        if (tovel_plugin_paths::has_vst3_extension (root))
        {
            rows.push_back (row_for (root, root));
            continue;
        }
        struct
        {
            std::vector<VstPlugin>& rows;
            const std::string& root;
            bool operator() (const fs::path& entry, int) const
            {
                if (is_bundle (entry))
                    rows.push_back (row_for (entry.native(), root));
                return true;
            }
            // A bundle's insides are never searched for more bundles.
            bool enter (const fs::path& entry) const { return ! tovel_plugin_paths::has_vst3_extension (entry.native()); }
            bool done() const { return false; }
        } collect { rows, root };
        walk (fs::path (root), 0, SCAN_DEPTH, collect);
    }

    std::vector<std::pair<std::string, VstPlugin>> keyed;
    keyed.reserve (rows.size());
    // The key is worked out once per row instead of in each comparison. unicode_lower has returned
    // before the pair takes the row, so the move in the same call does not empty the name too
    // early.
    for (auto& row : rows)
        keyed.emplace_back (unicode_lower (row.name), std::move (row));
    // std::string compares as unsigned bytes, a proper prefix first.
    std::stable_sort (keyed.begin(), keyed.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<VstPlugin> sorted;
    sorted.reserve (keyed.size());
    // A row is compared with the last one kept. Rows with equal keys stay in the order of the
    // roots, so of two neighbours with one path the row of the earlier root remains.
    for (auto& [key, row] : keyed)
        if (sorted.empty() || sorted.back().path != row.path)
            sorted.push_back (std::move (row));
    return sorted;
}

namespace
{
    /** The unsigned value stored little-endian in the first sizeof (T) bytes. */
    template <typename T>
    T little_endian (const unsigned char* bytes)
    {
        // Starts at the highest byte: the bytes 4D 5A give 0x5A first, then 0x5A4D. The result
        // does not depend on the byte order of the machine.
        T value = 0;
        for (std::size_t i = sizeof (T); i-- > 0;)
            value = static_cast<T> ((value << 8) | bytes[i]);
        return value;
    }

    /** The little-endian T that `read (into, length)` fills; nothing when it fails. */
    template <typename T, typename Read>
    std::optional<T> read_little_endian (Read&& read)
    {
        unsigned char bytes[sizeof (T)];
        if (! read (bytes, sizeof bytes))
            return std::nullopt;
        return little_endian<T> (bytes);
    }

    /** Reads a file at offsets with pread, every read checked against the size the file had when
        opened: a file that shrinks meanwhile gives a failed read, never a fault. */
    class FileReader
    {
    public:
        explicit FileReader (const fs::path& file) : fd (::open (file.c_str(), O_RDONLY | O_CLOEXEC))
        {
            // size stays 0 when the open fails or the file is not a regular one, so the range
            // check then refuses each read of at least one byte.
            struct stat info {};
            if (fd.valid() && ::fstat (fd.get(), &info) == 0 && S_ISREG (info.st_mode))
                size = static_cast<std::uint64_t> (info.st_size);
        }

        bool read (std::uint64_t offset, void* into, std::size_t length) const
        {
            // Written as a subtraction so that a huge offset cannot overflow: with size 100 and
            // offset 96, a length of 8 exceeds the 4 bytes left.
            if (offset > size || length > size - offset)
                return false;
            auto* out = static_cast<char*> (into);
            std::size_t done = 0;
            while (done < length)
            {
                const ssize_t n = ::pread (fd.get(), out + done, length - done, static_cast<off_t> (offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                // 0 bytes means the end of the file came before the size seen at opening, so the
                // file has become shorter.
                if (n <= 0)
                    return false;
                done += static_cast<std::size_t> (n);
            }
            return true;
        }

        template <typename T>
        std::optional<T> le (std::uint64_t offset) const
        {
            return read_little_endian<T> ([&] (void* into, std::size_t length) { return read (offset, into, length); });
        }

    private:
        UniqueFd fd;
        std::uint64_t size = 0;
    };

    struct Section
    {
        std::uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
    };

    /** A Windows PE image's section table and resource directory, in the 64- or 32-bit layout. */
    class PeImage
    {
    public:
        explicit PeImage (const fs::path& file) : reader (file) { valid = parse_headers(); }

        /** The data of the first version resource, at most MAX_VERSION_RESOURCE_BYTES. */
        std::optional<std::string> version_resource() const
        {
            if (! valid || resourceRva == 0)
                return std::nullopt;
            static constexpr std::uint32_t RT_VERSION = 16;
            // Resources form a tree of three directory levels: type, name, language. The type is
            // looked up by id, the other two take the first entry. As the number of steps is
            // fixed, a directory that points back at itself cannot cause an endless loop.
            auto typeDir = subdirectory (resourceRva, RT_VERSION);
            auto nameDir = typeDir ? subdirectory (*typeDir, std::nullopt) : std::nullopt;
            auto leaf = nameDir ? first_entry (*nameDir) : std::nullopt;
            // At the last level the high bit must be clear: set, it would mark another directory
            // instead of a data entry.
            if (! leaf || (*leaf & 0x80000000u) != 0)
                return std::nullopt;
            // The leaf counts from the start of the resource directory, but the address stored in
            // the data entry counts from the start of the image, so dataRva is used as it stands.
            const std::uint64_t dataEntry = std::uint64_t (resourceRva) + *leaf;
            auto dataRva = rva_le<std::uint32_t> (dataEntry);
            auto dataSize = rva_le<std::uint32_t> (dataEntry + 4);
            // The size comes from the file, so it is limited before the string is allocated.
            if (! dataRva || ! dataSize || *dataSize > MAX_VERSION_RESOURCE_BYTES)
                return std::nullopt;
            std::string data (*dataSize, '\0');
            if (! read_rva (*dataRva, data.data(), data.size()))
                return std::nullopt;
            return data;
        }

    private:
        bool parse_headers()
        {
            // An empty optional is unequal to any number, so a file too short for the read fails
            // this comparison as well.
            if (reader.le<std::uint16_t> (0) != 0x5A4D) // "MZ"
                return false;
            const auto peOffset = reader.le<std::uint32_t> (0x3C);
            if (! peOffset || reader.le<std::uint32_t> (*peOffset) != 0x00004550) // "PE\0\0"
                return false;
            const std::uint64_t coff = std::uint64_t (*peOffset) + 4;
            const auto sectionCount = reader.le<std::uint16_t> (coff + 2);
            const auto optionalSize = reader.le<std::uint16_t> (coff + 16);
            if (! sectionCount || ! optionalSize)
                return false;
            const std::uint64_t optional = coff + 20;
            const auto magic = reader.le<std::uint16_t> (optional);
            // Try the 64-bit layout; fall back to the 32-bit one only for a 32-bit optional header.
            std::uint64_t directoryCountAt = 0;
            if (magic == 0x20B)
                directoryCountAt = 108;
            else if (magic == 0x10B)
                directoryCountAt = 92;
            else
                return false;
            const auto directoryCount = reader.le<std::uint32_t> (optional + directoryCountAt);
            if (! directoryCount || *directoryCount < 3)
                return false;
            // Skips the 4-byte count and two 8-byte entries: 108 + 4 + 16 = 128 in the 64-bit
            // layout, 92 + 4 + 16 = 112 in the 32-bit one. The entry must also end within the
            // optional header, whose size the file states.
            const std::uint64_t resourceEntry = directoryCountAt + 4 + 2 * 8;
            if (resourceEntry + 8 > *optionalSize)
                return false;
            auto rva = reader.le<std::uint32_t> (optional + resourceEntry);
            if (! rva)
                return false;
            resourceRva = *rva;

            // The section table follows the optional header, with 40 bytes per section. One
            // unreadable row makes the whole image invalid, since the address mapping would be
            // incomplete.
            const std::uint64_t table = optional + *optionalSize;
            for (std::uint32_t i = 0; i < *sectionCount; ++i)
            {
                const std::uint64_t at = table + 40ull * i;
                auto vsize = reader.le<std::uint32_t> (at + 8);
                auto vaddr = reader.le<std::uint32_t> (at + 12);
                auto rawSize = reader.le<std::uint32_t> (at + 16);
                auto rawOffset = reader.le<std::uint32_t> (at + 20);
                if (! vsize || ! vaddr || ! rawSize || ! rawOffset)
                    return false;
                sections.push_back ({ *vaddr, *vsize, *rawSize, *rawOffset });
            }
            return true;
        }

        // The file bytes behind an address range of the loaded image; false when any lies outside
        // a section's data in the file.
        bool read_rva (std::uint64_t rva, void* into, std::size_t length) const
        {
            for (const auto& s : sections)
            {
                // The larger size decides which section owns the address. The part beyond rawSize
                // exists only in memory and has no bytes in the file, so a range that reaches into
                // it is refused.
                const std::uint64_t extent = std::max (s.virtualSize, s.rawSize);
                if (rva < s.virtualAddress || rva >= std::uint64_t (s.virtualAddress) + extent)
                    continue;
                const std::uint64_t inside = rva - s.virtualAddress;
                if (inside > s.rawSize || length > s.rawSize - inside)
                    return false;
                // For a section at address 0x3000 with its data at file offset 0x1200, address
                // 0x3010 is 0x10 inside and is read at 0x1210.
                return reader.read (std::uint64_t (s.rawOffset) + inside, into, length);
            }
            return false;
        }

        template <typename T>
        std::optional<T> rva_le (std::uint64_t rva) const
        {
            return read_little_endian<T> ([&] (void* into, std::size_t length) { return read_rva (rva, into, length); });
        }

        // The offset field of the entry with the id (or of the first entry) of a resource directory.
        std::optional<std::uint32_t> find_entry (std::uint64_t directory, std::optional<std::uint32_t> id) const
        {
            // A directory starts with a 16-byte header that ends in these two counts; 8-byte
            // entries follow, the named ones first.
            auto named = rva_le<std::uint16_t> (directory + 12);
            auto ids = rva_le<std::uint16_t> (directory + 14);
            if (! named || ! ids)
                return std::nullopt;
            const std::uint32_t total = std::uint32_t (*named) + *ids;
            // A search by id skips the named entries: with 2 named and 3 numbered ones it starts
            // at entry 2, which is 32 bytes into the directory.
            for (std::uint32_t i = id ? *named : 0; i < total; ++i)
            {
                const std::uint64_t entry = directory + 16 + 8ull * i;
                auto name = rva_le<std::uint32_t> (entry);
                auto offset = rva_le<std::uint32_t> (entry + 4);
                if (! name || ! offset)
                    return std::nullopt;
                if (! id || *name == *id)
                    return offset;
            }
            return std::nullopt;
        }

        std::optional<std::uint32_t> first_entry (std::uint64_t directory) const { return find_entry (directory, std::nullopt); }

        std::optional<std::uint64_t> subdirectory (std::uint64_t directory, std::optional<std::uint32_t> id) const
        {
            auto offset = find_entry (directory, id);
            // The high bit marks a subdirectory and is not part of the offset: 0x80000018 means
            // 0x18 bytes after the start of the whole resource directory, not after this one.
            if (! offset || (*offset & 0x80000000u) == 0)
                return std::nullopt;
            return std::uint64_t (resourceRva) + (*offset & 0x7FFFFFFFu);
        }

        FileReader reader;
        bool valid = false;
        std::uint32_t resourceRva = 0;
        std::vector<Section> sections;
    };

    /** One node of a version resource: a length, a value, a UTF-16 key and child nodes. */
    struct VersionNode
    {
        // Only the key is a copy; value and children are views into the resource data, which must
        // outlive the node.
        std::u16string key;
        std::string_view value; // the value's bytes
        bool text = false;
        std::string_view children;
    };

    std::uint16_t u16_at (std::string_view bytes, std::size_t at)
    {
        return little_endian<std::uint16_t> (reinterpret_cast<const unsigned char*> (bytes.data() + at));
    }

    // The node at the start of `bytes` (whose offset from the resource start is `base`, for the
    // four-byte alignment); sets `length` to the bytes it takes up with its padding.
    std::optional<VersionNode> node_at (std::string_view bytes, std::size_t base, std::size_t& length)
    {
        if (bytes.size() < 6)
            return std::nullopt;
        const std::size_t total = u16_at (bytes, 0);
        const std::size_t valueLength = u16_at (bytes, 2);
        const bool text = u16_at (bytes, 4) == 1;
        // A node cannot be shorter than its three 16-bit header words. This also keeps length
        // above 0, so each_child moves forward.
        if (total < 6 || total > bytes.size())
            return std::nullopt;
        const std::string_view self = bytes.substr (0, total);
        VersionNode node;
        node.text = text;
        std::size_t at = 6;
        for (;; at += 2)
        {
            if (at + 2 > self.size())
                return std::nullopt;
            const char16_t c = u16_at (self, at);
            if (c == 0)
                break;
            node.key.push_back (c);
        }
        // Rounds up to a multiple of four counted from the start of the resource, not of the node.
        // In the root, the key VS_VERSION_INFO and its zero end at byte 38, so the value starts at
        // 40.
        auto align = [base] (std::size_t offset) { return ((base + offset + 3) & ~std::size_t (3)) - base; };
        // Clamped because a node may end without its padding; otherwise the subtraction below
        // could wrap round.
        at = std::min (align (at + 2), self.size());
        // A text value states its length in 16-bit units, a binary one in bytes.
        const std::size_t valueBytes = std::min (text ? valueLength * 2 : valueLength, self.size() - at);
        node.value = self.substr (at, valueBytes);
        at = std::min (align (at + valueBytes), self.size());
        node.children = self.substr (at);
        length = std::min (align (total), bytes.size());
        return node;
    }

    // The child nodes of a node whose children start `base` bytes into the resource.
    template <typename Each>
    void each_child (std::string_view children, std::size_t base, Each each)
    {
        std::size_t at = 0;
        while (at < children.size())
        {
            std::size_t length = 0;
            auto child = node_at (children.substr (at), base + at, length);
            // A malformed child ends the list, as the start of the next one is unknown; the
            // children before it have already been handed over.
            if (! child || length == 0)
                return;
            if (! each (*child, base + at))
                return;
            at += length;
        }
    }

    std::size_t offset_in (std::string_view whole, std::string_view part)
    {
        // Both views must lie in the same buffer, which holds here because node_at cuts its
        // children out of the bytes it is given.
        return static_cast<std::size_t> (part.data() - whole.data());
    }

    std::string utf8_of (std::string_view utf16le)
    {
        icu::UnicodeString text;
        for (std::size_t i = 0; i + 1 < utf16le.size(); i += 2)
            text.append (static_cast<char16_t> (u16_at (utf16le, i)));
        std::string out;
        text.toUTF8String (out); // an unpaired surrogate becomes U+FFFD
        return out;
    }

    // CompanyName under the first (language, code page) pair of the translation list.
    std::optional<std::string> company_name (std::string_view resource)
    {
        std::size_t length = 0;
        auto root = node_at (resource, 0, length);
        if (! root || root->key != u"VS_VERSION_INFO")
            return std::nullopt;
        const std::size_t rootChildren = offset_in (resource, root->children);

        // Found in a pass of its own, because StringFileInfo may stand before VarFileInfo. An
        // empty optional means not found, so a pair of zeros still counts as a value.
        std::optional<std::uint32_t> translation;
        each_child (root->children, rootChildren, [&] (const VersionNode& info, std::size_t) {
            if (info.key != u"VarFileInfo")
                return true;
            each_child (info.children, offset_in (resource, info.children), [&] (const VersionNode& var, std::size_t) {
                // Language first, code page second: the bytes 09 04 B0 04 give 0x0409 and 0x04B0,
                // joined to 0x040904B0.
                if (var.key == u"Translation" && var.value.size() >= 4)
                    translation = (std::uint32_t (u16_at (var.value, 0)) << 16) | u16_at (var.value, 2);
                return ! translation;
            });
            return ! translation;
        });
        if (! translation)
            return std::nullopt;

        std::optional<std::string> company;
        each_child (root->children, rootChildren, [&] (const VersionNode& info, std::size_t) {
            if (info.key != u"StringFileInfo")
                return true;
            each_child (info.children, offset_in (resource, info.children), [&] (const VersionNode& table, std::size_t) {
                std::string hex;
                // The table's key is the same pair as eight hexadecimal digits, such as
                // "040904B0". A character outside ASCII becomes ?, where strtoul stops, so end
                // falls short of the eighth digit and the table is passed over.
                for (char16_t c : table.key)
                    hex.push_back (c < 0x80 ? static_cast<char> (c) : '?');
                char* end = nullptr;
                const unsigned long pair = hex.size() == 8 ? std::strtoul (hex.c_str(), &end, 16) : 0;
                if (hex.size() != 8 || end != hex.c_str() + 8 || pair != *translation)
                    return true;
                each_child (table.children, offset_in (resource, table.children), [&] (const VersionNode& entry, std::size_t) {
                    if (entry.key == u"CompanyName")
                        company = utf8_of (entry.value);
                    return ! company;
                });
                return ! company;
            });
            return ! company;
        });
        return company;
    }
} // namespace

std::optional<std::string> plugin_vendor (const fs::path& bundle)
{
    std::optional<fs::path> executable;
    struct
    {
        std::optional<fs::path>& found;
        bool operator() (const fs::path& entry, int)
        {
            std::error_code ec;
            if (tovel_plugin_paths::has_vst3_extension (entry.native()) && fs::is_regular_file (entry, ec))
                found = entry;
            return ! found;
        }
        // Unlike the scan, this search also enters folders whose names end in .vst3.
        bool enter (const fs::path&) const { return true; }
        bool done() const { return found.has_value(); }
    } first { executable };
    walk (bundle, 0, VENDOR_DEPTH, first);
    if (! executable)
        return std::nullopt;

    // The image object is gone after this line; the returned string owns its bytes, which
    // company_name reads through views.
    const auto resource = PeImage (*executable).version_resource();
    if (! resource)
        return std::nullopt;
    auto company = company_name (*resource);
    if (! company)
        return std::nullopt;
    // The value can include its closing zeros and blanks before them. "Acme " followed by two
    // zeros loses the zeros in the loop and the blank only afterwards, which is why white space is
    // trimmed a second time.
    std::string vendor = trim_white_space (*company);
    while (! vendor.empty() && vendor.back() == '\0')
        vendor.pop_back();
    vendor = trim_white_space (vendor);
    if (vendor.empty())
        return std::nullopt;
    return vendor;
}
} // namespace tovel_session_lib
