/*
 * Keeps the paired browsers in memory, mirrors them to a JSON file, and supplies the random, hash
 * and compare helpers that pairing needs. The constructor reads the file once; later changes are
 * made to the list under `lock`, where the revision is raised and a snapshot taken, and save()
 * writes that snapshot after `lock` is released. A second mutex makes writers take turns, and the
 * revision lets an older snapshot give way to a newer one already written. Parsing is strict, and
 * a file that fails it goes to move_aside before the first write.
 */
#include "bridge/server/protocol/pairing.h"

#include "bridge/session/core/file_io.h"

#include "bridge/base/log.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/json_reader.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge::server
{
static constexpr const char* PAIRINGS_FILE_NAME = "pairings.json";
// The order is part of the file format: read_element takes the entries of a list by these
// positions, and expects texts in the first four and unsigned numbers in the last two.
static constexpr const char* FIELD_NAMES[] = { "id", "verifier", "origin", "label", "created", "last_used" };

std::filesystem::path pairings_file() { return tovel_session_lib::config_dir() / PAIRINGS_FILE_NAME; }

//==============================================================================
std::string random_hex (std::size_t n)
{
    auto hex = tovel_session_lib::random_hex (n);
    if (! hex)
    {
        // Without the OS's generator there is no safe secret to hand out.
        std::fprintf (stderr, "%s\n", hex.error().c_str());
        std::abort();
    }
    return std::move (hex).value();
}

std::string sha256_hex (std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest (bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        // Each byte gives two digits, the high half first: 0xA7 gives 10 and 7, written "a7". The
        // 32 bytes of SHA-256 thus become 64 digits.
        hex.push_back (digits[digest[i] >> 4]);
        hex.push_back (digits[digest[i] & 15]);
    }
    return hex;
}

bool constant_time_equal (std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Differences are collected with OR and the loop has no early exit, so its duration does not
    // tell how many leading characters matched. volatile keeps the compiler from shortening the
    // loop.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char> (a[i] ^ b[i]);
    return difference == 0;
}

//==============================================================================
static tovel_session_lib::Result<Pairing> read_element (const nlohmann::json& element)
{
    using tovel_session_lib::error;
    // Pointers into element in the order of FIELD_NAMES, so that the object form and the list form
    // share the type checks below.
    const nlohmann::json* values[6] = {};
    if (element.is_object())
    {
        // Each of the six keys must be present; further keys are ignored, whereas the list form
        // must have exactly six entries.
        for (std::size_t i = 0; i < 6; ++i)
        {
            const auto found = element.find (FIELD_NAMES[i]);
            if (found == element.end())
                return error (std::string ("missing field ") + FIELD_NAMES[i]);
            values[i] = &*found;
        }
    }
    else if (element.is_array() && element.size() == 6)
    {
        for (std::size_t i = 0; i < 6; ++i)
            values[i] = &element[i];
    }
    else
    {
        return error ("neither an object nor a list of six fields");
    }
    // Checked before the get calls below, which would throw on a wrong type. A negative or
    // fractional time fails here too.
    for (std::size_t i = 0; i < 6; ++i)
        if (i < 4 ? ! values[i]->is_string() : ! values[i]->is_number_unsigned())
            return error (std::string ("wrong type for ") + FIELD_NAMES[i]);
    Pairing read;
    read.id = values[0]->get<std::string>();
    read.verifier = values[1]->get<std::string>();
    read.origin = values[2]->get<std::string>();
    read.label = values[3]->get<std::string>();
    read.created = values[4]->get<std::uint64_t>();
    read.last_used = values[5]->get<std::uint64_t>();
    return read;
}

tovel_session_lib::Result<std::vector<Pairing>> parse_pairings (std::string_view text)
{
    using tovel_session_lib::error;
    // A key given twice makes the file bad.
    const auto document = tovel_session_lib::json_reader::read_json_unique_keys (text);
    if (! document.ok())
        return error (document.error());
    if (! document->is_array())
        return error ("not a list");
    std::vector<Pairing> list;
    for (const auto& element : *document)
    {
        auto pairing = read_element (element);
        // One bad entry rejects the whole file. Since each earlier element was added, list.size()
        // is the index of the bad one, counted from 0.
        if (! pairing.ok())
            return error ("pairing " + std::to_string (list.size()) + ": " + pairing.error());
        list.push_back (std::move (*pairing));
    }
    return list;
}

std::string serialise_pairings (const std::vector<Pairing>& list)
{
    // ordered_json keeps the keys in the order they are added; plain json would sort them.
    auto document = nlohmann::ordered_json::array();
    for (const auto& p : list)
    {
        nlohmann::ordered_json entry;
        entry["id"] = p.id;
        entry["verifier"] = p.verifier;
        entry["origin"] = p.origin;
        entry["label"] = p.label;
        entry["created"] = p.created;
        entry["last_used"] = p.last_used;
        document.push_back (std::move (entry));
    }
    // With replace, bytes that are not valid UTF-8 become U+FFFD instead of making dump throw.
    return document.dump (2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

//==============================================================================
PairingStore::PairingStore (std::filesystem::path file) : path (std::move (file))
{
    std::error_code ec;
    if (! std::filesystem::exists (path, ec))
        return;
    const auto text = tovel_session_lib::read_file (path);
    auto parsed = parse_pairings (text.ok() ? *text : std::string());
    // Text that cannot be read and text that cannot be parsed are treated alike: the list stays
    // empty and the file is left untouched until the first save. No lock is needed, as no other
    // thread can know the store yet.
    if (text.ok() && parsed.ok())
        list = std::move (*parsed);
    else
        unreadable_on_disk = true;
}

std::vector<Pairing> PairingStore::copy()
{
    std::lock_guard<std::mutex> held (lock);
    return list;
}

std::size_t PairingStore::count()
{
    std::lock_guard<std::mutex> held (lock);
    return list.size();
}

// The unreadable file is kept under a name that says so, never replaced by an empty list.
static void move_aside (const std::filesystem::path& path)
{
    if (const auto aside = tovel_session_lib::keep_unreadable_aside (path); aside.ok())
        base::log_line ("[bridge] warning: " + path.string() + " could not be read; kept as " + aside->filename().string()
                        + " and a new list started");
}

void PairingStore::save (const PairingSnapshot& snapshot)
{
    std::string text;
    // If building the text throws, this write is given up; the change stays in the list in memory.
    try
    {
        text = serialise_pairings (snapshot.list);
    }
    catch (...)
    {
        return;
    }
    const auto folder = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories (folder, ec);

    // Not the mutex that guards the list, so pairings can be looked up and changed while a slow
    // write is running.
    std::lock_guard<std::mutex> held (save_lock);
    // Callers release `lock` before they get here, so snapshots can arrive out of order. If
    // revision 5 was written first, revision 4 is dropped, because 5 was copied from the list
    // later and already shows that change.
    if (snapshot.revision < saved_revision)
        return;
    if (unreadable_on_disk)
    {
        // Done under save_lock and followed by clearing the mark, so it is tried once and before
        // the path is written to.
        move_aside (path);
        unreadable_on_disk = false;
    }
    // On failure saved_revision stays as it was. Each snapshot holds the whole list, so the next
    // successful save also brings the changes missed here.
    if (! tovel_session_lib::replace_file (path, text, tovel_session_lib::FileAccess::OwnerOnly))
        return;
    saved_revision = snapshot.revision;
}

std::uint64_t PairingStore::revoke_all()
{
    PairingSnapshot snapshot;
    std::uint64_t removed = 0;
    {
        std::lock_guard<std::mutex> held (lock);
        // Counted under the same hold of the lock as the clearing, so no pairing added in between
        // is missed. An empty list is written out as well.
        removed = list.size();
        list.clear();
        changed_locked();
        snapshot = snapshot_locked();
    }
    save (snapshot);
    base::log_line ("[bridge] all " + std::to_string (removed) + " browser pairings revoked");
    return removed;
}

bool PairingStore::revoke (std::string_view id)
{
    PairingSnapshot snapshot;
    {
        std::lock_guard<std::mutex> held (lock);
        const auto before = list.size();
        std::erase_if (list, [&] (const Pairing& p) { return p.id == id; });
        // Nothing matched, so neither the revision nor the file is touched.
        if (list.size() == before)
            return false;
        changed_locked();
        snapshot = snapshot_locked();
    }
    save (snapshot);
    base::log_line ("[bridge] a browser pairing was revoked");
    return true;
}

//==============================================================================
PairingStore& pairings()
{
    // Made at the first call. C++ guarantees that threads arriving together wait for one
    // construction, so the file is loaded once.
    static PairingStore PAIRINGS (pairings_file());
    return PAIRINGS;
}

std::uint64_t revoke_all_pairings() { return pairings().revoke_all(); }

std::string revoke_all_notice (std::uint64_t removed)
{
    return std::to_string (removed) + " paired browser(s) removed.\n\nEach browser will ask for approval again next time you open Tovel Session.";
}
} // namespace bridge::server
