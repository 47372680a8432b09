#pragma once
// Paired browsers: the process-wide list PAIRINGS and its file pairings.json in the support folder.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::server
{
/** One paired browser. Only a digest of its secret is kept. */
struct Pairing
{
    std::string id;       // 32 lower-case hex digits
    std::string verifier; // SHA-256 of the secret's text, 64 lower-case hex digits
    std::string origin;   // the Origin that created the pairing
    std::string label;    // at most 40 characters, "Browser" when none was usable
    std::uint64_t created = 0;
    std::uint64_t last_used = 0;

    bool operator== (const Pairing&) const = default;
};

inline constexpr std::size_t MAX_PAIRINGS = 8;

/** A copy of the list together with the revision it shows. */
struct PairingSnapshot
{
    std::vector<Pairing> list;
    std::uint64_t revision = 0;
};

/** The list of paired browsers in creation order and the file that keeps it. The list is read from
    the file once, when the store is made; from then on the file is only written. `lock` is held for
    one table operation only; files are written from a snapshot outside it. */
class PairingStore
{
public:
    /** Loads the file; a missing or malformed file gives an empty list. */
    explicit PairingStore (std::filesystem::path file);

    /** The path of the file. */
    const std::filesystem::path& file() const { return path; }

    /** A copy of the list. */
    std::vector<Pairing> copy();

    /** The number of stored pairings. */
    std::size_t count();

    /** A copy taken by a caller that already holds `lock`. */
    PairingSnapshot snapshot_locked() const { return { list, revision }; }

    /** Marks a change made under `lock`; call before taking the snapshot to save. */
    void changed_locked() { ++revision; }

    /** Writes the file whole from a snapshot: a new 0600 file beside it, fsync, rename over. Failures
        are ignored; a snapshot older than what was last written is dropped. */
    void save (const PairingSnapshot& snapshot);

    /** Removes every pairing and rewrites the file; the number removed. */
    std::uint64_t revoke_all();

    /** Removes the pairings with this id; true when one was removed (the file is then rewritten). */
    bool revoke (std::string_view id);

    /** Guards `list`; never held while a file is written. */
    std::mutex lock;
    /** The pairings in creation order. */
    std::vector<Pairing> list;

private:
    std::filesystem::path path;
    std::uint64_t revision = 0;
    std::mutex save_lock;
    std::uint64_t saved_revision = 0;
    bool unreadable_on_disk = false; // the file exists but could not be read: move it aside before the first save
};

/** The accessor of PAIRINGS, the store in the support folder; loads pairings.json on first use. */
PairingStore& pairings();

/** Removes all pairings of PAIRINGS (used by --revoke-all and bridge_revoke_all_pairings). */
std::uint64_t revoke_all_pairings();

/** The notice shown after --revoke-all removed `removed` pairings. */
std::string revoke_all_notice (std::uint64_t removed);

/** The path of pairings.json in the support folder. */
std::filesystem::path pairings_file();

/** Parses the file's text strictly: anything but a well-formed list fails. */
tovel_session_lib::Result<std::vector<Pairing>> parse_pairings (std::string_view text);

/** The list as pairings.json holds it: 2-space indent, fields in order, "[]" when empty. */
std::string serialise_pairings (const std::vector<Pairing>& list);

/** 2n lower-case hex digits from n bytes of the OS's secure generator. */
std::string random_hex (std::size_t n);

/** SHA-256 of the bytes as 64 lower-case hex digits. */
std::string sha256_hex (std::string_view bytes);

/** Equal length and equal bytes, compared over the whole length whatever differs. */
bool constant_time_equal (std::string_view a, std::string_view b);
} // namespace bridge::server
