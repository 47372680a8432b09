/*
 * Checks which VST3 folders the bridge lists, which of them it loads from, and which bundle paths
 * it accepts. An inventory joins the standard folders with the custom grants in the store file,
 * but the grants are shown as refused and do not reach the effective roots. A bundle path is made
 * canonical and must lie in a standard folder, and the links inside the bundle must stay within
 * those folders. The tests lay out real folders, files and links in temporary places and then
 * compare rows, canonical paths and exact error texts, so the layout has to be complete before the
 * call.
 */
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_paths_store.h"

#include "test_support/TempHome.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace fs = std::filesystem;
namespace store = tovel_plugin_paths::store;

namespace
{
// The reason carried by every custom row, compared word for word.
const std::string REFUSED = "Custom VST3 folders are not enabled on this platform.";

// A bundle as Linux hosts lay it out: Name.vst3/Contents/x86_64-linux/Name.so.
fs::path make_bundle (const fs::path& folder, const std::string& name)
{
    const fs::path bundle = folder / (name + ".vst3");
    fs::create_directories (bundle / "Contents" / "x86_64-linux");
    // The content is a placeholder and no valid library. That is enough because the calls tested
    // here look at paths, links and folders and do not load the plug-in.
    std::ofstream (bundle / "Contents" / "x86_64-linux" / (name + ".so")) << "elf";
    return bundle;
}

void touch (const fs::path& path)
{
    // Creates missing parents first, since opening a stream does not. An existing file at the path
    // is emptied and rewritten.
    fs::create_directories (path.parent_path());
    std::ofstream (path) << "x";
}

// Returns a pointer into inv.roots, so it is valid only while that inventory lives unchanged. Null
// means that no row has the home folder's path.
const store::PluginRootStatus* home_row (const store::PluginFolderInventory& inv, const fs::path& home)
{
    for (const auto& row : inv.roots)
        if (row.path == (home / ".vst3").string())
            return &row;
    return nullptr;
}

bool contains (const std::vector<std::string>& list, const fs::path& path)
{
    // Compares text, not file identity, so the caller has to pass the path in the canonical form
    // that the effective roots use.
    return std::find (list.begin(), list.end(), path.string()) != list.end();
}

TEST (PluginInventory, StandardFolderRows)
{
    struct Case
    {
        const char* name;
        std::function<fs::path (const fs::path& home)> make; // returns the expected effective root, or empty
        bool available;
        // Null stands for no reason at all and is turned into nullopt for the comparison; an
        // available row must have none.
        const char* reason;
    };
    const Case cases[] = {
        { "a missing ~/.vst3 is not present", [] (const fs::path&) { return fs::path(); }, false,
          "Folder is not present on this computer." },
        { "a plain file at ~/.vst3 cannot be read",
          [] (const fs::path& home) { touch (home / ".vst3"); return fs::path(); }, false,
          "Folder is unavailable or cannot be read." },
        { "a folder is available under its canonical path",
          [] (const fs::path& home) { fs::create_directory (home / ".vst3"); return fs::canonical (home / ".vst3"); },
          true, nullptr },
        { "a link keeps its row path and lends its target to the effective roots",
          [] (const fs::path& home) {
              fs::create_directories (home / "real" / "plugins");
              fs::create_directory_symlink (home / "real" / "plugins", home / ".vst3");
              return fs::canonical (home / "real" / "plugins");
          },
          true, nullptr },
        { "a dangling link is not present",
          [] (const fs::path& home) { fs::create_directory_symlink (home / "gone", home / ".vst3"); return fs::path(); },
          false, "Folder is not present on this computer." },
    };
    for (const auto& c : cases)
    {
        tovel_test::TempHome home;
        // The folder state must be made before the inventory, which looks at the disk when it is
        // called.
        const fs::path expected = c.make (home.home());
        const auto inv = store::inventory (home.configHome() / "TovelBridge");
        // The three standard rows are listed whether or not their folders exist. Whether the two
        // under /usr are present depends on the computer, so availability is checked for the home
        // row alone.
        ASSERT_EQ (inv.roots.size(), 3u) << c.name;
        EXPECT_EQ (inv.roots[0].path, (home.home() / ".vst3").string()) << c.name;
        EXPECT_EQ (inv.roots[1].path, "/usr/lib/vst3") << c.name;
        EXPECT_EQ (inv.roots[2].path, "/usr/local/lib/vst3") << c.name;
        const auto* row = home_row (inv, home.home());
        ASSERT_NE (row, nullptr) << c.name;
        EXPECT_EQ (row->kind, "standard") << c.name;
        EXPECT_EQ (row->permission, "vst3-load") << c.name;
        EXPECT_FALSE (row->removable) << c.name;
        EXPECT_EQ (row->available, c.available) << c.name;
        EXPECT_EQ (row->reason, c.reason ? std::optional<std::string> (c.reason) : std::nullopt) << c.name;
        // With nothing usable at ~/.vst3, the effective roots may still hold the folders under
        // /usr, so the check is that none lies in the test's home, not that the list is empty.
        if (! expected.empty())
            EXPECT_TRUE (contains (inv.effectiveRoots, expected)) << c.name;
        else
            for (const auto& root : inv.effectiveRoots)
                EXPECT_EQ (root.find (home.home().string()), std::string::npos) << c.name;
        EXPECT_FALSE (inv.warning) << c.name;
    }
}

TEST (PluginInventory, StoreShapesTheCustomRows)
{
    tovel_test::TempHome home;
    const fs::path config = home.configHome() / "TovelBridge";
    // Present so that the first row is available; the broken store below must not change that.
    fs::create_directory (home.home() / ".vst3");

    // Two grants: listed after the standard rows, never effective.
    fs::create_directories (config);
    std::ofstream (config / store::STORE_FILE)
        << R"({"schemaVersion":1,"revision":5,"roots":[{"path":"/g/one","resolvedPath":"/g/one","permission":"vst3-load"},)"
           R"({"path":"/g/two/","resolvedPath":"/r/two","permission":"vst3-load"}]})";
    const auto inv = store::inventory (config);
    ASSERT_EQ (inv.roots.size(), 5u);
    EXPECT_EQ (inv.policyRevision, 5u);
    EXPECT_FALSE (inv.warning);
    EXPECT_EQ (inv.roots[3].path, "/g/one");
    // The row shows the path as stored, trailing slash included, and not the resolved path /r/two.
    EXPECT_EQ (inv.roots[4].path, "/g/two/");
    for (std::size_t i = 3; i < 5; ++i)
    {
        EXPECT_EQ (inv.roots[i].kind, "custom");
        EXPECT_FALSE (inv.roots[i].available);
        EXPECT_EQ (inv.roots[i].reason, REFUSED);
        EXPECT_TRUE (inv.roots[i].removable);
    }
    // A config folder without a store gives the same effective roots, so the two grants add
    // nothing.
    EXPECT_EQ (inv.effectiveRoots, store::inventory (home.home() / "no-store").effectiveRoots);

    // An unusable store: a warning, no custom rows, revision 0, standard rows as before.
    std::ofstream (config / store::STORE_FILE) << R"({"schemaVersion":3,"revision":5})";
    // The stream above truncated the old store, so the grants and revision 5 are gone from disk.
    // The revision 5 in the new text must not be taken over either, because schema 3 is refused as
    // a whole.
    const auto broken = store::inventory (config);
    EXPECT_EQ (broken.warning, "plugin folder permissions use unsupported schema 3; standard folders remain available");
    EXPECT_EQ (broken.roots.size(), 3u);
    EXPECT_EQ (broken.policyRevision, 0u);
    EXPECT_TRUE (broken.roots[0].available);

    const auto json = store::inventory_json (broken);
    EXPECT_EQ (json["schemaVersion"], 1);
    EXPECT_EQ (json["customRootLimit"], 32);
    EXPECT_EQ (json["warning"], *broken.warning);
    // The first row is available and has no reason, and JSON shows that as null instead of leaving
    // the member out. The missing warning below follows the same rule.
    EXPECT_TRUE (json["roots"][0]["reason"].is_null());
    EXPECT_EQ (json["bridgeSupport"],
               (nlohmann::json { { "vst3Scan", true }, { "vst3Inspect", true }, { "vst3Load", true },
                                 { "customRoots", false }, { "legacyVst2Scan", false } }));
    EXPECT_TRUE (store::inventory_json (inv)["warning"].is_null());
}

TEST (PluginInventory, HomeUnsetOrRoot)
{
    tovel_test::ScopedEnv env;
    env.unset ("HOME");
    // Without HOME there is no user folder to name, so that row is dropped and the two system
    // folders remain, in the same order as before.
    EXPECT_EQ (tovel_plugin_paths::standard_vst3_roots(), (std::vector<fs::path> { "/usr/lib/vst3", "/usr/local/lib/vst3" }));
    tovel_test::TempDir config;
    EXPECT_EQ (store::inventory (config.path()).roots.size(), 2u);

    // The root folder counts as a home like any other, so the user folder comes first as /.vst3.
    env.set ("HOME", "/");
    EXPECT_EQ (tovel_plugin_paths::standard_vst3_roots().front(), fs::path ("/.vst3"));
}

// A home with four places: a standard folder, an unrelated one, one named only by a grant in the
// store, and the config folder that holds that store. Members are initialised in the order they
// are declared, so home must stay first: the paths after it are built from it.
struct PolicyTree
{
    tovel_test::TempHome home;
    fs::path config = home.configHome() / "TovelBridge";
    fs::path vst3 = home.home() / ".vst3";
    fs::path elsewhere = home.home() / "elsewhere";
    fs::path granted = home.home() / "granted";

    PolicyTree()
    {
        fs::create_directories (vst3);
        fs::create_directories (elsewhere);
        fs::create_directories (config);
        // The folder's path goes into the JSON without escaping, so it must hold no quote or
        // backslash. The text has no revision member, and the policy tests do not look at one.
        std::ofstream (config / store::STORE_FILE) << R"({"schemaVersion":1,"roots":[{"path":")" + granted.string()
                                                           + R"(","resolvedPath":")" + granted.string()
                                                           + R"(","permission":"vst3-load"}]})";
    }
};

TEST (PluginInventory, ValidateVst3Path)
{
    PolicyTree tree;
    const fs::path good = make_bundle (tree.vst3, "Good");
    const fs::path upper = tree.vst3 / "Upper.VST3";
    fs::create_directories (upper);
    touch (tree.vst3 / "File.vst3");
    const fs::path outside = make_bundle (tree.elsewhere, "Out");
    make_bundle (tree.granted, "Granted");
    // The link's own name and place would both pass; the refusal comes from its target, because
    // the canonical path is what gets checked.
    fs::create_directory_symlink (outside, tree.vst3 / "Linked.vst3");
    // The target is a folder named elsewhere, with no .vst3 ending. The expected error is
    // therefore about the extension and not about the place, which shows that the resolved name is
    // tested before the roots are.
    fs::create_directory_symlink (tree.elsewhere, tree.vst3 / "Plain.vst3");
    const fs::path leaky = make_bundle (tree.vst3, "Leaky");
    // The link points at nothing until the next line creates its target. Both are needed: a
    // dangling link would give the error for an unresolved link instead.
    fs::create_symlink (tree.elsewhere / "secret", leaky / "Contents" / "link");
    touch (tree.elsewhere / "secret");

    struct Case
    {
        const char* name;
        std::string path;
        std::string result; // the canonical path, or the error text
        bool ok;
    };
    // The first failing check decides the text: blank path, extension, existence, being a folder,
    // place, and then the links inside. A missing bundle is reported with the path as it was
    // given, since it has no canonical form.
    const Case cases[] = {
        { "three blanks are empty", "   ", "empty plugin path", false },
        { "a non-breaking space is blank too", "\xC2\xA0", "empty plugin path", false },
        { "another extension", (tree.vst3 / "Good.vst3x").string(), "not a .vst3 path", false },
        { "a bundle in ~/.vst3", good.string(), fs::canonical (good).string(), true },
        { "a trailing separator", good.string() + "/", fs::canonical (good).string(), true },
        { "an upper-case extension", upper.string(), fs::canonical (upper).string(), true },
        { "a roundabout path is made canonical", (tree.vst3 / ".." / ".vst3" / "Good.vst3").string(), fs::canonical (good).string(), true },
        { "a missing bundle", (tree.vst3 / "None.vst3").string(), "plugin not found: " + (tree.vst3 / "None.vst3").string(), false },
        { "a plain file", (tree.vst3 / "File.vst3").string(), "VST3 bundle is not a directory", false },
        { "a bundle in a folder that is only a grant", (tree.granted / "Granted.vst3").string(),
          "plugin outside the authorized VST3 folders", false },
        { "a bundle elsewhere", outside.string(), "plugin outside the authorized VST3 folders", false },
        { "a link in ~/.vst3 to a bundle elsewhere", (tree.vst3 / "Linked.vst3").string(),
          "plugin outside the authorized VST3 folders", false },
        { "a link whose target is no bundle", (tree.vst3 / "Plain.vst3").string(), "not a .vst3 path", false },
        { "a bundle with a link out", leaky.string(), "VST3 bundle contains a link outside the authorized plugin folders", false },
    };
    for (const auto& c : cases)
    {
        const auto result = store::validate_vst3_path (c.path, tree.config);
        if (c.ok)
        {
            // ASSERT_TRUE comes first because the value may be read only from a successful result.
            ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
            EXPECT_EQ (result->string(), c.result) << c.name;
        }
        else
            EXPECT_EQ (result.error(), c.result) << c.name;
    }
}

// Out of descriptors for a moment, the standard folders cannot be opened: that is said, rather
// than a bundle inside one being refused as outside them.
TEST (PluginInventory, AFolderThatCannotBeReadIsNotARefusal)
{
    PolicyTree tree;
    const fs::path good = make_bundle (tree.vst3, "Good");
    const fs::path outside = make_bundle (tree.elsewhere, "Out");
    struct Case
    {
        const char* name;
        fs::path bundle;
        std::string error;
    };
    const Case cases[] = {
        { "a bundle in the folder", good,
          "could not read the VST3 folder " + fs::canonical (tree.vst3).string() + ": Too many open files (os error 24)" },
        { "a bundle outside it is still outside", outside, "plugin outside the authorized VST3 folders" },
    };
    for (const auto& c : cases)
    {
        rlimit saved {};
        ASSERT_EQ (::getrlimit (RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        // Only the soft limit is lowered, so it can be raised again later without privileges. The
        // cap of 256 keeps the loop below short on systems that allow many more descriptors.
        low.rlim_cur = std::min<rlim_t> (saved.rlim_cur, 256);
        ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        // Opens descriptors until the first failure, which leaves none for the call under test.
        for (int fd; (fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back (fd);
        // errno is saved at once, because the calls after this may overwrite it.
        const int why = errno;
        // No assertion stands between filling the table and restoring it: an early return would
        // leave the process without descriptors and the later tests would fail. The result is only
        // stored here and checked after the limit is back.
        const auto result = store::validate_vst3_path (c.bundle.string(), tree.config);
        for (const int fd : held)
            ::close (fd);
        ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &saved), 0);
        ASSERT_EQ (why, EMFILE);
        EXPECT_EQ (result.error(), c.error) << c.name;
    }
    EXPECT_TRUE (store::validate_vst3_path (good.string(), tree.config).ok()) << "and read again once descriptors are back";
}

TEST (PluginInventory, BundleLinks)
{
    tovel_test::TempDir dir;
    const fs::path rootA = dir.path() / "a";
    const fs::path rootB = dir.path() / "b";
    const fs::path outside = dir.path() / "outside";
    for (const auto& p : { rootA, rootB, outside })
        fs::create_directories (p);
    touch (rootB / "shared.bin");
    touch (outside / "file.bin");
    fs::create_directories (rootB / "folder");
    // This link leads out of both roots, but it sits in a folder that a bundle reaches only
    // through a link. The case that links to that folder passes because the walk does not enter
    // it.
    fs::create_symlink (outside / "file.bin", rootB / "folder" / "out");
    const std::vector<std::string> roots { rootA.string(), rootB.string() };

    struct Case
    {
        const char* name;
        std::function<void (const fs::path& bundle)> add;
        std::string error; // empty: passes
        bool prefix = false;
        // Set for the one case that passes an empty root list, where even a link to the bundle's
        // own Contents counts as outside.
        bool noRoots = false;
    };
    const Case cases[] = {
        { "a bundle without links passes", [] (const fs::path&) {}, "" },
        { "a link inside the bundle passes",
          [] (const fs::path& b) { fs::create_directory_symlink (b / "Contents" / "x86_64-linux", b / "Contents" / "alias"); }, "" },
        { "a link into another root passes", [&] (const fs::path& b) { fs::create_symlink (rootB / "shared.bin", b / "shared"); }, "" },
        { "a linked folder is not walked", [&] (const fs::path& b) { fs::create_directory_symlink (rootB / "folder", b / "folder"); }, "" },
        { "a link outside fails", [&] (const fs::path& b) { fs::create_symlink (outside / "file.bin", b / "Contents" / "out"); },
          "VST3 bundle contains a link outside the authorized plugin folders" },
        { "a sibling folder named like a root is outside",
          [&] (const fs::path& b) {
              // The path of ax starts with the same text as root a. A plain prefix comparison
              // would take it for a folder inside the root, so the check has to respect whole path
              // components.
              touch (dir.path() / "ax" / "f");
              fs::create_symlink (dir.path() / "ax" / "f", b / "near");
          },
          "VST3 bundle contains a link outside the authorized plugin folders" },
        { "a dangling link fails", [] (const fs::path& b) { fs::create_symlink (b / "gone", b / "dangling"); },
          "VST3 bundle contains an unresolved link: No such file or directory (os error 2)" },
        { "a link loop fails", [] (const fs::path& b) {
              // Each link names the other, so resolving either one never ends and the system
              // reports error 40.
              fs::create_symlink (b / "loop2", b / "loop1");
              fs::create_symlink (b / "loop1", b / "loop2");
          },
          "VST3 bundle contains an unresolved link: Too many levels of symbolic links (os error 40)" },
        { "with no roots any link is outside", [] (const fs::path& b) { fs::create_symlink (b / "Contents", b / "self"); },
          "VST3 bundle contains a link outside the authorized plugin folders", false, true },
        { "32 levels below the top pass",
          [] (const fs::path& b) {
              // 32 nested folders put the last one at level 32 when the bundle itself is level 0;
              // the next case adds one more and crosses the limit.
              fs::path p = b;
              for (int i = 0; i < 32; ++i)
                  p /= "d";
              fs::create_directories (p);
          },
          "" },
        { "33 levels below the top are too deep",
          [] (const fs::path& b) {
              fs::path p = b;
              for (int i = 0; i < 33; ++i)
                  p /= "d";
              fs::create_directories (p);
          },
          "VST3 bundle is too deeply nested to validate safely" },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        // The counter gives the bundles the names B0, B1 and so on, so the links and folders of
        // one case cannot affect the next.
        const fs::path bundle = make_bundle (rootA, std::string ("B").append (std::to_string (n++)));
        c.add (bundle);
        const auto result = store::validate_bundle_links (bundle, c.noRoots ? std::vector<std::string> {} : roots);
        EXPECT_EQ (result.error(), c.error) << c.name;
    }

    // An unlistable bundle folder.
    const fs::path locked = make_bundle (rootA, "Locked");
    // Without permissions on Contents the walk can see the folder but not list it, and that must
    // be an error: skipping it would pass links nobody looked at.
    fs::permissions (locked / "Contents", fs::perms::none);
    if (::access ((locked / "Contents").c_str(), R_OK) != 0) // root reads everything
    {
        EXPECT_EQ (store::validate_bundle_links (locked, roots).error(),
                   "could not inspect VST3 bundle: Permission denied (os error 13)");
    }
    // Put back even when the check was left out, because the temporary folder cannot be removed
    // while Contents is unreadable.
    fs::permissions (locked / "Contents", fs::perms::owner_all);
}

TEST (PluginInventory, BundleEntryLimit)
{
    tovel_test::TempDir dir;
    const fs::path bundle = dir.path() / "Big.vst3";
    fs::create_directories (bundle / "Contents");
    // 50,000 entries in all: the folder Contents and 49,999 files.
    for (int i = 0; i < 49999; ++i)
    {
        // The descriptor is closed in the same round, since this many open files would exceed the
        // usual process limit.
        const int fd = ::open ((bundle / "Contents" / std::to_string (i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE (fd, 0);
        ::close (fd);
    }
    const std::vector<std::string> roots { dir.path().string() };
    EXPECT_TRUE (store::validate_bundle_links (bundle, roots).ok());
    // This is entry 50,001. It lies beside Contents and not in it, so the limit covers the whole
    // bundle and not one folder.
    touch (bundle / "one-more");
    EXPECT_EQ (store::validate_bundle_links (bundle, roots).error(), "VST3 bundle contains too many entries to validate safely");
}

TEST (PluginInventory, CountBundles)
{
    tovel_test::TempDir dir;
    const fs::path root = dir.path() / "vst3";
    const fs::path a = make_bundle (root, "A");
    make_bundle (a / "Contents", "Inner");             // inside a bundle: not counted
    make_bundle (root / "vendor", "B");                // one level down
    fs::create_directories (root / "C.VST3");          // any letter case
    touch (root / "file.vst3");                        // a file is no bundle
    fs::create_directory_symlink (a, root / "Link.vst3"); // links are skipped
    fs::create_directory_symlink (root / "vendor", root / "vendor-link");
    // The bundle itself is one level more than the folders above it: d0 to d5 are six, which puts
    // Seven.vst3 at level 7, and e0 to e6 are seven, which puts Eight.vst3 at level 8.
    fs::path deep7 = root, deep8 = root;
    for (int i = 0; i < 6; ++i)
        deep7 /= std::string ("d").append (std::to_string (i));
    for (int i = 0; i < 7; ++i)
        deep8 /= std::string ("e").append (std::to_string (i));
    make_bundle (deep7, "Seven"); // seven levels below the folder: counted
    make_bundle (deep8, "Eight"); // eight levels below: not
    // The four are A, B, C and Seven. A is counted once although Link.vst3 also points to it, and
    // B is not counted again through vendor-link.
    EXPECT_EQ (store::count_vst3_bundles (root), 4u);
    // A folder that is missing, or a file in its place, counts as zero and is not an error.
    EXPECT_EQ (store::count_vst3_bundles (dir.path() / "missing"), 0u);
    EXPECT_EQ (store::count_vst3_bundles (root / "file.vst3"), 0u);

    // The effective roots of a fresh inventory are what a rescan counts.
    tovel_test::TempHome home;
    // Links inside a folder are skipped when counting, but a standard folder may itself be a link:
    // the effective roots hold its target, so the counting starts from the real folder.
    fs::create_directory_symlink (root, home.home() / ".vst3");
    const auto effective = store::effective_root_paths (home.configHome() / "TovelBridge");
    // front() on an empty vector is undefined, so the test has to stop here if no root was found.
    ASSERT_FALSE (effective.empty());
    EXPECT_EQ (effective.front(), fs::canonical (root));
}
} // namespace
