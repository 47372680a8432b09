/*
 * Runs the engine binary on one plug-in path and turns the JSON array it prints into Vst3SubPlugin
 * records. vst3_inspect_impl finds the binary and vst3_inspect_with starts it; run_to_end collects
 * both output streams within a time limit, and the exit status, size and encoding are checked
 * before parse_inspector_output reads the text. Parsing is strict about the known fields: one that
 * is missing, repeated or of the wrong type fails the whole list, with an error that gives the
 * line and column.
 */
#include "bridge/session/plugins/bundle_classes.h"

#include "bridge/session/core/child_process.h"
#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/line_reader.h"
#include "bridge/session/core/session_log.h"
#include "bridge/session/core/text.h"
#include "bridge/session/plugins/plugin_path_checks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <set>
#include <string_view>
#include <unistd.h>

namespace tovel_session_lib
{
using nlohmann::json;

// The fields each record must have, and the only ones watched for repetition; others are ignored.
// read_record takes values with at(), which throws on an absent key, so a field taken there must
// be listed here too.
static constexpr std::array<const char*, 9> FIELDS { "name",     "vendor",    "version",     "category",     "format",
                                                     "unique_id", "num_inputs", "num_outputs", "is_instrument" };

// Writes the same nine keys that read_record requires, so an array of these objects can be read
// back by parse_inspector_output.
json vst3_sub_plugin_json (const Vst3SubPlugin& p)
{
    return { { "name", p.name },
             { "vendor", p.vendor },
             { "version", p.version },
             { "category", p.category },
             { "format", p.format },
             { "unique_id", p.unique_id },
             { "num_inputs", p.num_inputs },
             { "num_outputs", p.num_outputs },
             { "is_instrument", p.is_instrument } };
}

namespace
{
    /** What the inspector printed and how it ended. Each stream keeps at most the bound of an
        engine's line; what passes it is read and dropped, and the stream is marked cut. */
    struct Captured
    {
        std::string out, err;
        // Index 0 is stdout and 1 is stderr, the same order as pipes and sinks in run_to_end.
        bool cut[2] = { false, false };
        process::Exit exit;
    };

    // Drains stdout and stderr together, so that neither pipe fills while the other is waited on.
    // Returns nothing when the limit passes first; the inspector is then killed and reaped.
    std::optional<Captured> run_to_end (process::Child& child, std::chrono::milliseconds limit)
    {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + limit;
        Captured captured;
        // pipes, sinks and captured.cut share one index, so a stream's number finds its
        // descriptor, its text and its mark.
        UniqueFd* pipes[2] = { &child.stdout_pipe(), &child.stderr_pipe() };
        std::string* sinks[2] = { &captured.out, &captured.err };
        std::optional<process::Exit> ended;
        for (;;)
        {
            pollfd fds[2];
            nfds_t count = 0;
            // Closed pipes are left out of fds, so a slot there need not equal the stream's
            // number. With stdout closed, stderr sits in fds[0] and which[0] is 1.
            int which[2];
            for (int i = 0; i < 2; ++i)
                if (pipes[i]->valid())
                {
                    fds[count] = { pipes[i]->get(), POLLIN, 0 };
                    which[count++] = i;
                }
            // Both streams have ended, but the process may still be running; the wait after the
            // loop deals with that.
            if (count == 0)
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - clock::now()).count();
            if (left <= 0)
                break;
            // Once it has exited, read only what is already there: a helper process it left behind
            // may hold the pipes open.
            const int wait = ended ? 0 : static_cast<int> (std::min<long long> (left, 50));
            // While the process runs, poll sleeps 50 ms at most, so its exit is noticed soon even
            // if the pipes stay open and silent.
            const int ready = ::poll (fds, count, wait);
            if (ready < 0 && errno != EINTR)
                break;
            bool readSomething = false;
            for (nfds_t k = 0; ready > 0 && k < count; ++k)
            {
                // A hang-up is read as well, because bytes may still be waiting in the pipe; the
                // read that returns 0 is what closes it.
                if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                char chunk[16384];
                const ssize_t n = ::read (fds[k].fd, chunk, sizeof chunk);
                if (n > 0)
                {
                    std::string& sink = *sinks[which[k]];
                    // Tested before appending, so the kept text never exceeds the bound, even for
                    // a moment.
                    if (sink.size() + static_cast<std::size_t> (n) > process::LineReader::MAX_LINE)
                    {
                        captured.cut[which[k]] = true;
                        // Swapping with an empty string gives the memory back, which clear() need
                        // not do. Later chunks find the mark set and are dropped, yet still read,
                        // so the child does not block on a full pipe.
                        std::string().swap (sink);
                    }
                    if (! captured.cut[which[k]])
                        sink.append (chunk, static_cast<std::size_t> (n));
                    readSomething = true;
                }
                else if (n == 0 || errno != EINTR)
                    pipes[which[k]]->reset();
            }
            // Exit is noticed at the end of a pass, so at least one more pass follows while a pipe
            // is open. It reads what was left, and the first pass that finds nothing ends the
            // loop.
            if (ended && ! readSomething)
                break;
            if (! ended)
                ended = child.try_wait();
        }
        // Reached when both pipes closed, time ran out or poll failed before an exit was seen. The
        // wait gets what is left of the limit, or zero, which still picks up a process that has
        // just ended.
        if (! ended)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - clock::now());
            ended = child.wait_for (std::max (left, std::chrono::milliseconds (0)));
        }
        if (! ended)
        {
            (void) child.kill_and_reap();
            return std::nullopt;
        }
        captured.exit = *ended;
        return captured;
    }

    // The last line that holds more than white space, valid UTF-8, at most LAST_LINE_BYTES long.
    std::string last_stderr_line (const std::string& err)
    {
        constexpr std::size_t LAST_LINE_BYTES = 200;
        // Trimming first drops trailing blank lines, so the text after the last line feed is a
        // line with content. Empty input gives an empty string.
        const std::string text = trim_white_space (lossy_utf8 (err));
        const auto feed = text.find_last_of ('\n');
        std::string line = trim_white_space (feed == std::string::npos ? text : text.substr (feed + 1));
        if (line.size() > LAST_LINE_BYTES)
        {
            std::size_t end = LAST_LINE_BYTES;
            // Steps back over continuation bytes so that the cut does not split a character. If a
            // three-byte character starts at byte 199, byte 200 is a continuation byte, end
            // becomes 199 and the whole character goes.
            while (end > 0 && (static_cast<unsigned char> (line[end]) & 0xC0) == 0x80)
                --end;
            line.resize (end);
        }
        return line;
    }

    // "by signal 11 (SIGSEGV)".
    std::string signal_text (int signal)
    {
        // sigabbrev_np gives the name without its SIG prefix, such as "SEGV", and null for a
        // number it does not know; the text then has the number alone.
        const char* name = ::sigabbrev_np (signal);
        return "by signal " + std::to_string (signal) + (name != nullptr ? std::string (" (SIG") + name + ")" : std::string());
    }

    // The reader's "parse error at line L, column C: text" as "text at line L column C". Read by hand:
    // std::regex recurses once per character, and the long token a text quotes overflowed the stack.
    std::optional<std::string> located_parse_error (std::string_view what)
    {
        static constexpr std::string_view LINE = "parse error at line ", COLUMN = ", column ";
        // Returns the run of digits at the start, possibly empty. When nothing but digits follow,
        // find_first_not_of gives npos and min turns that into the full length.
        const auto digits = [] (std::string_view text) {
            return text.substr (0, std::min (text.find_first_not_of ("0123456789"), text.size()));
        };
        for (auto at = what.find (LINE); at != std::string_view::npos; at = what.find (LINE, at + 1))
        {
            auto rest = what.substr (at + LINE.size());
            const auto line = digits (rest);
            rest.remove_prefix (line.size());
            if (line.empty() || ! rest.starts_with (COLUMN))
                continue;
            rest.remove_prefix (COLUMN.size());
            const auto column = digits (rest);
            rest.remove_prefix (column.size());
            if (column.empty() || ! rest.starts_with (": "))
                continue;
            rest.remove_prefix (2);
            // Only the first line of the text is kept, so the position stays on the same line as
            // the message.
            const auto text = rest.substr (0, std::min (rest.find_first_of ("\r\n"), rest.size()));
            return std::string (text) + " at line " + std::string (line) + " column " + std::string (column);
        }
        return std::nullopt;
    }

    // Line and column of a byte offset, both counted from 1 for the line and 0 for the column
    // before its first byte.
    std::string position_text (const std::string& text, std::size_t offset)
    {
        // An offset past the end counts as the end, which keeps the iterator below in range.
        offset = std::min (offset, text.size());
        const auto line = 1 + std::count (text.begin(), text.begin() + static_cast<std::ptrdiff_t> (offset), '\n');
        const auto lastFeed = text.rfind ('\n', offset == 0 ? 0 : offset - 1);
        const std::size_t column = lastFeed == std::string::npos || offset == 0 ? offset : offset - lastFeed - 1;
        return " at line " + std::to_string (line) + " column " + std::to_string (column);
    }

    // Where each element of the top-level array ends in the text (just after its last byte).
    std::vector<std::size_t> element_ends (const std::string& text)
    {
        // A light scan that relies on the text having parsed as an array already; it tracks only
        // nesting and strings. For `[1 , {"a":2}]` it returns 2 and 12, the offsets just after the
        // 1 and after the closing brace.
        std::vector<std::size_t> ends;
        int depth = 0;
        bool inString = false, escaped = false, inElement = false;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            const char c = text[i];
            // Brackets, commas and quotes inside a string are not structure. The escaped flag lets
            // `\"` pass without ending the string, and `\\` pass without escaping the quote after
            // it.
            if (inString)
            {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
                continue;
            }
            const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            if (depth == 1 && ! space && c != ',' && c != ']')
                inElement = true;
            // Has to come before the depth changes below: the array's own `]` still sees depth 1
            // here and so ends the last element. In an empty array inElement is false and nothing
            // is added.
            if (depth == 1 && inElement && (c == ',' || c == ']'))
            {
                // Trailing white space of a primitive is not part of it.
                std::size_t end = i;
                while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
                    --end;
                ends.push_back (end);
                inElement = false;
            }
            if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
                ++depth;
            else if (c == ']' || c == '}')
                --depth;
        }
        return ends;
    }

    // Describes a value for an "invalid type" message. Scalars show their value, so 42 gives
    // "integer `42`", while arrays and objects are named by kind alone.
    std::string kind_of (const json& value)
    {
        switch (value.type())
        {
            case json::value_t::null: return "null";
            case json::value_t::boolean: return std::string ("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
            case json::value_t::string: return "string " + value.dump();
            case json::value_t::number_integer:
            case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
            case json::value_t::number_float: return "floating point `" + value.dump() + "`";
            case json::value_t::object: return "map";
            case json::value_t::array: return "sequence";
            default: return "value";
        }
    }

    // One field's value, or the problem with it.
    template <typename T>
    Result<T> read_field (const json& value)
    {
        // The target type picks the check, and nothing is converted: 1.0 is refused for an integer
        // and 1 for a boolean.
        if constexpr (std::is_same_v<T, std::string>)
        {
            if (! value.is_string())
                return error ("invalid type: " + kind_of (value) + ", expected a string");
            return value.get<std::string>();
        }
        else if constexpr (std::is_same_v<T, bool>)
        {
            if (! value.is_boolean())
                return error ("invalid type: " + kind_of (value) + ", expected a boolean");
            return value.get<bool>();
        }
        else
        {
            const char* expected = sizeof (T) == 8 ? "i64" : "i32";
            if (! value.is_number_integer())
                return error ("invalid type: " + kind_of (value) + ", expected " + expected);
            // The library stores non-negative parsed integers as unsigned, so these are compared
            // as unsigned; read as int64_t, a huge one could turn negative. For a 32-bit field
            // 3000000000 exceeds 2147483647 and is reported as an invalid value.
            if (value.is_number_unsigned() ? value.get<std::uint64_t>() > std::uint64_t (std::numeric_limits<T>::max())
                                           : (value.get<std::int64_t>() < std::numeric_limits<T>::min()
                                              || value.get<std::int64_t>() > std::numeric_limits<T>::max()))
                return error ("invalid value: integer `" + value.dump() + "`, expected " + expected);
            return static_cast<T> (value.is_number_unsigned() ? static_cast<std::int64_t> (value.get<std::uint64_t>())
                                                              : value.get<std::int64_t>());
        }
    }

    Result<Vst3SubPlugin> read_record (const json& object)
    {
        if (! object.is_object())
            return error ("invalid type: " + kind_of (object) + ", expected struct Vst3SubPlugin");
        // Presence is checked for the whole record before any type, so a missing field is reported
        // ahead of an earlier field of the wrong type.
        for (const char* field : FIELDS)
            if (! object.contains (field))
                return error (std::string ("missing field `") + field + "`");
        Vst3SubPlugin record;
        Status problem;
        // Fields are read in order; the first problem is the one reported.
        auto take = [&] (const char* field, auto& into) {
            // After the first problem the remaining calls do nothing, which keeps that problem
            // from being overwritten.
            if (! problem.ok())
                return;
            // The member's own type selects the read_field variant, so changing a member's type in
            // the struct changes what JSON is accepted for it.
            auto read = read_field<std::decay_t<decltype (into)>> (object.at (field));
            if (read.ok())
                into = std::move (*read);
            else
                problem = error (read.error());
        };
        take ("name", record.name);
        take ("vendor", record.vendor);
        take ("version", record.version);
        take ("category", record.category);
        take ("format", record.format);
        take ("unique_id", record.unique_id);
        take ("num_inputs", record.num_inputs);
        take ("num_outputs", record.num_outputs);
        take ("is_instrument", record.is_instrument);
        if (! problem.ok())
            return error (problem.error());
        return record;
    }
} // namespace

Result<std::vector<Vst3SubPlugin>> parse_inspector_output (const std::string& out)
{
    // Parse failures in this function go through here, so their messages carry the raw output
    // after the reason.
    auto failed = [&out] (const std::string& problem) {
        return error ("parse: " + problem + "\n--- raw stdout ---\n" + out);
    };

    // The reader keeps the last of repeated keys: note the first repeated field of each record.
    int level = 0;
    // Grows together with seen, one entry for each object directly inside the top-level array.
    // Elements of other kinds add none, which is why objectIndex below is counted apart from i.
    std::vector<std::optional<std::string>> repeated; // one per record object, in order
    std::vector<std::set<std::string>> seen;
    const json::parser_callback_t watch = [&] (int, json::parse_event_t event, json& parsed) {
        switch (event)
        {
            case json::parse_event_t::object_start:
                // level counts the containers open around the event: 1 is inside the top-level
                // array, so an object starting there is a record, and its own keys arrive at level
                // 2.
                if (level == 1)
                {
                    repeated.emplace_back();
                    seen.emplace_back();
                }
                ++level;
                break;
            case json::parse_event_t::array_start: ++level; break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end: --level; break;
            case json::parse_event_t::key:
                // Keys of objects nested in a record come at level 3 or deeper and are not counted
                // as the record's fields.
                if (level == 2 && ! seen.empty() && parsed.is_string())
                {
                    const auto& key = parsed.get_ref<const std::string&>();
                    const bool field = std::find_if (FIELDS.begin(), FIELDS.end(), [&key] (const char* f) { return key == f; })
                                       != FIELDS.end();
                    // insert reports false for a key already in the set. Only the first repeat is
                    // kept, and a repeated key outside FIELDS is let through.
                    if (field && ! seen.back().insert (key).second && ! repeated.back())
                        repeated.back() = key;
                }
                break;
            default: break;
        }
        // Returning true keeps the value; false would make the parser leave it out of the result.
        return true;
    };

    auto read = json_reader::read_json (out, watch);
    if (! read.ok())
    {
        const std::string& what = read.error();
        // A message without a recognisable position is passed on as it stands.
        if (auto located = located_parse_error (what))
            return failed (*located);
        return failed (what);
    }
    const json value = std::move (*read);

    const auto end = out.find_last_not_of (" \t\r\n");
    const std::size_t valueEnd = end == std::string::npos ? 0 : end + 1;
    if (! value.is_array())
        return failed ("invalid type: " + kind_of (value) + ", expected a sequence" + position_text (out, valueEnd));

    const auto ends = element_ends (out);
    std::vector<Vst3SubPlugin> records;
    std::size_t objectIndex = 0;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        // The scan's end for this element, with the end of the whole value as the fallback should
        // the two counts differ.
        const std::size_t at = i < ends.size() ? ends[i] : valueEnd;
        const json& element = value[i];
        if (element.is_object())
        {
            const auto& twice = objectIndex < repeated.size() ? repeated[objectIndex] : std::nullopt;
            ++objectIndex;
            // Checked before the record is read, because value holds just one of the repeated
            // values and the record could look complete.
            if (twice)
                return failed ("duplicate field `" + *twice + "`" + position_text (out, at));
        }
        // The first bad record fails the call and no partial list is returned. An empty array is a
        // success with no records.
        auto record = read_record (element);
        if (! record.ok())
            return failed (record.error() + position_text (out, at));
        records.push_back (std::move (*record));
    }
    return records;
}

Result<std::vector<Vst3SubPlugin>> vst3_inspect_with (const std::filesystem::path& engine, const std::string& path,
                                                      std::chrono::milliseconds limit)
{
    // The path is an argument of its own, so spaces in it need no quoting. Both output streams are
    // piped because run_to_end drains the two together.
    auto spawned = process::Child::spawn ({ { engine.string(), path },
                                            process::Stdio::Null,
                                            process::Stdio::Pipe,
                                            process::Stdio::Pipe,
                                            true });
    if (! spawned)
        return error (spawned.error()); // "spawn <engine>: <system error>"
    process::Child child = std::move (spawned.value());

    auto captured = run_to_end (child, limit);
    if (! captured)
        return error ("rackmond inspection timed out after "
                      + std::to_string (std::chrono::duration_cast<std::chrono::seconds> (limit).count())
                      + " s; the inspector was stopped");
    const char* const CUT = "(more than 128 MiB, discarded)";
    // The path is cut to 200 bytes before lossy_utf8, which then repairs a character split by the
    // cut.
    if (captured->cut[0] || captured->cut[1])
        session_log (std::string ("warning: the inspector of ") + lossy_utf8 (std::string_view (path).substr (0, 200)) + " printed more than 128 MiB on its "
                     + (captured->cut[0] ? "standard output" : "standard error") + "; it was discarded");
    // A failed exit is reported ahead of cut or badly encoded stdout, which matter only when the
    // inspector says it succeeded.
    if (! captured->exit.success())
    {
        // What a plug-in printed before may run long: its last line, cut short, is what is told.
        const std::string last = captured->cut[1] ? std::string (CUT) : last_stderr_line (captured->err);
        // A process ended by a signal has no exit code, so the text says None and names the
        // signal, as in "rackmond exit None: ended by signal 11 (SIGSEGV)"; a plain failure reads
        // "rackmond exit Some(1): " and the last line.
        if (captured->exit.signal != 0)
            return error ("rackmond exit None: ended " + signal_text (captured->exit.signal) + (last.empty() ? "" : ": " + last));
        return error ("rackmond exit Some(" + std::to_string (captured->exit.code) + "): " + last);
    }
    if (captured->cut[0])
        return error (std::string ("rackmond inspector output ") + CUT);
    // Comes before parsing, because parse errors copy the raw output into their message.
    if (auto bad = first_invalid_utf8 (captured->out))
        return error ("invalid utf-8 sequence in rackmond output at byte " + std::to_string (*bad));
    return parse_inspector_output (captured->out);
}

Result<std::vector<Vst3SubPlugin>> vst3_inspect_impl (std::string path)
{
    auto engine = vst3_host_binary();
    if (! engine)
        return error (engine.error());
    // No limit is passed, so the default from the declaration applies.
    return vst3_inspect_with (*engine, path);
}
} // namespace tovel_session_lib
