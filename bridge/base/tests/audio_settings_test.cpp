/*
 * Checks loading, saving and updating of the settings against real files, each time in a TempHome
 * of its own so that no settings file or log line carries over. Table-driven tests write raw bytes
 * to settings::path(), call the public functions, then compare the returned record, the bytes on
 * disk and the text of bridge.log. The log counts as part of the behaviour: silent fallbacks must
 * leave it empty, and noisy ones must write a known line. Other tests fix the exact file layout,
 * replacement by rename, and what happens when the folder is relative or cannot be created.
 */
#include "bridge/base/audio_settings.h"

#include "bridge/session/core/config_dir.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using bridge::base::CachedType;
using bridge::base::Settings;
namespace settings = bridge::base::settings;

using tovel_test::read_file;

// The whole log so far; empty when nothing has been logged, as a missing file reads as "".
std::string bridge_log() { return read_file (tovel_session_lib::config_dir() / "bridge.log"); }

// A record that differs from the defaults in its device only, enough to tell one save from
// another.
Settings with_device (const char* device)
{
    Settings s;
    s.device = device;
    return s;
}

// One table covers both kinds of fallback. A wrong field anywhere is expected to give the defaults
// for the whole record, not just for that field.
TEST (AudioSettings, LoadTakesWhatIsValidAndWarnsOnTheRest)
{
    struct Case
    {
        const char* name;
        std::string file; // "<none>": no file
        Settings expected;
        // False demands an empty log, not merely one without a warning.
        bool warns;
    };
    // A std::string, so that + can join it to a literal.
    const std::string BOM = "\xEF\xBB\xBF";
    // In the first UTF-8 case, \xC3 opens a two-byte sequence that the closing quote breaks off;
    // in the second, \xC0\xAF spells "/" in two bytes where one is required. Both stop before the
    // parser, hence no warning.
    const Case cases[] = {
        { "no file gives the defaults", "<none>", Settings {}, false },
        { "invalid UTF-8 gives the defaults silently", "{\"device\":\"caf\xC3\"}", Settings {}, false },
        { "an overlong form is not UTF-8", "{\"device\":\"\xC0\xAF\"}", Settings {}, false },
        { "only device: the rest default", "{\"device\":\"system\"}", with_device ("system"), false },
        { "a byte-order mark is skipped", BOM + "{\"device\":\"system\"}", with_device ("system"), false },
        { "unknown keys are ignored", "{\"device\":\"system\",\"theme\":3}", with_device ("system"), false },
        { "a number for blocksize", "{\"blocksize\":256}", Settings {}, true },
        { "null for a text", "{\"driver\":null}", Settings {}, true },
        { "an entry without devices", "{\"cached_types\":[{\"name\":\"JACK\"}]}", Settings {}, true },
        { "an entry without name", "{\"cached_types\":[{\"devices\":[]}]}", Settings {}, true },
        { "a device name that is a number", "{\"cached_types\":[{\"name\":\"JACK\",\"devices\":[1]}]}", Settings {}, true },
        { "cached_types not a list", "{\"cached_types\":{}}", Settings {}, true },
        { "a duplicate key", "{\"device\":\"a\",\"device\":\"b\"}", Settings {}, true },
        { "a duplicate key inside an entry", "{\"cached_types\":[{\"name\":\"a\",\"name\":\"b\",\"devices\":[]}]}", Settings {}, true },
        { "trailing text", "{\"device\":\"system\"} x", Settings {}, true },
        { "a list is not a record", "[]", Settings {}, true },
        { "an empty file", "", Settings {}, true },
        { "a byte-order mark alone", BOM, Settings {}, true },
        { "nested past the reader's limit", "{\"theme\":" + std::string (100000, '[') + std::string (100000, ']') + "}", Settings {}, true },
    };
    for (const auto& c : cases)
    {
        // Made anew for each case, since the log is compared from its very start.
        tovel_test::TempHome home;
        // The marker keeps "no file" apart from the empty file, which is a case of its own and
        // does warn.
        if (c.file != "<none>")
        {
            fs::create_directories (settings::path().parent_path());
            // The temporary stream closes at the end of the statement, so the bytes are on disk
            // before load reads them.
            std::ofstream (settings::path(), std::ios::binary) << c.file;
        }
        // Load is called just once per case, because each call on an unparsable file adds a line
        // to the log.
        EXPECT_EQ (settings::load(), c.expected) << c.name;
        const std::string log = bridge_log();
        if (c.warns)
        {
            // Only the text around the parser's message is fixed; the message between the brackets
            // may be worded freely.
            const std::string start = "[bridge] WARNING: " + settings::path().string() + " did not parse (";
            const std::string end = ") \u2014 falling back to defaults, so any saved driver, device and buffer size are being ignored\n";
            EXPECT_EQ (log.rfind (start, 0), 0u) << c.name << ": " << log;
            // The size is compared first, as the subtraction would wrap round on a log shorter
            // than `end`.
            EXPECT_TRUE (log.size() > end.size() && log.compare (log.size() - end.size(), end.size(), end) == 0) << c.name << ": " << log;
        }
        else
            EXPECT_EQ (log, "") << c.name;
        // Loading must never repair or move a bad file; keeping it aside is left to the next save.
        EXPECT_EQ (read_file (settings::path()), c.file == "<none>" ? "" : c.file) << c.name << ": the file stays as it was";
    }
}

TEST (AudioSettings, SaveWritesTheFixedLayoutAndReadsBackTheSame)
{
    tovel_test::TempHome home;
    Settings record;
    record.driver = "JACK";
    record.device = "system";
    record.blocksize = "256";
    record.default_driver = "ALSA";
    record.default_device = "hw:0 \"café\"";
    // The second type has no devices, to show that an empty list is written as [] and read back.
    record.cached_types = { CachedType { "JACK", { "system" } }, CachedType { "ALSA", {} } };
    settings::save (record);

    // The keys are not in alphabetical order, so a writer that sorted them would fail here. The
    // literal ends right at the brace: no final line feed.
    const std::string expected = R"({
  "driver": "JACK",
  "device": "system",
  "blocksize": "256",
  "default_driver": "ALSA",
  "default_device": "hw:0 \"café\"",
  "cached_types": [
    {
      "name": "JACK",
      "devices": [
        "system"
      ]
    },
    {
      "name": "ALSA",
      "devices": []
    }
  ]
})";
    const std::string written = read_file (settings::path());
    EXPECT_EQ (written, expected);
    EXPECT_EQ (settings::load(), record);
    // Feeds the loaded record straight back, so anything lost or reordered on the way would change
    // the bytes.
    settings::save (settings::load());
    EXPECT_EQ (read_file (settings::path()), written) << "a round trip is byte-exact";

    settings::save (Settings {});
    EXPECT_EQ (read_file (settings::path()), R"({
  "driver": "Default",
  "device": "Default",
  "blocksize": "Default",
  "default_driver": "",
  "default_device": "",
  "cached_types": []
})") << "every key is written even at its default";
}

// The old file is replaced whole: a reader that opened it before the save still sees all of
// the old record, and nothing but the file is left in the folder.
TEST (AudioSettings, SaveReplacesTheFileWholeThroughARename)
{
    tovel_test::TempHome home;
    settings::save (with_device ("first"));
    const std::string before = read_file (settings::path());
    // Opened but not yet read. After a rename this stream still refers to the old file; had the
    // save written in place, it would deliver the bytes of "second".
    std::ifstream reader (settings::path(), std::ios::binary);
    settings::save (with_device ("second"));
    const std::string seen ((std::istreambuf_iterator<char> (reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ (seen, before);
    EXPECT_EQ (settings::load(), with_device ("second"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator (settings::path().parent_path()))
        names.push_back (entry.path().filename().string());
    // Proves that no temporary file stays behind, and also that neither save logged anything,
    // since bridge.log would lie in this same folder.
    EXPECT_EQ (names, std::vector<std::string> { "window_settings.json" });
}

// A file that held no record used to be replaced by the next save, silently when it was not UTF-8.
TEST (AudioSettings, AFileThatHoldsNoRecordIsKeptAsideAtTheNextSave)
{
    struct Case
    {
        const char* name;
        std::string file;
        std::vector<std::string> taken; // names of earlier files kept aside
        std::string kept_as;            // empty: nothing kept aside
    };
    // Parses despite the unknown key, so it counts as a record and the update may replace it with
    // nothing kept aside.
    const std::string good = "{\"device\":\"system\",\"theme\":3}";
    // The first and fourth fail the UTF-8 check, the second and third fail in the parser; both
    // ways must keep the file. Where the plain name is taken, "-2" is added so the earlier file
    // survives.
    const Case cases[] = {
        { "not UTF-8", "{\"device\":\"caf\xE9\"}", {}, "window_settings.json.unreadable" },
        { "cut short", "{\"driver\":\"JACK\",\"dev", {}, "window_settings.json.unreadable" },
        { "a number for blocksize", "{\"blocksize\":256}", {}, "window_settings.json.unreadable" },
        { "an earlier one kept aside stays", "\xFF", { "window_settings.json.unreadable" }, "window_settings.json.unreadable-2" },
        { "a record with unknown keys is no loss", good, {}, "" },
    };
    for (const auto& c : cases)
    {
        tovel_test::TempHome home;
        const auto folder = settings::path().parent_path();
        fs::create_directories (folder);
        for (const auto& name : c.taken)
            std::ofstream (folder / name) << "earlier";
        std::ofstream (settings::path(), std::ios::binary) << c.file;
        // Remembered so that only text logged from here on is compared.
        const std::string before = bridge_log();

        // Starts from the defaults when the file holds no record, and from the stored record
        // otherwise; the last case tells the two apart by its device.
        const auto saved = settings::update ([] (Settings& record) { record.blocksize = "512"; });
        EXPECT_EQ (saved.blocksize, "512") << c.name;
        EXPECT_EQ (settings::load(), saved) << c.name;
        for (const auto& name : c.taken)
            EXPECT_EQ (read_file (folder / name), "earlier") << c.name;
        const std::string added = bridge_log().substr (before.size());
        if (c.kept_as.empty())
        {
            // The stored device survives a change to another field.
            EXPECT_EQ (saved.device, "system") << c.name;
            EXPECT_EQ (added, "") << c.name;
            EXPECT_FALSE (fs::exists (folder / "window_settings.json.unreadable")) << c.name;
            continue;
        }
        // Compared byte for byte: the file is kept as it was, not as a cleaned-up copy.
        EXPECT_EQ (read_file (folder / c.kept_as), c.file) << c.name;
        const std::string line = "[bridge] warning: " + settings::path().string() + " held no readable settings; kept as "
                                 + c.kept_as + " and the settings written anew\n";
        // Searched for instead of compared whole, because a file that fails in the parser logs its
        // WARNING line first, while one that is not UTF-8 logs this line alone.
        EXPECT_NE (added.find (line), std::string::npos) << c.name << ": " << added;
        EXPECT_EQ (added.find (line), added.size() - line.size()) << c.name << ": the last line";

        // Once written anew, the file is a record again: nothing more is kept aside.
        settings::save (Settings {});
        // The three are the settings file, bridge.log and the file just kept aside. With one
        // earlier file taken, the folder holds 1 + 3 = 4 entries; a second file kept aside would
        // make it 5.
        EXPECT_EQ (std::distance (fs::directory_iterator (folder), fs::directory_iterator()),
                   static_cast<long> (c.taken.size()) + 3) << c.name;
    }
}

TEST (AudioSettings, WithoutHomeTheFileLivesUnderTheCurrentFolder)
{
    tovel_test::TempHome home;
    home.env().unset ("HOME");
    home.env().unset ("XDG_CONFIG_HOME");
    // The current folder belongs to the whole process, so it has to be put back for the tests that
    // follow.
    const auto previous = fs::current_path();
    // The path will be relative, so this makes the files land inside the temporary home.
    fs::current_path (home.home());
    settings::save (with_device ("here"));
    EXPECT_EQ (settings::path(), fs::path ("./TovelBridge/window_settings.json"));
    EXPECT_TRUE (fs::exists (home.home() / "TovelBridge/window_settings.json"));
    // Must come before the folder is restored, as the relative path would then name another place.
    // A failed EXPECT does not end the test, so the restore still runs.
    EXPECT_EQ (settings::load(), with_device ("here"));
    fs::current_path (previous);
}

TEST (AudioSettings, AnUnwritableFolderIsIgnored)
{
    tovel_test::TempHome home;
    // A file where the folder should be stops even root.
    const auto blocker = home.home() / "blocker";
    std::ofstream (blocker) << "x";
    // The settings folder now lies below a regular file, so it cannot be created.
    home.env().set ("XDG_CONFIG_HOME", blocker.string());
    // Passes by returning: a failed save neither throws nor reports anything.
    settings::save (with_device ("lost"));
    // The failed read gives the defaults, which shows that "lost" was not stored anywhere load
    // would find it.
    EXPECT_EQ (settings::load(), Settings {});
}
} // namespace
