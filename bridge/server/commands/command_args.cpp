/*
 * Turns a page's JSON arguments into typed C++ values. The readers look a key up through
 * arg_value, check the JSON type without converting between kinds, and then return the value, a
 * default, nothing or an error sentence. Signed integers pass through as_i64, which settles what
 * fits in 64 bits before a caller narrows further. The list readers are stricter: they stop at the
 * first bad item and name its index, so a caller never gets a partial list.
 */
#include "bridge/server/commands/command_args.h"

#include "bridge/session/core/text.h"

#include <limits>

namespace bridge::server
{
using nlohmann::json;
using tovel_session_lib::error;

static std::string missing (const char* key)
{
    if (std::string_view (key) == "operationId")
        return "missing picker operation id";
    return "missing " + std::string (key);
}

// The reader's reason for a value of the wrong type, worded as the JSON library words it.
static std::string wrong_type (const char* wanted, const json* value)
{
    return std::string ("type must be ") + wanted + ", but is " + (value ? value->type_name() : "null");
}

// The JSON library keeps unsigned and signed integers apart, yet is_number_integer is true for
// both, so the unsigned form has to be tested first. 9223372036854775807 passes, while
// 9223372036854775808 gives nothing instead of wrapping to a negative number. Floating values such
// as 3.0 give nothing too.
static std::optional<std::int64_t> as_i64 (const json& value)
{
    if (value.is_number_unsigned())
    {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t> (u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// The pointer refers into args and is valid only while args lives unchanged. A key that is present
// with a JSON null yields a pointer to that null, not nullptr; the typed readers then reject it by
// its type.
const json* arg_value (const json& args, const char* key)
{
    if (! args.is_object())
        return nullptr;
    const auto it = args.find (key);
    return it == args.end() ? nullptr : &*it;
}

Result<std::string> arg_str (const json& args, const char* key)
{
    const auto* value = arg_value (args, key);
    if (! value || ! value->is_string())
        return error (missing (key));
    return value->get<std::string>();
}

std::string arg_str (const json& args, const char* key, const std::string& fallback)
{
    const auto* value = arg_value (args, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

Result<std::string> arg_id (const json& args) { return arg_str (args, "id"); }

Result<std::string> arg_track_id (const json& args)
{
    auto id = arg_id (args);
    // The prefix is looked at only once the id was read; a missing id falls through and returns
    // its own error.
    if (id.ok() && id->starts_with ("__"))
        return error ("track id " + *id + " is reserved: ids beginning with \"__\" name the bridge's own streams");
    return id;
}

double arg_f64 (const json& args, const char* key, double fallback)
{
    const auto* value = arg_value (args, key);
    return value && value->is_number() ? value->get<double>() : fallback;
}

std::optional<std::int64_t> arg_i64 (const json& args, const char* key)
{
    const auto* value = arg_value (args, key);
    return value ? as_i64 (*value) : std::nullopt;
}

std::int64_t arg_i64 (const json& args, const char* key, std::int64_t fallback)
{
    return arg_i64 (args, key).value_or (fallback);
}

Result<std::int64_t> arg_i64_required (const json& args, const char* key)
{
    if (const auto value = arg_i64 (args, key))
        return *value;
    return error (missing (key));
}

std::int32_t arg_i32 (const json& args, const char* key, std::int32_t fallback)
{
    const auto value = arg_i64 (args, key);
    // Going through uint32_t keeps the low 32 bits: 4294967295 becomes -1 and 4294967297 becomes
    // 1. Only values outside the signed 64-bit range, or not integers, take the fallback.
    return value ? static_cast<std::int32_t> (static_cast<std::uint32_t> (*value)) : fallback;
}

std::uint32_t arg_u32 (const json& args, const char* key, std::uint32_t fallback)
{
    const auto* value = arg_value (args, key);
    if (! value || ! value->is_number_integer())
        return fallback;
    // Unsigned values are read as such, so even those above the signed 64-bit range are cut to
    // their low 32 bits instead of taking the fallback: 4294967296 becomes 0. A negative value is
    // not wrapped and takes the fallback.
    if (value->is_number_unsigned())
        return static_cast<std::uint32_t> (value->get<std::uint64_t>());
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? fallback : static_cast<std::uint32_t> (signed_value);
}

bool arg_flag (const json& args, const char* key, bool fallback)
{
    const auto* value = arg_value (args, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

Result<std::vector<std::string>> arg_texts (const json& args, const char* key)
{
    const std::string prefix = std::string (key) + ": ";
    const auto* list = arg_value (args, key);
    if (! list || ! list->is_array())
        return error (prefix + wrong_type ("array", list));
    std::vector<std::string> texts;
    texts.reserve (list->size());
    for (std::size_t i = 0; i < list->size(); ++i)
    {
        const auto& item = (*list)[i];
        if (! item.is_string())
            return error (prefix + "item " + std::to_string (i) + ": " + wrong_type ("string", &item));
        texts.push_back (item.get<std::string>());
    }
    return texts;
}

Result<std::vector<NoteTuple>> arg_notes (const json& args, const char* key)
{
    const std::string prefix = std::string (key) + ": ";
    const auto* list = arg_value (args, key);
    if (! list || ! list->is_array())
        return error (prefix + wrong_type ("array", list));
    std::vector<NoteTuple> notes;
    notes.reserve (list->size());
    for (std::size_t i = 0; i < list->size(); ++i)
    {
        const auto& item = (*list)[i];
        // Starts each message about this item, as in "notes: item 2: a note is [on, off, note,
        // velocity], not 3 values" for the key notes.
        const auto at = prefix + "item " + std::to_string (i) + ": ";
        if (! item.is_array())
            return error (at + wrong_type ("array", &item));
        // The size has to be settled before item[0] to item[3] are read, because indexing a const
        // JSON array past its end is undefined.
        if (item.size() != 4)
            return error (at + "a note is [on, off, note, velocity], not " + std::to_string (item.size()) + " values");
        const auto on = as_i64 (item[0]);
        const auto off = as_i64 (item[1]);
        if (! on || ! off)
            return error (at + "note positions must be integers that fit a signed 64-bit value");
        // The range is checked on the 64-bit value before narrowing, so 256 is refused rather than
        // stored as 0.
        const auto byte = [] (const json& v) -> std::optional<std::uint8_t>
        {
            const auto n = as_i64 (v);
            if (! n || *n < 0 || *n > 255)
                return std::nullopt;
            return static_cast<std::uint8_t> (*n);
        };
        const auto note = byte (item[2]);
        const auto velocity = byte (item[3]);
        if (! note || ! velocity)
            return error (at + "note number and velocity must be integers from 0 to 255");
        notes.push_back ({ *on, *off, *note, *velocity });
    }
    return notes;
}

json arg_json (const json& args, const char* key)
{
    const auto* value = arg_value (args, key);
    // An absent key and an explicit null look the same to the caller; use arg_value where the
    // difference matters.
    return value ? *value : json();
}

tovel_session_lib::Status line_text (std::string_view text, const char* refusal)
{
    if (tovel_session_lib::has_control_character (text))
        return error (refusal);
    return {};
}
} // namespace bridge::server
