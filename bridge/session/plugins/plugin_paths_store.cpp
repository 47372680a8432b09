/*
 * Keeps the extra plug-in folders in a JSON file and compares folder paths as text. read_store
 * passes the file's bytes through CountingIterator to StoreReader, which fills a PluginRootStore
 * event by event, then checks schema, count and entries before it returns the store. remove_grants
 * runs read, change and write_store under one lock, so processes that take this lock cannot lose
 * each other's changes; a store that fails to read is not rewritten. write_store takes no lock
 * itself and relies on its caller for that.
 */
#include "bridge/session/plugins/plugin_paths_store.h"

#include "bridge/session/core/file_io.h"
#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/paths.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tovel_plugin_paths
{
// Meant for messages and stored text: names with different invalid bytes can give the same text,
// so the result need not open the original file.
std::string path_text (const fs::path& path)
{
    return tovel_session_lib::lossy_utf8 (path.native());
}


// Works on the text alone. "/p/My.Synth.vst3/" gives "vst3", "Foo." gives an empty but present
// extension, and "/" or an empty path gives nothing.
std::optional<std::string> path_extension (const std::string& path)
{
    auto end = path.find_last_not_of ('/');
    if (end == std::string::npos)
        return std::nullopt;
    const auto start = path.rfind ('/', end);
    const std::string name = path.substr (start == std::string::npos ? 0 : start + 1,
                                          end - (start == std::string::npos ? 0 : start + 1) + 1);
    if (name == "." || name == "..")
        return std::nullopt;
    const auto dot = name.rfind ('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return name.substr (dot + 1);
}

bool has_vst3_extension (const std::string& path)
{
    const auto ext = path_extension (path);
    if (! ext || ext->size() != 4)
        return false;
    static const char* const VST3 = "vst3";
    for (std::size_t i = 0; i < 4; ++i)
    {
        char c = (*ext)[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
        if (c != VST3[i])
            return false;
    }
    return true;
}

bool is_blank (const std::string& text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto cp = tovel_session_lib::read_code_point (text, i);
        // Malformed UTF-8 counts as not blank, so validate_plugin_path goes on to its later checks
        // instead of calling such a path empty.
        if (! cp.valid || ! tovel_session_lib::is_white_space (cp.value))
            return false;
        i += cp.length;
    }
    return true;
}
} // namespace tovel_plugin_paths

namespace tovel_plugin_paths::store
{
using tovel_session_lib::error;
using tovel_session_lib::UniqueFd;

// Together with the process id this keeps temporary names apart: threads get different numbers
// from fetch_add, running processes differ by id.
std::atomic<std::uint64_t> TEMP_SEQUENCE { 1 };

namespace
{
using ordered_json = nlohmann::ordered_json;

// Feeds the parser and remembers how far it has read, for the positions in error texts.
struct CountingIterator
{
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // Points to a variable outside the iterator, so copies made while parsing all advance the same
    // mark.
    const char** furthest = nullptr;

    reference operator*() const
    {
        // Only a dereference counts as reading, and the mark does not move back when an older copy
        // is read again.
        if (at + 1 > *furthest)
            *furthest = at + 1;
        return *at;
    }
    CountingIterator& operator++()
    {
        ++at;
        return *this;
    }
    CountingIterator operator++ (int)
    {
        auto old = *this;
        ++at;
        return old;
    }
    bool operator== (const CountingIterator& other) const { return at == other.at; }
    bool operator!= (const CountingIterator& other) const { return at != other.at; }
};

// Decodes straight into the records, so that each error can say where it was found.
class StoreReader : public nlohmann::json_sax<ordered_json>
{
public:
    // Keeps no copies: the text and the mark must outlive the reader, and the mark must point into
    // the text, as fail subtracts text.data() from it.
    StoreReader (const std::string& textIn, const char** furthestIn) : text (textIn), furthest (furthestIn) {}

    PluginRootStore store;
    std::optional<std::string> failure;

    bool null() override { return scalar ("null"); }
    bool boolean (bool v) override { return scalar (std::string ("boolean `") + (v ? "true" : "false") + "`"); }
    bool number_integer (number_integer_t v) override
    {
        // The parser uses this event for numbers with a minus sign, so the value is refused
        // wherever a u32 or u64 is due.
        return integer (false, 0, "integer `" + std::to_string (v) + "`");
    }
    bool number_unsigned (number_unsigned_t v) override
    {
        return integer (true, v, "integer `" + std::to_string (v) + "`");
    }
    // An integer too large for 64 bits also arrives here, as the parser falls back to floating
    // point; in a number field it is reported as a wrong type.
    bool number_float (number_float_t, const string_t& raw) override { return scalar ("floating point `" + raw + "`"); }
    bool string (string_t& v) override
    {
        const Expect e = expected();
        if (e == Expect::Text)
        {
            assign_text (v);
            return true;
        }
        // Values of unknown fields are accepted and dropped, so a file with extra members still
        // loads.
        if (e == Expect::Any)
            return true;
        return fail ("invalid type: string " + ordered_json (v).dump() + ", expected " + describe (e));
    }
    bool binary (binary_t&) override { return scalar ("bytes"); }

    bool start_object (std::size_t) override
    {
        // The place is judged before the new frame is pushed: frames.back() is still the parent,
        // whose kind and last key say what may stand here.
        const Expect e = expected();
        if (e == Expect::Store)
            frames.push_back ({ Frame::StoreObject });
        else if (e == Expect::Grant)
            frames.push_back ({ Frame::GrantObject });
        else if (e == Expect::Any)
            frames.push_back ({ Frame::Skip });
        else
            return fail ("invalid type: map, expected " + describe (e));
        return true;
    }
    bool key (string_t& name) override
    {
        auto& f = frames.back();
        // Duplicates of unknown names are refused too, but not inside skipped values, whose
        // content is not interpreted.
        if (f.kind != Frame::Skip)
            for (const auto& seen : f.seen)
                if (seen == name)
                    return fail ("duplicate field `" + name + "`");
        f.seen.push_back (name);
        f.key = name;
        return true;
    }
    bool end_object() override
    {
        auto f = std::move (frames.back());
        frames.pop_back();
        const auto has = [&f] (const char* name) {
            for (const auto& seen : f.seen)
                if (seen == name)
                    return true;
            return false;
        };
        // revision and roots may be absent and keep their defaults, 0 and no grants; schemaVersion
        // must be written out although the struct has a default for it.
        if (f.kind == Frame::StoreObject && ! has ("schemaVersion"))
            return fail ("missing field `schemaVersion`");
        if (f.kind == Frame::GrantObject)
        {
            for (const char* name : { "path", "resolvedPath", "permission" })
                if (! has (name))
                    return fail (std::string ("missing field `") + name + "`");
            store.roots.push_back (std::move (f.grant));
        }
        // Only the close of the outermost object leaves no frames; from then on a parse error
        // means text after the document.
        rootDone = frames.empty();
        return true;
    }
    bool start_array (std::size_t) override
    {
        const Expect e = expected();
        if (e == Expect::Grants)
            frames.push_back ({ Frame::RootsArray });
        else if (e == Expect::Any)
            frames.push_back ({ Frame::Skip });
        else
            return fail ("invalid type: sequence, expected " + describe (e));
        return true;
    }
    bool end_array() override
    {
        frames.pop_back();
        rootDone = frames.empty();
        return true;
    }
    bool parse_error (std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override
    {
        if (failure)
            return false;
        std::string message;
        if (rootDone)
            message = "trailing characters";
        else
        {
            // Keep the reader's description, drop its own "[json.exception...] ... column N: " prefix.
            message = ex.what();
            if (const auto column = message.find (", column "); column != std::string::npos)
                if (const auto colon = message.find (": ", column); colon != std::string::npos)
                    message = message.substr (colon + 2);
        }
        failure = message + where (position);
        return false;
    }

private:
    enum class Expect { Store, Grant, Grants, U32, U64, Text, Any };

    // One open object or array. seen serves the duplicate and missing-field checks, key says which
    // member the next value belongs to, and grant collects the texts until end_object moves it
    // into the store.
    struct Frame
    {
        enum Kind { StoreObject, RootsArray, GrantObject, Skip } kind;
        std::vector<std::string> seen {};
        std::string key {};
        PluginRootGrant grant {};
    };

    Expect expected() const
    {
        if (frames.empty())
            return Expect::Store;
        const auto& f = frames.back();
        switch (f.kind)
        {
            case Frame::StoreObject:
                if (f.key == "schemaVersion") return Expect::U32;
                if (f.key == "revision") return Expect::U64;
                if (f.key == "roots") return Expect::Grants;
                return Expect::Any;
            case Frame::RootsArray: return Expect::Grant;
            case Frame::GrantObject:
                if (f.key == "path" || f.key == "resolvedPath" || f.key == "permission")
                    return Expect::Text;
                return Expect::Any;
            case Frame::Skip: break;
        }
        return Expect::Any;
    }

    static std::string describe (Expect e)
    {
        switch (e)
        {
            case Expect::Store: return "struct PluginRootStore";
            case Expect::Grant: return "struct PluginRootGrant";
            case Expect::Grants: return "a sequence";
            case Expect::U32: return "u32";
            case Expect::U64: return "u64";
            case Expect::Text: return "a string";
            case Expect::Any: break;
        }
        return "any value";
    }

    bool scalar (const std::string& what)
    {
        const Expect e = expected();
        if (e == Expect::Any)
            return true;
        return fail ("invalid type: " + what + ", expected " + describe (e));
    }

    bool integer (bool nonNegative, std::uint64_t u, const std::string& what)
    {
        const Expect e = expected();
        if (e == Expect::Any)
            return true;
        if (e != Expect::U32 && e != Expect::U64)
            return fail ("invalid type: " + what + ", expected " + describe (e));
        // A u32 field takes 0 to 4294967295, so 4294967296 has the right type but is refused here
        // as an invalid value.
        if (! nonNegative || (e == Expect::U32 && u > 0xFFFFFFFFull))
            return fail ("invalid value: " + what + ", expected " + describe (e));
        if (e == Expect::U32)
            store.schemaVersion = static_cast<std::uint32_t> (u);
        else
            store.revision = u;
        return true;
    }

    void assign_text (const std::string& v)
    {
        auto& f = frames.back();
        if (f.key == "path")
            f.grant.path = v;
        else if (f.key == "resolvedPath")
            f.grant.resolvedPath = v;
        else
            f.grant.permission = v;
    }

    bool fail (const std::string& message)
    {
        // The mark includes the last character the parser looked at, so the position can lie just
        // past the offending value.
        failure = message + where (static_cast<std::size_t> (*furthest - text.data()));
        return false;
    }

    std::string where (std::size_t position) const
    {
        position = std::min (position, text.size());
        std::size_t line = 1, lineStart = 0;
        for (std::size_t i = 0; i < position; ++i)
            if (text[i] == '\n')
            {
                ++line;
                lineStart = i + 1;
            }
        return " at line " + std::to_string (line) + " column " + std::to_string (position - lineStart);
    }

    const std::string& text;
    const char** furthest;
    std::vector<Frame> frames;
    bool rootDone = false;
};

// fsync, retried when a signal interrupts it: the flush that reaches the storage device here.
int sync_fd (int fd)
{
    int rc;
    do
        rc = ::fsync (fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}
} // namespace

Result<PluginRootStore> read_store (const fs::path& configFolder)
{
    const fs::path storePath = configFolder / STORE_FILE;
    UniqueFd file { ::open (storePath.c_str(), O_RDONLY | O_CLOEXEC) };
    // Only a missing file counts as empty. Other open errors are returned, so remove_grants does
    // not replace a file it could not read.
    if (file.get() < 0 && errno == ENOENT)
        return PluginRootStore {};
    const auto unreadable = [&storePath] (int e) {
        return error ("could not read " + path_text (storePath) + ": " + os_error_text (e));
    };
    if (file.get() < 0)
        return unreadable (errno);
    const auto read = tovel_session_lib::read_all (file.get());
    if (! read.ok())
        return error ("could not read " + path_text (storePath) + ": " + read.error());
    const std::string& content = *read;

    const char* furthest = content.data();
    StoreReader reader (content, &furthest);
    const CountingIterator first { content.data(), &furthest };
    const CountingIterator last { content.data() + content.size(), &furthest };
    const auto parsed = tovel_session_lib::json_reader::read_json_events<ordered_json> (first, last, reader);
    if (! parsed.ok() || reader.failure)
        return error ("plugin folder permissions are unreadable; standard folders remain available: "
                      + reader.failure.value_or (parsed.error()));

    const PluginRootStore& store = reader.store;
    // Checked only after the whole parse, so a file of another schema whose known fields have
    // other types fails with the parse error above instead.
    if (store.schemaVersion != 1)
        return error ("plugin folder permissions use unsupported schema " + std::to_string (store.schemaVersion)
                      + "; standard folders remain available");
    if (store.roots.size() > CUSTOM_ROOT_LIMIT)
        return error ("plugin folder permissions exceed the supported limit; standard folders remain available");
    for (std::size_t i = 0; i < store.roots.size(); ++i)
    {
        // One bad entry refuses the whole store. k runs over the earlier entries only, so each
        // pair is compared at most once, and two grants for the same path are refused.
        const auto& grant = store.roots[i];
        bool valid = grant.permission == VST3_LOAD_PERMISSION && is_normalized_absolute (grant.path)
                  && is_normalized_absolute (grant.resolvedPath);
        for (std::size_t k = 0; valid && k < i; ++k)
            valid = ! same_path (grant.path, store.roots[k].path);
        if (! valid)
            return error ("plugin folder permissions contain invalid entries; standard folders remain available");
    }
    return std::move (reader.store);
}

std::string encode_store (const PluginRootStore& store)
{
    ordered_json root = ordered_json::object();
    root["schemaVersion"] = store.schemaVersion;
    root["revision"] = store.revision;
    ordered_json grants = ordered_json::array();
    for (const auto& grant : store.roots)
    {
        ordered_json g = ordered_json::object();
        g["path"] = grant.path;
        g["resolvedPath"] = grant.resolvedPath;
        g["permission"] = grant.permission;
        grants.push_back (std::move (g));
    }
    root["roots"] = std::move (grants);
    // The replace handler writes invalid UTF-8 as U+FFFD; the default handler would throw.
    return root.dump (2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status write_store (const fs::path& configFolder, const PluginRootStore& store)
{
    std::string bytes;
    try
    {
        bytes = encode_store (store);
    }
    catch (const std::exception& e)
    {
        return error (std::string ("could not encode plugin permissions: ") + e.what());
    }

    const auto sequence = TEMP_SEQUENCE.fetch_add (1);
    const fs::path storePath = configFolder / STORE_FILE;
    // The temporary file lies in the same folder because rename replaces a file atomically only
    // within one file system. With process id 4242 and sequence 1 the name is
    // .plugin_roots.json.4242.1.tmp.
    const fs::path tempPath = configFolder / ("." + std::string (STORE_FILE) + "." + std::to_string (::getpid()) + "."
                                              + std::to_string (sequence) + ".tmp");

    UniqueFd temp { ::open (tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666) };
    // A name that was already taken belongs to someone else: leave it alone.
    if (temp.get() < 0)
        return error ("could not create plugin permission temporary file: " + os_error_text (errno));

    bool renamed = false;
    const auto failed = [&] (std::string text) {
        // After the rename the temporary name is gone, so nothing is left to delete. The error
        // text is built before this runs, so unlink cannot change the errno it reports.
        if (! renamed)
            ::unlink (tempPath.c_str());
        return error (std::move (text));
    };

    if (! tovel_session_lib::write_all (temp.get(), bytes))
        return failed ("could not write plugin permissions: " + os_error_text (errno));
    // The data must reach the device before the rename: otherwise a crash could leave the final
    // name on an empty or partial file.
    if (sync_fd (temp.get()) != 0)
        return failed ("could not flush plugin permissions: " + os_error_text (errno));
    if (::rename (tempPath.c_str(), storePath.c_str()) != 0)
        return failed ("could not atomically save plugin permissions: " + os_error_text (errno));
    renamed = true;

    // The rename is an entry in the folder, so the folder is flushed as well. A failure here
    // returns an error although the new store is already in place. An empty folder path means the
    // working folder, which open needs as ".".
    UniqueFd folder { ::open (configFolder.empty() ? "." : configFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (folder.get() < 0 || sync_fd (folder.get()) != 0)
        return failed ("plugin permissions were saved but the directory flush failed: " + os_error_text (errno));
    return {};
}

Status remove_grants (const fs::path& configFolder, const std::string& folder)
{
    // The path is worked out as text only, so the grant of a folder that no longer exists can
    // still be removed.
    const auto normalized = normalize_absolute (folder);
    if (! normalized)
        return error ("invalid plugin folder path: " + normalized.error());
    const std::string target = path_text (*normalized);

    std::error_code ec;
    fs::create_directories (configFolder, ec);
    if (ec)
        return error ("could not create plugin configuration directory: " + os_error_text (ec.value()));

    // The lock is a separate file that is not renamed. A lock on the store itself would stay with
    // the old file once write_store puts a new one under the name, and a second process could lock
    // the new one at the same time.
    const fs::path lockPath = configFolder / (std::string (STORE_FILE) + ".lock");
    UniqueFd lock { ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666) };
    if (lock.get() < 0)
        return error ("could not open plugin permission lock: " + os_error_text (errno));
    int rc;
    do
        rc = ::flock (lock.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return error ("could not lock plugin permissions: " + os_error_text (errno));

    // Run as a lambda so that each early return still passes the unlock below.
    Status outcome = [&]() -> Status {
        auto store = read_store (configFolder);
        if (! store)
            return error (store.error());
        auto& grants = store->roots;
        const auto before = grants.size();
        std::erase_if (grants, [&target] (const PluginRootGrant& g) { return same_path (g.path, target); });
        // Nothing matched: this is success without a write, and revision stays as it was.
        if (grants.size() == before)
            return {};
        // Stops at the largest value instead of wrapping to 0.
        if (store->revision != UINT64_MAX)
            ++store->revision;
        return write_store (configFolder, *store);
    }();

    ::flock (lock.get(), LOCK_UN);
    return outcome;
}

// Drops "." and empty parts and lets ".." remove the part before it: "/a/./b/../c" becomes "/a/c".
// A ".." at the root has nothing to remove, so "/../a" gives "/a". As links are not followed, the
// result can name another folder than the system would open.
Result<fs::path> normalize_absolute (const fs::path& path)
{
    std::string text = path.native();
    if (text.empty() || text[0] != '/')
    {
        std::error_code ec;
        const auto cwd = fs::current_path (ec);
        if (ec)
            return error (os_error_text (ec.value()));
        text = cwd.native() + "/" + text;
    }
    std::vector<std::string> kept;
    std::size_t i = 0;
    while (i <= text.size())
    {
        auto next = text.find ('/', i);
        if (next == std::string::npos)
            next = text.size();
        const std::string part = text.substr (i, next - i);
        if (part == "..")
        {
            if (! kept.empty())
                kept.pop_back();
        }
        else if (! part.empty() && part != ".")
            kept.push_back (part);
        i = next + 1;
    }
    std::string out = "/";
    for (std::size_t k = 0; k < kept.size(); ++k)
        out += (k == 0 ? "" : "/") + kept[k];
    return fs::path (out);
}

bool is_normalized_absolute (const std::string& text)
{
    if (text.empty() || text[0] != '/')
        return false;
    const auto normalized = normalize_absolute (text);
    return normalized && same_path (path_text (*normalized), text);
}

bool same_path (const std::string& a, const std::string& b)
{
    // Nothing on disk is consulted, so two links to one folder count as different paths.
    return tovel_session_lib::paths::components (a) == tovel_session_lib::paths::components (b);
}

void push_unique_path (std::vector<fs::path>& list, const fs::path& path)
{
    const std::string text = path_text (path);
    for (const auto& listed : list)
        if (same_path (path_text (listed), text))
            return;
    list.push_back (path);
}
} // namespace tovel_plugin_paths::store
