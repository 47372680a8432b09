/*
 * Decides whether a connection that is not yet admitted may go on, and answers the pairing
 * commands of one that is. auth_step checks the command name, then the protocol version, then a
 * pairing presented by the page, and tries to create a new pairing when none matches. Both ways in
 * change the store's list under its lock, take a snapshot there and save it once the lock is
 * released. The pairing commands sit in one table, which serves dispatch_pairing as well as
 * callers that need the names and rate classes.
 */
#include "bridge/server/protocol/hello.h"

#include "bridge/base/log.h"
#include "bridge/server/version.h"
#include "bridge/session/core/machine_id.h"

#include <algorithm>

namespace bridge::server
{
using nlohmann::json;
using tovel_session_lib::error;
using tovel_session_lib::Result;

static constexpr std::size_t MAX_LABEL_CHARACTERS = 40;
static constexpr const char* DEFAULT_LABEL = "Browser";

std::vector<std::string> bridge_capabilities()
{
    return { "plugin-folder-inventory-v1", "sample-library-folder-picker-v1" };
}

std::string pairing_label (const json& requested)
{
    if (! requested.is_string())
        return DEFAULT_LABEL;
    std::string kept;
    // Characters outside the set are dropped, not replaced: "My<Mac>" becomes "MyMac". The bytes
    // of a non-ASCII UTF-8 character all fall outside it, so the label is plain ASCII and its size
    // in bytes is its number of characters.
    for (const char c : requested.get_ref<const std::string&>())
    {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                             || c == ' ' || c == '-' || c == '.' || c == '_';
        if (! allowed)
            continue;
        kept.push_back (c);
        if (kept.size() == MAX_LABEL_CHARACTERS)
            break;
    }
    // Also holds for an empty text, so a label made up of refused characters alone gets the
    // default too.
    if (kept.find_first_not_of (' ') == std::string::npos)
        return DEFAULT_LABEL;
    return kept;
}

// The pointer leads into args and is valid only while args lives unchanged. Null covers args that
// are no object, a missing key and a value that is not a text, so one test is enough for the
// caller.
static const json* text_argument (const json& args, const char* key)
{
    if (! args.is_object())
        return nullptr;
    const auto found = args.find (key);
    if (found == args.end() || ! found->is_string())
        return nullptr;
    return &*found;
}

static json connected_reply (const std::string& machine_id)
{
    return json { { "bridgeVersion", BRIDGE_VERSION },
                  { "buildId", build_id() },
                  { "capabilities", bridge_capabilities() },
                  { "connected", true },
                  { "machineId", machine_id },
                  { "securityVersion", SECURITY_VERSION },
                  { "version", PROTOCOL_VERSION } };
}

// A stored pairing that matches id, origin and secret; its last_used is brought up to date.
static bool known_pairing (const std::string& pairing_id, const std::string& secret, std::string_view origin,
                           PairingStore& store)
{
    // Hashed before the lock is taken, so that the lock covers little more than the lookup. The
    // store has only digests, so the secret has to be compared in that form.
    const auto digest = sha256_hex (secret);
    PairingSnapshot snapshot;
    {
        std::unique_lock<std::mutex> held (store.lock);
        const auto found = std::find_if (store.list.begin(), store.list.end(),
                                         [&] (const Pairing& p) { return p.id == pairing_id; });
        if (found == store.list.end())
            return false;
        // A pairing counts only for the origin that created it: the right id and secret sent from
        // another origin are refused.
        if (found->origin != origin)
        {
            // Released by hand so that the log line is not written under the store's lock.
            held.unlock();
            base::log_line ("[bridge] pairing rejected: origin does not match the approved one");
            return false;
        }
        if (! constant_time_equal (found->verifier, digest))
            return false;
        // The revision has to rise before the snapshot is taken, because save() uses it to tell
        // newer lists from older ones.
        found->last_used = base::now_unix();
        store.changed_locked();
        snapshot = store.snapshot_locked();
    }
    store.save (snapshot);
    return true;
}

// An error result and a reply with authenticated false both leave the connection unadmitted; the
// second is used only when the list is full.
Result<AuthReply> auth_step (std::string_view command, const json& args, std::string_view origin, PairingStore& store)
{
    if (command != "hello")
        return error ("not authenticated — send hello");

    // Stays 0 when the version is missing, negative, fractional or not a number, so the mismatch
    // text then says page=0.
    std::uint64_t version = 0;
    if (args.is_object())
        if (const auto found = args.find ("version");
            found != args.end() && found->is_number_integer() && (found->is_number_unsigned() || found->get<std::int64_t>() >= 0))
            version = found->get<std::uint64_t>();
    if (version != PROTOCOL_VERSION)
        return error ("version mismatch: bridge=" + std::to_string (PROTOCOL_VERSION) + " page=" + std::to_string (version));

    // A machine id that cannot be had does not stop the hello; the reply then carries an empty
    // machineId.
    auto machine = tovel_session_lib::machine_id_impl();
    const std::string machine_id = machine.ok() ? machine.value() : std::string();

    const auto* pairing_id = text_argument (args, "pairingId");
    const auto* secret = text_argument (args, "secret");
    // Empty texts count as not given. A pairing that is unknown or does not match is no error
    // here: control falls through to the creation of a new one, and the page gets a fresh id and
    // secret if there is room.
    if (pairing_id != nullptr && secret != nullptr && ! pairing_id->get_ref<const std::string&>().empty()
        && ! secret->get_ref<const std::string&>().empty()
        && known_pairing (pairing_id->get<std::string>(), secret->get<std::string>(), origin, store))
        return AuthReply { connected_reply (machine_id), true };

    // operator[] on a const json requires the key to exist, hence the contains test before it. The
    // null given otherwise makes pairing_label choose its default.
    const auto label = pairing_label (args.is_object() && args.contains ("label") ? args["label"] : json());
    Pairing created;
    std::string new_secret;
    PairingSnapshot snapshot;
    {
        // The size test and the push_back share one hold of the lock, so two connections cannot
        // both take the last place: with 7 stored, the first makes it 8 and the second gets the
        // atLimit reply.
        std::lock_guard<std::mutex> held (store.lock);
        if (store.list.size() >= MAX_PAIRINGS)
            return AuthReply { json { { "atLimit", true },
                                      { "bridgeVersion", BRIDGE_VERSION },
                                      { "buildId", build_id() },
                                      { "pairedBrowsers", MAX_PAIRINGS },
                                      { "securityVersion", SECURITY_VERSION } },
                               false };
        // 16 bytes give an id of 32 hex digits, 32 bytes a secret of 64. The verifier is the hash
        // of the secret's hex text, not of its raw bytes, because known_pairing hashes the text
        // just as the page sends it.
        created.id = random_hex (16);
        new_secret = random_hex (32);
        created.verifier = sha256_hex (new_secret);
        created.origin = std::string (origin);
        created.label = label;
        created.created = base::now_unix();
        created.last_used = created.created;
        store.list.push_back (created);
        store.changed_locked();
        snapshot = store.snapshot_locked();
    }
    store.save (snapshot);
    base::log_line ("[bridge] pairing approved and stored");
    // The secret leaves only in this reply; the store keeps its digest.
    auto reply = connected_reply (machine_id);
    reply["pairingId"] = created.id;
    reply["secret"] = new_secret;
    return AuthReply { std::move (reply), true };
}

namespace
{
Result<json> list_pairings (const json&, PairingStore& store)
{
    auto rows = json::array();
    // Works on a copy, so the lock is free again while the rows are built. The rows leave out the
    // verifier.
    for (const auto& p : store.copy())
        rows.push_back (json { { "created", p.created },
                               { "id", p.id },
                               { "label", p.label },
                               { "lastUsed", p.last_used },
                               { "origin", p.origin } });
    return rows;
}

Result<json> revoke_pairing (const json& args, PairingStore& store)
{
    const auto* id = text_argument (args, "id");
    if (id == nullptr)
        return error ("missing id");
    // An id that matches no pairing is not an error; it answers revoked: false.
    return json { { "revoked", store.revoke (id->get_ref<const std::string&>()) } };
}

// Here revoked is a number, 0 for an empty list, not the true or false of bridge_revoke_pairing.
Result<json> revoke_all_pairings (const json&, PairingStore& store) { return json { { "revoked", store.revoke_all() } }; }

constexpr PairingCommand PAIRING_COMMANDS[] = {
    { "bridge_pairings", Class::Expensive, list_pairings },
    { "bridge_revoke_pairing", Class::Expensive, revoke_pairing },
    { "bridge_revoke_all_pairings", Class::Expensive, revoke_all_pairings },
};
} // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const PairingCommand> pairing_commands() { return PAIRING_COMMANDS; }

// A handler's own error comes back inside the optional; an empty optional means only that no row
// has this name.
std::optional<Result<json>> dispatch_pairing (std::string_view command, const json& args, PairingStore& store)
{
    for (const auto& row : PAIRING_COMMANDS)
        if (row.name == command)
            return row.handler (args, store);
    return std::nullopt;
}
} // namespace bridge::server
